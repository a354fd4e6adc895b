// End to end: the port-forward, known-hosts and settings dialogs in the real
// program (test build) under Xvfb, driven through WebKitWebDriver, against a
// real OpenSSH sshd, an echo server of this script and real local shells.
// The host and three forward rules are saved beforehand through the host's
// own commands (vlm-headless); the server key is not trusted beforehand.
//
//   node e2e_tools.mjs PROGRAM VLM_HEADLESS VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here.
// Screenshots of the three dialogs are kept in ARTIFACTS_DIR.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { hostCommands } from '../support/headless.mjs';
import { startTestSshd } from '../support/test_sshd.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, callInPage, freePort, sleep, startXvfb, tempHome, waitForExit } from '../window/driver.mjs';

const [program, headless, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !headless || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_tools.mjs PROGRAM VLM_HEADLESS VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

const sshd = await startTestSshd(sshdProgram);
if (sshd.skip) {
  console.log(`skip: ${sshd.skip}`);
  process.exit(77);
}

// Loopback servers of the test: an echo server, and a port already taken.
const listen = (onConnection) => new Promise((resolve) => {
  const server = net.createServer(onConnection);
  server.listen(0, '127.0.0.1', () => resolve(server));
});
const echoServer = await listen((socket) => socket.pipe(socket));
const takenServer = await listen((socket) => socket.destroy());
const ECHO_PORT = echoServer.address().port;
const TAKEN_PORT = takenServer.address().port;
const [ECHO_RULE_PORT, SOCKS_PORT, AUTO_PORT] = await Promise.all([freePort(), freePort(), freePort()]);

const home = tempHome();
const configDir = path.join(home.XDG_CONFIG_HOME, 'com.orvandelkast.desktop');
const host = {
  id: 'c0ffee00-0000-4000-8000-000000000002', label: 'test box', hostname: sshd.host, port: sshd.port,
  username: sshd.user, group: null, tags: [], color: null, authKind: 'password', password: sshd.password,
  identityId: null, startupCommand: null, keepalive: true,
};
const rule = (id, label, kind, bindPort) => ({
  id, label, hostId: host.id, kind, bindAddr: '127.0.0.1', bindPort, targetHost: '127.0.0.1', targetPort: ECHO_PORT,
  autoStart: false,
});
const [HOST_KEY_TYPE] = sshd.hostKey.split(' ');
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh' };
let driver = null;

// ---- The page ----

const exec = (body, args = []) => driver.exec(body, args);
// Sets a form field as typing or choosing would, so that React sees it.
const setField = (selector, value) => exec(`const [selector, value] = arguments;
  const field = document.querySelector(selector);
  const proto = field instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
  field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return true;`, [selector, value]);
// A click through WebDriver's pointer on the first `selector` whose text is
// `text`: it fails when anything covers it.
async function clickText(selector, text) {
  const found = await exec(`const [selector, text] = arguments;
    const element = [...document.querySelectorAll(selector)].find((e) => e.textContent === text);
    if (!element) return false;
    document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));
    element.setAttribute('data-e2e-target', '');
    return true;`, [selector, text]);
  expect(found, `no ${selector} "${text}"`);
  await driver.click('[data-e2e-target]');
}
// The mini button of the forward rule listed as `label`.
const rowButton = (label) => exec(`const row = [...document.querySelectorAll('.modal .lt-row')]
  .find((r) => r.querySelector('.grow').textContent === arguments[0]);
  return row ? row.querySelector('.mini-btn').textContent : null;`, [label]);
async function pressRowButton(label) {
  await exec(`document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));
    [...document.querySelectorAll('.modal .lt-row')].find((r) => r.querySelector('.grow').textContent === arguments[0])
      .querySelector('.mini-btn').setAttribute('data-e2e-target', ''); return true;`, [label]);
  await driver.click('[data-e2e-target]');
}
const waitForRowButton = (label, mark) =>
  driver.waitFor(`const row = [...document.querySelectorAll('.modal .lt-row')]
    .find((r) => r.querySelector('.grow').textContent === arguments[0]);
    return !!row && row.querySelector('.mini-btn').textContent === arguments[1];`, 10000, [label, mark]);
const logLines = () => exec(`return [...document.querySelectorAll('.log-panel .log-line')].map((line) =>
  (line.classList.contains('log-error') ? 'error: ' : 'info: ') + line.querySelector('.log-text').textContent);`);
async function waitForLog(test, what) {
  const until = Date.now() + 15000;
  while (Date.now() < until) {
    const lines = await logLines();
    if (test(lines)) return lines;
    await sleep(100);
  }
  throw new Error(`no ${what} in the log: ${JSON.stringify(await logLines())}`);
}
// A check that failed may leave its dialog open: the next one starts without.
const dismissDialog = () => exec(`const overlay = document.querySelector('.modal-overlay');
  if (overlay) overlay.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  return true;`);
const modalTitle = () => exec(`const t = document.querySelector('.modal .modal-title'); return t && t.textContent;`);
const closeDialog = async () => {
  await driver.click('.modal .modal-actions button');
  await driver.waitFor(`return !document.querySelector('.modal');`);
};
const activeTab = () => exec(`const tab = document.querySelector('.tab.active');
  return tab && { label: tab.querySelector('.tab-label').textContent, status: tab.querySelector('.tab-status').className };`);
const waitForActiveTab = (status) => driver.waitFor(`const s = document.querySelector('.tab.active .tab-status');
  return !!s && s.classList.contains(arguments[0]);`, 20000, [status]);
// Connects from the home tab's card; answers the key question with trust.
async function connectWithKeyQuestion() {
  await exec(`document.querySelector('.tab').click(); return true;`);
  await driver.click('.host-card');
  const fingerprint = await driver.waitFor(`const box = document.querySelector('.modal .fingerprint-box');
    return box && box.textContent;`);
  await driver.click('.modal-actions button.primary');
  await waitForActiveTab('connected');
  return fingerprint;
}

// The shown tab's terminal: its lines and its size in cells.
const terminal = () => exec(`const box = document.querySelector('.tab-pane:not([hidden]) .term-box');
  const term = box && window.__vlmTerminals.of(box);
  if (!term) return null;
  const buffer = term.buffer.active;
  const lines = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
  return { lines, cols: term.cols, rows: term.rows };`);
async function waitForTerminal(test, what) {
  const until = Date.now() + 15000;
  let last;
  while (Date.now() < until) {
    last = await terminal();
    if (last && test(last)) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}; terminal: ${JSON.stringify(last)}`);
}
const typeInTerminal = (text) => driver.typeInto('.tab-pane:not([hidden]) .xterm-helper-textarea', `${text}\uE007`);

async function screenshot(name) {
  // Entrance animations end within a fraction of a second; a page starved of
  // frames may not report them ended for long: the picture is taken anyway.
  await driver.waitFor(`return document.getAnimations().every((a) => a.playState !== 'running');`, 3000).catch(() => {});
  await driver.saveScreenshot(artifacts, name);
}

// ---- The network ----

// A connection to 127.0.0.1:port with a reader of exact byte counts.
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let buffered = Buffer.alloc(0);
    let wanted = null;
    const deliver = () => {
      if (!wanted || buffered.length < wanted.count) return;
      const chunk = buffered.subarray(0, wanted.count);
      buffered = buffered.subarray(wanted.count);
      clearTimeout(wanted.timer);
      const { resolve: done } = wanted;
      wanted = null;
      done(chunk);
    };
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      deliver();
    });
    socket.once('error', reject);
    socket.once('connect', () => {
      socket.read = (count) => new Promise((done, fail) => {
        const timer = setTimeout(() => fail(new Error(`${count} bytes did not come within 5 s`)), 5000);
        wanted = { count, resolve: done, timer };
        deliver();
      });
      resolve(socket);
    });
  });
}

// True when bytes sent to `port` come back, through a SOCKS5 CONNECT to the
// echo server first when `socks` is set.
async function echoesThrough(port, { socks = false } = {}) {
  const socket = await connect(port);
  try {
    if (socks) {
      socket.write(Buffer.from([5, 1, 0]));
      equal([...await socket.read(2)], [5, 0], 'SOCKS5 method');
      socket.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, ECHO_PORT >> 8, ECHO_PORT & 255]));
      equal((await socket.read(10))[1], 0, 'SOCKS5 reply');
    }
    const payload = `ping through ${port}: ${'x'.repeat(5000)}`;
    socket.write(payload);
    return (await socket.read(Buffer.byteLength(payload))).toString() === payload;
  } finally {
    socket.destroy();
  }
}

async function waitUntilRefused(port) {
  const until = Date.now() + 5000;
  while (Date.now() < until) {
    try {
      (await connect(port)).destroy();
    } catch (error) {
      if (error.code === 'ECONNREFUSED') return;
      throw error;
    }
    await sleep(100);
  }
  throw new Error(`127.0.0.1:${port} still accepts connections`);
}

const knownHostsFile = () => JSON.parse(readFileSync(path.join(configDir, 'known_hosts.json'), 'utf8'));
const vaultFile = () => JSON.parse(readFileSync(path.join(configDir, 'vault.json'), 'utf8'));

// The fingerprint OpenSSH gives for the sshd's host key.
function opensshFingerprint() {
  const file = path.join(home.root, 'host_key.pub');
  writeFileSync(file, `${sshd.hostKey}\n`);
  return execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', file], { encoding: 'utf8' }).split(' ')[1];
}

try {
  await check('the host and three forward rules are saved through the host commands', async () => {
    const answers = await hostCommands(headless, { ...process.env, ...home.env }, [
      { cmd: 'save_host', args: { item: host } },
      { cmd: 'save_forward', args: { item: rule('rule-echo', 'echo', 'local', ECHO_RULE_PORT) } },
      { cmd: 'save_forward', args: { item: rule('rule-socks', 'socks', 'dynamic', SOCKS_PORT) } },
      { cmd: 'save_forward', args: { item: rule('rule-taken', 'taken', 'local', TAKEN_PORT) } },
    ]);
    equal(answers.map((a) => a.ok), [true, true, true, true], JSON.stringify(answers));
  });

  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);
  await driver.click('.statusbar .sb-btn:first-child'); // the log panel stays shown

  await check('settings: English relabels the window at once', async () => {
    await driver.click('.statusbar .sb-btn:nth-child(6)');
    equal(await modalTitle(), 'Configuración', 'title');
    await setField('.modal select', 'en');
    equal(await modalTitle(), 'Settings', 'title after the change');
    equal(await exec(`return [document.querySelector('.statusbar .sb-btn:nth-child(5)').title,
      document.querySelector('.modal input:not([type=number])').placeholder, localStorage.getItem('ui.lang')];`),
    ['Port forwards', 'bash / zsh / fish', 'en'], 'status bar, placeholder, storage');
    await screenshot('settings-dialog.png');
    await closeDialog();
  });

  await check('forwards without a connection: Start is disabled, "▶" says so; a rule with "Start on connect" is saved', async () => {
    await dismissDialog();
    await driver.click('.statusbar .sb-btn:nth-child(5)');
    await waitForRowButton('taken', '▶');
    equal(await exec(`return [...document.querySelectorAll('.modal .lt-row .grow')].map((r) => r.textContent);`),
      ['echo', 'socks', 'taken'], 'rows');
    equal(await exec(`return [...document.querySelectorAll('.modal button')].find((b) => b.textContent === 'Start').disabled;`),
      true, 'Start disabled');
    await pressRowButton('echo');
    equal(await exec(`return document.querySelector('.modal .sm-msg').textContent;`), 'No open connections.', 'message');

    await clickText('.modal button', '+');
    // The editor's inputs in order: label, bind address and port, target
    // host and port, "Start on connect".
    await exec(`document.querySelectorAll('.modal label > input').forEach((f, i) => f.setAttribute('data-field', i));
      return true;`);
    await setField('[data-field="0"]', 'auto');
    await setField('[data-field="2"]', String(AUTO_PORT));
    await setField('[data-field="3"]', '127.0.0.1');
    await setField('[data-field="4"]', String(ECHO_PORT));
    await driver.click('[data-field="5"]');
    await clickText('.modal button', 'Save');
    await driver.waitFor(`return [...document.querySelectorAll('.modal .lt-row .grow')].some((r) => r.textContent === 'auto');`);
    const saved = vaultFile().forwards.find((r) => r.label === 'auto');
    equal([saved.kind, saved.bindPort, saved.targetHost, saved.targetPort, saved.autoStart, saved.hostId],
      ['local', AUTO_PORT, '127.0.0.1', ECHO_PORT, true, host.id], 'saved rule');
    await closeDialog();
  });

  await check('connecting asks about the key; the rule marked "Start on connect" runs once the tab connects', async () => {
    await dismissDialog();
    equal(await connectWithKeyQuestion(), sshd.hostKeyFingerprint, 'fingerprint asked about');
    await waitForLog((lines) => lines.includes(`info: local forward on 127.0.0.1:${AUTO_PORT}`), 'the automatic forward');
    equal(await echoesThrough(AUTO_PORT), true, 'bytes through the automatic forward');
  });

  await check('"▶" starts a local forward: both log lines, "■", bytes come back; "■" stops it', async () => {
    await dismissDialog();
    await driver.click('.statusbar .sb-btn:nth-child(5)');
    await waitForRowButton('auto', '■'); // read at opening
    await pressRowButton('echo');
    await waitForRowButton('echo', '■');
    const started = `info: local forward on 127.0.0.1:${ECHO_RULE_PORT}`;
    // The page's line and the host's read alike for a local forward.
    await waitForLog((lines) => lines.filter((line) => line === started).length === 2, 'both start lines');
    equal(await exec(`return document.querySelector('.modal .lt-row.on');`), null, 'a selected row');
    equal(await echoesThrough(ECHO_RULE_PORT), true, 'bytes through the forward');

    await pressRowButton('echo');
    await waitForRowButton('echo', '▶');
    await waitForLog((lines) => lines.at(-1) === 'info: Forward stopped.', 'the stop line');
    await waitUntilRefused(ECHO_RULE_PORT);
  });

  await check('a bind port already taken gives one error line, and the row stays on "▶"', async () => {
    const before = (await logLines()).length;
    await pressRowButton('taken');
    const lines = await waitForLog((all) => all.slice(before).some((line) => line.startsWith('error: ')), 'the bind error');
    await sleep(300);
    const errors = (await logLines()).slice(before).filter((line) => line.startsWith('error: '));
    equal(errors.length, 1, `error lines ${JSON.stringify(lines.slice(before))}`);
    expect(errors[0].startsWith(`error: bind 127.0.0.1:${TAKEN_PORT}: `), `error line ${errors[0]}`);
    equal(await rowButton('taken'), '▶', 'mark');
  });

  await check('a dynamic rule carries a SOCKS5 CONNECT to the echo server', async () => {
    await pressRowButton('socks');
    await waitForRowButton('socks', '■');
    await waitForLog((lines) => lines.includes(`info: dynamic forward on 127.0.0.1:${SOCKS_PORT}`)
      && lines.includes(`info: SOCKS5 forward on 127.0.0.1:${SOCKS_PORT}`), 'both start lines');
    equal(await echoesThrough(SOCKS_PORT, { socks: true }), true, 'bytes through SOCKS5');
    await screenshot('forwards-dialog.png');
    await closeDialog();
  });

  await check('known hosts: the row shows the key type and the fingerprint OpenSSH gives; "×" forgets it', async () => {
    await dismissDialog();
    await driver.click('.tab-menu-btn');
    await clickText('.menu-item', 'Known hosts…');
    const rows = () => exec(`return [...document.querySelectorAll('.modal .lt-row')].map((row) =>
      [...row.children].slice(0, 3).map((cell) => cell.textContent));`);
    await driver.waitFor(`return document.querySelectorAll('.modal .lt-row').length > 0;`);
    equal(await rows(), [[`${sshd.host}:${sshd.port}`, HOST_KEY_TYPE, opensshFingerprint()]], 'rows');
    await screenshot('known-hosts-dialog.png');
    await driver.click('.modal .lt-row .mini-btn');
    await driver.waitFor(`const dim = document.querySelector('.modal .dlg-body .dim'); return dim && dim.textContent === 'No known hosts.';`);
    equal(knownHostsFile(), [], 'known_hosts.json');
    await closeDialog();
  });

  await check('after forgetting, the next connection asks about the key again', async () => {
    await dismissDialog();
    equal(await connectWithKeyQuestion(), sshd.hostKeyFingerprint, 'fingerprint asked about');
    equal(knownHostsFile().map((k) => [k.host, k.port, k.keyType]), [[sshd.host, sshd.port, HOST_KEY_TYPE]], 'trusted again');
  });

  await check('at font size 20, `stty size` in the SSH tab matches the terminal', async () => {
    await dismissDialog();
    const before = await waitForTerminal((t) => t.lines.some((line) => /[$#]$/.test(line.trimEnd())), 'the prompt');
    await driver.click('.statusbar .sb-btn:nth-child(6)');
    await setField('.modal input[type=number]', '20');
    const after = await waitForTerminal((t) => t.cols < before.cols, 'fewer columns');
    expect(after.rows < before.rows, `rows ${before.rows} -> ${after.rows}`);
    equal(await exec(`return localStorage.getItem('term.fontSize');`), '20', 'stored');
    await closeDialog();
    await typeInTerminal('stty size');
    const answered = await waitForTerminal((t) => t.lines.some((line) => /^\d+ \d+$/.test(line)), 'the stty answer');
    equal(answered.lines.find((line) => /^\d+ \d+$/.test(line)), `${after.rows} ${after.cols}`, 'stty size');
  });

  await check('local shell "/bin/dash": the tab is labelled so and `echo $0` prints it', async () => {
    await dismissDialog();
    await driver.click('.statusbar .sb-btn:nth-child(6)');
    await setField('.modal input:not([type=number])', '/bin/dash');
    await closeDialog();
    await driver.click('.statusbar .sb-btn:nth-child(2)');
    await waitForActiveTab('connected');
    equal((await activeTab()).label, '/bin/dash', 'tab label');
    await waitForTerminal((t) => t.lines.some((line) => /[$#]$/.test(line.trimEnd())), 'the prompt');
    await typeInTerminal('echo $0');
    await waitForTerminal((t) => t.lines.includes('/bin/dash'), '/bin/dash');
  });

  await check('a missing local shell gives an "error" tab and a "spawn shell" log line', async () => {
    await dismissDialog();
    const missing = path.join(home.root, 'no-such-shell');
    await driver.click('.statusbar .sb-btn:nth-child(6)');
    await setField('.modal input:not([type=number])', missing);
    await closeDialog();
    const before = (await logLines()).length;
    await driver.click('.statusbar .sb-btn:nth-child(2)');
    await waitForActiveTab('error');
    await waitForLog((lines) => lines.slice(before).some((line) => line.startsWith('error: spawn shell')), 'spawn shell');
  });

  await check('English survives a restart', async () => {
    const { value: pid } = await driver.execAsync(callInPage, ['op', 'test.pid', {}]);
    await driver.endSession();
    await waitForExit(pid);
    await driver.newSession(program);
    await driver.waitFor(`const f = document.querySelector('.hostlist-filter');
      return !!f && f.placeholder === 'Filter…';`);
    equal(await exec(`return document.querySelector('.statusbar .sb-btn:nth-child(6)').title;`), 'Settings', 'status bar');
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  await sshd.stop();
  echoServer.close();
  takenServer.close();
  await home.remove();
}

finish();
