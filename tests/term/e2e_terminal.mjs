// End to end: terminal tabs in the real program (test build) under Xvfb,
// driven through WebKitWebDriver and real input (xdotool), against a real
// OpenSSH sshd (vlm-test-sshd), a real local shell and bash: full-screen
// output, emoji widths and the desktop's clipboards (xclip).
//
//   node e2e_terminal.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here. The
// window's screenshot is kept as ARTIFACTS_DIR/terminal.png.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sshdHost, startTestSshdOrSkip, writeVault } from '../support/test_sshd.mjs';
import { check, equal, finish, setupFailed } from '../window/checks.mjs';
import { KEYS, WebDriver, callInPage, pollUntil, startXvfb, stopChild, tempHome, terminalWordCentre } from '../window/driver.mjs';
import { clickAt, clipboardText, focus, key, windowNamed } from '../window/xdo.mjs';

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
// A UTF-8 locale: bash counts an emoji two columns wide.
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh', LANG: 'C.UTF-8' };
let driver = null;
let windowId = null;
// xclip serves a selection until another owner takes it.
const owners = [];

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
// The colours drawn on the shown terminal's rows that read something, per
// row (the cursor's cell left out): the terminal's own is #d8dee9.
const drawnColours = () => driver.exec(`
  const hex = (rgb) => '#' + rgb.match(/\\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
  const rows = document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div');
  return [...rows].map((row) => ({
    text: row.textContent.replace(/\\u00a0/g, ' ').trimEnd(),
    colours: [...new Set([...row.querySelectorAll('span:not(.xterm-cursor)')]
      .filter((span) => span.textContent.trim()).map((span) => hex(getComputedStyle(span).color)))],
  })).filter((row) => row.text);`);
