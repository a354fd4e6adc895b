// End to end: terminal tabs in the real program (test build) under Xvfb,
// driven through WebKitWebDriver, against a real OpenSSH sshd (vlm-test-sshd)
// and a real local shell.
//
//   node e2e_terminal.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here. The
// window's screenshot is kept as ARTIFACTS_DIR/terminal.png.
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sshdHost, startTestSshdOrSkip, writeVault } from '../support/test_sshd.mjs';
import { check, equal, finish, setupFailed } from '../window/checks.mjs';
import { KEYS, WebDriver, pollUntil, startXvfb, tempHome } from '../window/driver.mjs';

const [program, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_terminal.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

const sshd = await startTestSshdOrSkip(sshdProgram);
// The login shell (/bin/sh) greets from the test user's profile: the first
// thing the server sends, before the tab can have its channel id.
const BANNER = 'Welcome to the vlm test box';
writeFileSync(path.join(sshd.homeDir, '.profile'), `echo '${BANNER}'\n`);
const home = tempHome();
// The server key is not trusted yet: the first connection asks about it.
const configDir = writeVault(home.XDG_CONFIG_HOME, { hosts: [sshdHost(sshd)] });

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh' };
let driver = null;

// The shown tab's terminal: its rows as text, and its size in cells.
const SCREEN = `
  const pane = document.querySelector('.tab-pane:not([hidden])');
  const rows = [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd());
  const measure = pane.querySelector('.xterm-char-measure-element');
  const cell = measure.getBoundingClientRect().width / measure.textContent.length;
  const cols = Math.round(pane.querySelector('.xterm-screen').getBoundingClientRect().width / cell);
  const tab = document.querySelector('.tab.active .tab-status');
  return { rows, cols, status: tab ? tab.className.replace('tab-status ', '') : null };`;
const screen = () => driver.exec(SCREEN);

const waitForScreen = (test, what) => pollUntil(screen, test, what);

// Types into the shown terminal through WebDriver's keyboard.
const type = (text) => driver.typeInto('.tab-pane:not([hidden]) .xterm-helper-textarea', text);
const click = (selector) => driver.exec(`document.querySelector(arguments[0]).click(); return true;`, [selector]);
const hostKeyQuestion = () => driver.waitFor(`const m = document.querySelector('.modal-overlay .modal');
  return m && { title: m.querySelector('.modal-title').className, fingerprint: m.querySelector('.fingerprint-box').textContent,
                warn: !!m.querySelector('.warn-box') };`);

try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);

  await check('a host card connects: key question, trust, the login banner, the size, then `echo hi`', async () => {
    await click('.host-card');
    equal(await hostKeyQuestion(), { title: 'modal-title', fingerprint: sshd.hostKeyFingerprint, warn: false }, 'question');
    await driver.exec(`[...document.querySelectorAll('.modal-actions button')].find((b) => b.classList.contains('primary')).click(); return true;`);
    // What the server says first is shown first: the banner, then the prompt.
    const first = await waitForScreen((s) => s.status === 'connected' && s.rows.some((r) => r.endsWith('$')), 'the first prompt');
    equal(first.rows.slice(0, 2), [BANNER, '$'], 'first rows');
    await type(`stty size${KEYS.ENTER}`);
    const sized = await waitForScreen((s) => s.rows.some((r) => /^\d+ \d+$/.test(r)), 'the stty answer');
    const answer = sized.rows.find((r) => /^\d+ \d+$/.test(r));
    equal(answer, `${sized.rows.length} ${sized.cols}`, 'stty size right after connecting');
    await type(`echo hi${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows.includes('hi'), 'hi');
  });

  await check('the toolbar paste sends the clipboard text as it is', async () => {
    // WebKit lets a page write the clipboard only while handling the user's
    // input: a real click (WebDriver's) on a helper button does it.
    await driver.exec(`const b = document.createElement('button');
      b.id = 'clip-helper';
      b.style.cssText = 'position:fixed;left:0;top:0;z-index:1000;width:40px;height:20px';
      b.onclick = () => navigator.clipboard.writeText('echo pasted-$((40+2))\\r')
        .then(() => (window.__clip = true), (e) => (window.__clip = String(e)));
      document.body.appendChild(b);
      return true;`);
    await driver.click('#clip-helper');
    equal(await driver.waitFor(`return window.__clip;`), true, 'clipboard write');
    await driver.exec(`document.getElementById('clip-helper').remove(); return true;`);
    await driver.click('.tab-pane:not([hidden]) .term-toolbar button');
    await waitForScreen((s) => s.rows.includes('pasted-42'), 'the pasted command ran');
  });

  await check('a changed server key can be rejected: the new tab ends in "error"', async () => {
    const file = path.join(configDir, 'known_hosts.json');
    const known = JSON.parse(readFileSync(file, 'utf8'));
    equal(known.map((k) => [k.host, k.port, k.fingerprint]), [[sshd.host, sshd.port, sshd.hostKeyFingerprint]], 'stored key');
    known[0].key = sshd.clientPublicKey.split(' ').slice(0, 2).join(' ');
    writeFileSync(file, JSON.stringify(known, null, 2));
    await click('.tab');  // home
    await click('.host-card');
    equal(await hostKeyQuestion(), { title: 'modal-title danger', fingerprint: sshd.hostKeyFingerprint, warn: true }, 'question');
    await driver.exec(`[...document.querySelectorAll('.modal-actions button')].find((b) => !b.classList.contains('danger')).click(); return true;`);
    await driver.waitFor(`const s = document.querySelector('.tab.active .tab-status'); return s && s.classList.contains('error');`);
    const overlay = await driver.waitFor(`const o = document.querySelector('.tab-pane:not([hidden]) .term-overlay'); return o && o.textContent;`);
    equal(overlay, 'Error de conexión: Reconectar', 'overlay');
  });

  await check('a local terminal tab runs a command', async () => {
    await click('.statusbar .sb-btn:nth-child(2)');
    await waitForScreen((s) => s.status === 'connected' && s.rows.some((r) => /[$#]$/.test(r)), 'the local prompt');
    await type(`echo local-$((6*7))${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows.includes('local-42'), 'local-42');
  });

  await check('a screenshot of the window is kept', async () => {
    await driver.saveScreenshot(artifacts, 'terminal.png');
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
