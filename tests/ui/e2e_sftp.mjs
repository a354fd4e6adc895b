// End to end: the SFTP panel in the real program (test build) under Xvfb,
// driven through WebKitWebDriver, against a real OpenSSH sshd whose test
// user's home holds directories, files, a link and an unreadable file. The
// page's prompts are answered through WebDriver's alert commands, the GTK
// message box and file dialogs through xdotool.
//
//   node e2e_sftp.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here. The
// window with the panel is kept as ARTIFACTS_DIR/sftp.png.
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, chownSync, existsSync, lchownSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sshdHost, startTestSshdOrSkip, writeSshdVault } from '../support/test_sshd.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, pollUntil, startXvfb, tempHome } from '../window/driver.mjs';
import { answerDialog, visibleWindows } from '../window/xdo.mjs';

const [program, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_sftp.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

const sshd = await startTestSshdOrSkip(sshdProgram);

// The test user's home, owned by the test user as if it had made it.
const remoteHome = sshd.homeDir;
const { uid, gid } = statSync(remoteHome);
function seed(relative, content, mode) {
  const file = path.join(remoteHome, relative);
  if (content === null) mkdirSync(file);
  else writeFileSync(file, content);
  chownSync(file, uid, gid);
  if (mode !== undefined) chmodSync(file, mode);
}
seed('docs', null);
seed('docs/a.txt', 'alpha\n');
seed('docs/sub', null);
seed('docs/sub/b.txt', 'beta\n');
seed('keep', null);
seed('keep/c.txt', 'gamma\n');
seed('notes.txt', 'notes\n');
seed('secret.bin', 'not for you\n', 0o000);
symlinkSync('docs', path.join(remoteHome, 'link'));
lchownSync(path.join(remoteHome, 'link'), uid, gid);

const home = tempHome();
writeSshdVault(sshd, home.XDG_CONFIG_HOME, { hosts: [sshdHost(sshd, { label: 'files' })] });
// The user's download folder, where the save dialog first opens.
const downloads = path.join(home.HOME, 'Downloads');
mkdirSync(downloads);
writeFileSync(path.join(home.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const elsewhere = path.join(home.HOME, 'elsewhere');
mkdirSync(elsewhere);
const upload = path.join(home.HOME, 'upload.bin');
writeFileSync(upload, randomBytes(5 * 1024 * 1024));
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
let driver = null;
let mainWindow = [];

const PANEL = '.tab-pane:not([hidden]) .sftp-panel';
// The listing once loaded: the path field and the rows' names.
const listing = () => driver.exec(`const panel = document.querySelector(arguments[0]);
  if (!panel || panel.querySelector('.dim').textContent === '…') return null;
  return { path: panel.querySelector('.sftp-path').value,
           rows: [...panel.querySelectorAll('.sftp-row')].map((r) => r.querySelector('.f-name').textContent) };`, [PANEL]);
const waitForListing = (test, what) => pollUntil(listing, (shown) => shown && test(shown), what);
// Clicks once this script call has been answered: a click that opens the
// page's prompt must not hold WebDriver's call.
async function clickLater(selector) {
  expect(await driver.exec(`return !!document.querySelector(arguments[0]);`, [selector]), `nothing at ${selector}`);
  await driver.exec(`const target = document.querySelector(arguments[0]);
    setTimeout(() => target.click(), 100);
    return true;`, [selector]);
}
const rowButton = (name, title) => `${PANEL} .sftp-row[title="${remoteHome}/${name}"] button[title="${title}"]`;
const logLines = () => driver.exec(`return [...document.querySelectorAll('.log-panel .log-line')]
  .map((l) => l.className.replace('log-line ', '') + ' ' + l.querySelector('.log-text').textContent);`);
async function waitForLog(line) {
  await driver.waitFor(`return [...document.querySelectorAll('.log-panel .log-text')].some((t) => t.textContent === arguments[0]);`,
    60000, [line]);
}

try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);
  mainWindow = visibleWindows(env).filter((w) => w.name === 'Velmoran SSH Client').map((w) => w.id);
  await driver.exec(`document.querySelector('.host-card').click(); return true;`);
  await driver.waitFor(`const s = document.querySelector('.tab.active .tab-status'); return s && s.classList.contains('connected');`, 30000);
  await driver.exec(`document.querySelector('.statusbar .sb-btn').click(); return true;`); // the log panel

  await check('the panel opens on the absolute home path, directories first, the link marked', async () => {
    await driver.exec(`[...document.querySelectorAll('.tab-pane:not([hidden]) .term-toolbar button')].find((b) => b.textContent === 'SFTP').click(); return true;`);
    const shown = await waitForListing((l) => l.path !== '.', 'the first listing');
    equal(shown, { path: remoteHome, rows: ['🗀docs', '🗀keep', '↗link', '🗎notes.txt', '🗎secret.bin'] }, 'listing');
  });

  await check('into a directory by double-click, and Up', async () => {
    await driver.doubleClick(`${PANEL} .sftp-row[title="${remoteHome}/docs"]`);
    equal(await waitForListing((l) => l.path.endsWith('/docs'), 'docs'), { path: `${remoteHome}/docs`, rows: ['🗀sub', '🗎a.txt'] }, 'docs');
    await driver.exec(`document.querySelector(arguments[0]).click(); return true;`, [`${PANEL} button[title="Subir nivel"]`]);
    await waitForListing((l) => l.path === remoteHome, 'home again');
  });

  await check('a new folder and its rename through the prompt', async () => {
    await clickLater(`${PANEL} button[title="Nueva carpeta…"]`);
    equal(await driver.alertText(), 'Nueva carpeta…', 'prompt');
    await driver.sendAlertText('made');
    await driver.acceptAlert();
    await waitForListing((l) => l.rows.includes('🗀made'), 'the new folder');
    expect(statSync(path.join(remoteHome, 'made')).isDirectory(), 'made on the server');

    await clickLater(rowButton('made', 'Renombrar…'));
    equal(await driver.alertText(), 'Renombrar…', 'prompt');
    await driver.sendAlertText('renamed');
    await driver.acceptAlert();
    await waitForListing((l) => l.rows.includes('🗀renamed') && !l.rows.includes('🗀made'), 'the renamed folder');
    expect(statSync(path.join(remoteHome, 'renamed')).isDirectory() && !existsSync(path.join(remoteHome, 'made')), 'renamed on the server');
  });

  await check('a 5 MiB upload through the open dialog, and its download back through the save dialog', async () => {
    await clickLater(`${PANEL} button[title="Subir archivo…"]`);
    await answerDialog(env, 'Open', { open: '~/upload.bin' });
    await waitForLog(`Subido ${remoteHome}/upload.bin (5242880 bytes)`);
    await waitForListing((l) => l.rows.includes('🗎upload.bin'), 'the uploaded file');
    equal(sha256(path.join(remoteHome, 'upload.bin')), sha256(upload), 'uploaded bytes');

    // The save dialog opens in the user's download folder with the name.
    await clickLater(rowButton('upload.bin', 'Descargar'));
    await answerDialog(env, 'Save As', 'ok');
    await waitForLog(`Descargado ${downloads}/upload.bin (5242880 bytes)`);
    equal(sha256(path.join(downloads, 'upload.bin')), sha256(upload), 'downloaded bytes');
  });

  await check('an unreadable file: one "SFTP: Permission denied" line; the next save opens where the last one went', async () => {
    await clickLater(rowButton('secret.bin', 'Descargar'));
    await answerDialog(env, 'Save As', { save: '~/elsewhere/secret.bin' });
    await driver.waitFor(`return document.querySelector('.log-panel .log-error');`, 20000);
    const errors = (await logLines()).filter((l) => l.startsWith('log-error'));
    equal(errors.length, 1, `error lines ${JSON.stringify(errors)}`);
    expect(/^log-error SFTP: Permission denied: ./.test(errors[0]), `error line ${errors[0]}`);

    await clickLater(rowButton('notes.txt', 'Descargar'));
    await answerDialog(env, 'Save As', 'ok');
    await waitForLog(`Descargado ${elsewhere}/notes.txt (6 bytes)`);
  });

  await check('a tree is kept after Cancel and deleted after OK', async () => {
    await clickLater(rowButton('keep', 'Eliminar'));
    await answerDialog(env, 'Velmoran SSH Client', 'cancel', mainWindow);
    await clickLater(rowButton('docs', 'Eliminar'));
    await answerDialog(env, 'Velmoran SSH Client', 'ok', mainWindow);
    await waitForListing((l) => !l.rows.includes('🗀docs'), 'docs gone');
    expect(!existsSync(path.join(remoteHome, 'docs')), 'docs still on the server');
    expect(existsSync(path.join(remoteHome, 'keep', 'c.txt')), 'keep was deleted');
    // The link to the removed tree stays, now dangling.
    equal((await listing()).rows, ['🗀keep', '🗀renamed', '↗link', '🗎notes.txt', '🗎secret.bin', '🗎upload.bin'], 'rows');
  });

  await check('names that are not UTF-8: shown with U+FFFD, opened, and the one chosen of two look-alikes deleted', async () => {
    // "x\xFF" and the valid "x\uFFFD" look alike; a folder "dir\xFE".
    const raw = (...parts) => Buffer.concat([Buffer.from(`${remoteHome}/`), ...parts.map((p) => Buffer.from(p, 'latin1'))]);
    const rawDir = raw('dir\xFE');
    mkdirSync(rawDir);
    writeFileSync(Buffer.concat([rawDir, Buffer.from('/in.txt')]), 'inner\n');
    writeFileSync(raw('x\xFF'), 'raw\n');
    writeFileSync(path.join(remoteHome, 'x\uFFFD'), 'valid\n');
    for (const made of [rawDir, Buffer.concat([rawDir, Buffer.from('/in.txt')]), raw('x\xFF'), path.join(remoteHome, 'x\uFFFD')]) {
      chownSync(made, uid, gid);
    }
    await driver.exec(`document.querySelector(arguments[0]).click(); return true;`, [`${PANEL} button[title="Actualizar"]`]);
    const shown = await waitForListing((l) => l.rows.includes('🗀dir\uFFFD'), 'the odd names');
    equal(shown.rows.filter((r) => r.includes('\uFFFD')), ['🗀dir\uFFFD', '🗎x\uFFFD', '🗎x\uFFFD'], 'odd rows');

    await driver.doubleClick(`${PANEL} .sftp-row[title="${remoteHome}/dir\uFFFD"]`);
    equal(await waitForListing((l) => l.path.endsWith('\uFFFD'), 'the odd folder'), { path: `${remoteHome}/dir\uFFFD`, rows: ['🗎in.txt'] },
      'odd folder');
    await driver.exec(`document.querySelector(arguments[0]).click(); return true;`, [`${PANEL} button[title="Subir nivel"]`]);
    await waitForListing((l) => l.path === remoteHome, 'home again');

    // Rows of one name keep the server's byte order: the valid name, then "x\xFF".
    await driver.exec(`const rows = document.querySelectorAll(arguments[0]);
      const target = rows[1].querySelector('button[title="Eliminar"]');
      setTimeout(() => target.click(), 100);
      return true;`, [`${PANEL} .sftp-row[title="${remoteHome}/x\uFFFD"]`]);
    await answerDialog(env, 'Velmoran SSH Client', 'ok', mainWindow);
    await waitForListing((l) => l.rows.filter((r) => r === '🗎x\uFFFD').length === 1, 'one look-alike left');
    expect(!existsSync(raw('x\xFF')), 'the chosen file is still on the server');
    equal(readFileSync(path.join(remoteHome, 'x\uFFFD'), 'utf8'), 'valid\n', 'the other file');
  });

  await check('a screenshot of the window with the panel is kept', async () => {
    await driver.saveScreenshot(artifacts, 'sftp.png');
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  await sshd.stop();
  await home.remove();
}

finish();