// Makes xclip the owner of `selection` ("clipboard" or "primary"), offering
// `text` as `target` alone.
function offer(selection, text, target = 'UTF8_STRING') {
  const owner = spawn('xclip', ['-quiet', '-selection', selection, '-target', target, '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  owners.push(owner);
  const offered = () => {
    try {
      return execFileSync('xclip', ['-selection', selection, '-target', target, '-o'], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return null; // not owned yet
    }
  };
  return pollUntil(offered, (t) => t === text, `${selection} offered`);
}
// A click of the real pointer (`button` 2: the middle one) on the element's
// centre: the window lets the page read a clipboard only in answer to real
// input, which WebDriver's clicks are not.
async function realClick(selector, button = 1) {
  const { x, y } = await driver.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [selector]);
  clickAt(env, windowId, x, y, button);
}
const PASTE_BUTTON = '.tab-pane:not([hidden]) .term-toolbar button';
const TERMINAL = '.tab-pane:not([hidden]) .xterm-screen';
const primaryText = () => execFileSync('xclip', ['-selection', 'primary', '-o'], { env, encoding: 'utf8', timeout: 5000 });
const hostKeyQuestion = () => driver.waitFor(`const m = document.querySelector('.modal-overlay .modal');
  return m && { title: m.querySelector('.modal-title').className, fingerprint: m.querySelector('.fingerprint-box').textContent,
                warn: !!m.querySelector('.warn-box') };`);

try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);
  windowId = windowNamed(env, 'Velmoran SSH Client');
  focus(env, windowId);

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

  await check('the toolbar paste pastes what the page put on the clipboard', async () => {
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

  await check('bash with bracketed paste on, in the local tab', async () => {
    await type(`exec env PS1='$ ' bash --norc --noprofile${KEYS.ENTER}`);
    await type(`bind 'set enable-bracketed-paste on'; clear${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows[0] === '$', 'the bash prompt');
  });

  await check('the paste button inserts a two-line clipboard offered as UTF8_STRING alone and runs neither line', async () => {
    await type(`clear${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows[0] === '$', 'a clear screen');
    await offer('clipboard', 'echo one-$((6*7))\necho two-$((6*8))');
    await realClick(PASTE_BUTTON);
    const shown = await waitForScreen((s) => s.rows.includes('echo two-$((6*8))'), 'both lines at the prompt');
    // Unbracketed, bash would have run the first line before showing the second.
    equal(shown.rows.filter(Boolean), ['$ echo one-$((6*7))', 'echo two-$((6*8))'], 'rows');
    await type(KEYS.ENTER);
    await waitForScreen((s) => s.rows.includes('one-42') && s.rows.includes('two-48'), 'both lines ran on Enter');
  });

  await check('the page reads no clipboard through the window without the user\'s input', async () => {
    for (const op of ['clipboard.read_text', 'clipboard.read_primary_text']) {
      // The first read may take the last real input; the second has none.
      await driver.execAsync(callInPage, ['op', op, {}]);
      equal(await driver.execAsync(callInPage, ['op', op, {}]),
        { ok: false, error: `${op}: only in answer to the user's input`, type: 'string' }, op);
    }
  });

  await check('an emoji takes two cells, and a line edited across emoji shows what it runs', async () => {
    await type(`clear; printf '\\360\\237\\230\\200|\\n'${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows.includes('😀|'), 'the printed emoji');
    const cells = await driver.exec(`const buffer = window.__vlmTerminals.of(document.querySelector('.tab-pane:not([hidden]) .term-box')).buffer.active;
      for (let y = 0; y < buffer.length; y++) {
        const line = buffer.getLine(y);
        if (line.translateToString(true) === '😀|') return [0, 1, 2].map((x) => [line.getCell(x).getChars(), line.getCell(x).getWidth()]);
      }
      return null;`);
    equal(cells, [['😀', 2], ['', 0], ['|', 1]], 'cells of the row');
    // A line edited across emoji: bash counts each two columns wide.
    await offer('clipboard', 'echo 😀😀😀😀 tail');
    await realClick(PASTE_BUTTON);
    await waitForScreen((s) => s.rows.includes('$ echo 😀😀😀😀 tail'), 'the pasted line');
    focus(env, windowId);
    key(env, 'Left', 'Left', 'Left', 'Left', 'Left', 'BackSpace', 'BackSpace');
    await waitForScreen((s) => s.rows.includes('$ echo 😀😀 tail'), 'the edited line as bash holds it');
    await type(KEYS.ENTER);
    await waitForScreen((s) => s.rows.includes('😀😀 tail'), 'what ran');
  });

  await check('a middle click pastes the primary selection', async () => {
    await type(`clear${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows[0] === '$', 'a clear screen');
    await offer('primary', 'echo primary-$((6*9))');
    await realClick(TERMINAL, 2);
    await waitForScreen((s) => s.rows[0] === '$ echo primary-$((6*9))', 'the primary selection at the prompt');
    await type(KEYS.ENTER);
    await waitForScreen((s) => s.rows.includes('primary-54'), 'the pasted command ran');
  });

  await check('Ctrl+Shift+C puts the selection on the clipboard; a middle click pastes it as the primary selection', async () => {
    const row = 'copy connection now';
    await type(`clear; printf '%s\\n' '${row}'${KEYS.ENTER}`);
    await waitForScreen((s) => s.rows.includes(row), 'the printed row');
    const { x, y } = await terminalWordCentre(driver, row, 'connection');
    clickAt(env, windowId, x, y, 1, 2);
    await pollUntil(primaryText, (text) => text === 'connection', 'the word as the primary selection');
    focus(env, windowId);
    key(env, 'ctrl+shift+c');
    await pollUntil(() => clipboardText(env), (text) => text === 'connection', 'the word on the clipboard');
    await realClick(TERMINAL, 2);
    await waitForScreen((s) => s.rows.includes('$ connection'), 'the word at the prompt');
    key(env, 'ctrl+u');
    await waitForScreen((s) => s.rows.at(-1) === '' && s.rows.includes('$'), 'an empty prompt');
  });

  await check('a full-screen program after colourable output shows none of its colours; they come back after it', async () => {
    const listing = '-rw-r--r-- 1 me me 12K notes.txt';
    await type(`clear; printf '%s\\n' '${listing}' 'say "abc error x" to 10.0.0.1:22'${KEYS.ENTER}`);
    const coloured = (rows) => rows.find((r) => r.text === listing)?.colours.includes('#5c9a8f');
    await pollUntil(drawnColours, coloured, 'the listing coloured');
    // Six rows of its own over the same cells, until Enter.
    const plain = 'A'.repeat(60);
    writeFileSync(path.join(home.HOME, 'full-screen'),
      `printf '\\033[?1049h\\033[H'\nfor i in 1 2 3 4 5 6; do echo ${plain}; done\nread line\nprintf '\\033[?1049l'\n`);
    await type(`. ~/full-screen${KEYS.ENTER}`);
    await pollUntil(drawnColours, (rows) => rows.length === 6 && rows.every((r) => r.text === plain), 'the full screen');
    equal(await drawnColours(), Array.from({ length: 6 }, () => ({ text: plain, colours: ['#d8dee9'] })), 'the full screen');
    await type(KEYS.ENTER);
    await pollUntil(drawnColours, coloured, 'the listing coloured again');
  });

  await check('a screenshot of the window is kept', async () => {
    await driver.saveScreenshot(artifacts, 'terminal.png');
  });
} catch (error) {
  setupFailed(error);
} finally {
  for (const owner of owners) await stopChild(owner);
  await driver?.stop();
  await xvfb.stop();
  await sshd.stop();
  await home.remove();
}

finish();
