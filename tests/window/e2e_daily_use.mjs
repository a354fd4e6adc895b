// End to end: the window in daily use, in the real program (test build)
// under Xvfb with real input (xdotool), against the test sshd and real local
// shells: the web view's own menu, copying terminal output through it, what
// a reload of the page ends, and the overlay of a closed tab.
//
//   node e2e_daily_use.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here. The
// window's screenshot is kept as ARTIFACTS_DIR/daily-use.png. A relay in
// front of the sshd holds a connection in its authentication while its tab
// is closed.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { sshdHost, startTestSshdOrSkip, writeSshdVault } from '../support/test_sshd.mjs';
import { check, equal, expect, finish, setupFailed } from './checks.mjs';
import { KEYS, WebDriver, freePort, sleep, startXvfb, tempHome, terminalWordCentre } from './driver.mjs';
import { clickAt, clipboardText, focus, key, windowNamed } from './xdo.mjs';

const [program, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_daily_use.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

// A TCP relay to `port` on 127.0.0.1 that can hold what its clients send
// (`holding`), until `release()` passes it on.
function startRelay(port) {
  return new Promise((resolve) => {
    const links = [];
    const relay = {
      holding: false,
      heldBytes: 0,
      release() {
        relay.holding = false;
        for (const link of links) link.upstream.write(Buffer.concat(link.held.splice(0)));
      },
      // Client connections whose way to the server is still open.
      open: () => links.filter((link) => !link.upstream.destroyed).length,
    };
    relay.server = net.createServer((client) => {
      const link = { upstream: net.connect(port, '127.0.0.1'), held: [] };
      links.push(link);
      client.on('data', (chunk) => {
        if (!relay.holding) return link.upstream.write(chunk);
        link.held.push(chunk);
        relay.heldBytes += chunk.length;
      });
      link.upstream.on('data', (chunk) => client.write(chunk));
      client.on('close', () => link.upstream.destroy());
      link.upstream.on('close', () => client.destroy());
      client.on('error', () => {});
      link.upstream.on('error', () => {});
    });
    relay.server.listen(0, '127.0.0.1', () => resolve(relay));
  });
}

const sshd = await startTestSshdOrSkip(sshdProgram);
const relay = await startRelay(sshd.port);
const home = tempHome();
// The host starts a local forward to the sshd itself whenever it connects.
const forwardPort = await freePort();
const host = sshdHost(sshd);
// The sshd through the relay: a server key the program has not seen there.
const relayedHost = sshdHost(sshd, { id: 'host-2', label: 'via relay', port: relay.server.address().port });
writeSshdVault(sshd, home.XDG_CONFIG_HOME, { hosts: [host, relayedHost], forwards: [{
  id: 'fwd-1', label: 'to sshd', hostId: host.id, kind: 'local', bindAddr: '127.0.0.1', bindPort: forwardPort,
  targetHost: sshd.host, targetPort: sshd.port, autoStart: true,
}] });

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh' };
let driver = null;
let windowId = null;
const consoleErrors = [];

// The shown tab's terminal rows as text.
const rows = () => driver.exec(`
  const pane = document.querySelector('.tab-pane:not([hidden])');
  return [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd());`);
async function waitForRow(test, what, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    last = await rows();
    const found = last.find(test);
    if (found !== undefined) return found;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}; rows: ${JSON.stringify(last)}`);
}
// Types into the shown terminal through WebDriver's keyboard.
const type = (text) => driver.typeInto('.tab-pane:not([hidden]) .xterm-helper-textarea', text);
const click = (selector) => driver.exec(`document.querySelector(arguments[0]).click(); return true;`, [selector]);
const waitForStatus = (status) => driver.waitFor(`const s = document.querySelector('.tab.active .tab-status');
  return s && s.classList.contains(arguments[0]);`, 20000, [status]);

// The entries of each web view menu the program lets open, as the test
// build reports them ("test:context-menu"), in order.
const listenToMenus = () => driver.execAsync(`const done = arguments[0];
  window.__menus = [];
  window.__vlmBridge.listen('test:context-menu', (e) => window.__menus.push(e.payload)).then(() => done(true), (e) => done(String(e)));`);
async function rightClickMenu(x, y) {
  const before = await driver.exec(`return window.__menus.length;`);
  clickAt(env, windowId, x, y, 3);
  return driver.waitFor(`return window.__menus.length > arguments[0] && window.__menus[arguments[0]];`, 5000, [before]);
}

const processGone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
};
// The processes whose parent is `pid`.
const childPids = (pid) => readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
  try {
    const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
  } catch {
    return false;
  }
});
const portRefuses = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); resolve(false); });
  socket.once('error', (error) => resolve(error.code === 'ECONNREFUSED'));
});
const establishedToSshd = () =>
  execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${sshd.port} )`], { encoding: 'utf8' }).trim();
async function within(ms, test, what) {
  const until = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() >= until) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(100);
  }
}

try {
  // The page's console reaches the test (a test build writes it out):
  // passed through, and its errors kept.
  driver = await WebDriver.start(env, {
    onOutput: (chunk, stream) => {
      (stream === 'stderr' ? process.stderr : process.stdout).write(chunk);
      for (const line of String(chunk).split('\n')) if (line.includes('CONSOLE JS ERROR')) consoleErrors.push(line.trim());
    },
  });
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);
  windowId = windowNamed(env, 'Velmoran SSH Client');
  focus(env, windowId);
  equal(await listenToMenus(), true, 'menu reports');

  await check('a right click on the tab bar offers no Back, Forward or Reload', async () => {
    const spot = await driver.exec(`const tabs = [...document.querySelectorAll('.tab-bar .tab')];
      const bar = document.querySelector('.tab-bar').getBoundingClientRect();
      const x = Math.round(tabs[tabs.length - 1].getBoundingClientRect().right + 60), y = Math.round(bar.top + bar.height / 2);
      return { x, y, bare: document.elementFromPoint(x, y).classList.contains('tab-bar') };`);
    equal(spot.bare, true, 'the point is on the bar itself');
    // Nothing to edit there: what stays is the inspector, which only a
    // driven test build has.
    equal(await rightClickMenu(spot.x, spot.y), ['inspect-element'], 'menu entries');
    key(env, 'Escape');
  });

  let remotePid = 0;
  await check('an SSH tab connects and its forward listens', async () => {
    await click('.host-card');
    await waitForRow((r) => r.endsWith('$'), 'the prompt');
    await type(`echo "pid=$$"${KEYS.ENTER}`);
    remotePid = Number((await waitForRow((r) => /^pid=\d+$/.test(r), 'the remote pid')).slice(4));
    expect(!processGone(remotePid), `remote shell ${remotePid} runs`);
    await within(5000, async () => !(await portRefuses(forwardPort)), 'the forward listens');
  });

  await check('a word selected in the terminal is copied through the web view menu', async () => {
    const row = 'copy connection now';
    await type(`printf '%s\\n' '${row}'${KEYS.ENTER}`);
    await waitForRow((r) => r === row, 'the printed row');
    // Coloured: a decoration lies over the word the pointer is on.
    await driver.waitFor(`return !!document.querySelector('.tab-pane:not([hidden]) .xterm-decoration-top');`);
    const { x, y } = await terminalWordCentre(driver, row, 'connection');
    clickAt(env, windowId, x, y, 1, 2);
    await driver.waitFor(`return window.__vlmTerminals.of(document.querySelector('.tab-pane:not([hidden]) .term-box')).getSelection() === 'connection';`);
    const menu = await rightClickMenu(x, y);
    expect(menu.includes('copy'), `Copy offered: ${JSON.stringify(menu)}`);
    for (const entry of menu) expect(!/back|forward|stop|reload/.test(entry), `entry ${entry}`);
    // The menu holds the keyboard: its Copy entry answers to its mnemonic.
    await sleep(300);
    key(env, 'c');
    await within(5000, () => clipboardText(env) === 'connection', 'the clipboard holds the word');
  });

  let localPid = 0;
  await check('a local terminal tab runs', async () => {
    await click('.statusbar .sb-btn:nth-child(2)');
    await waitForStatus('connected');
    await waitForRow((r) => /[$#]$/.test(r), 'the local prompt');
    await type(`echo "pid=$$"${KEYS.ENTER}`);
    localPid = Number((await waitForRow((r) => /^pid=\d+$/.test(r), 'the local pid')).slice(4));
    expect(!processGone(localPid), `local shell ${localPid} runs`);
  });

  await check('a reload of the page ends the SSH connection, its forward and the local shell', async () => {
    expect(establishedToSshd() !== '', 'connected to the sshd before');
    await driver.exec(`location.reload(); return true;`);
    await within(5000, () => processGone(remotePid), `the remote shell ${remotePid} ends`);
    await within(5000, () => establishedToSshd() === '', 'no connection to the sshd');
    await within(5000, () => processGone(localPid), `the local shell ${localPid} ends`);
    await within(5000, () => portRefuses(forwardPort), 'the forward port refuses');
    // The new page shows what was ended in its log.
    await driver.waitFor(`return !!window.__vlmBridge && !!document.querySelector('.host-card');`);
    await click('.statusbar .sb-btn');
    const log = await driver.waitFor(`const lines = [...document.querySelectorAll('.log-line .log-text')].map((l) => l.textContent);
      return lines.length >= 3 && lines;`);
    const address = `${sshd.host}:${sshd.port}`;
    equal(log.slice(0, 3), [
      `Closed the connection to ${address}: the page was loaded again`,
      `Stopped the local forward on 127.0.0.1:${forwardPort}: the page was loaded again`,
      `Closed the local terminal (process ${localPid}): the page was loaded again`,
    ], 'log lines');
    await click('.statusbar .sb-btn');
    equal(await listenToMenus(), true, 'menu reports');
  });

  await check('the "closed" overlay covers the output colouring', async () => {
    await click('.statusbar .sb-btn:nth-child(2)');
    await waitForStatus('connected');
    await waitForRow((r) => /[$#]$/.test(r), 'the local prompt');
    const row = 'it failed with an error';
    await type(`printf '%s\\n' '${row}'${KEYS.ENTER}`);
    await waitForRow((r) => r === row, 'the printed row');
    const { x, y } = await terminalWordCentre(driver, row, 'error');
    // What lies on top there: while the tab is open, the colouring's
    // decoration over the word.
    const onTop = `const e = document.elementFromPoint(arguments[0], arguments[1]);
      return e.closest('.term-overlay') ? 'overlay' : e.classList.contains('xterm-decoration-top-layer') ? 'colouring' : e.className;`;
    await within(5000, async () => (await driver.exec(onTop, [x, y])) === 'colouring', 'the word is coloured');
    await type(`exit${KEYS.ENTER}`);
    await waitForStatus('closed');
    equal(await driver.exec(onTop, [x, y]), 'overlay', 'on top of the coloured word once closed');
    await driver.saveScreenshot(artifacts, 'daily-use.png');
  });

  await check('ten local tabs opened and closed leave no shell, terminal or console error behind', async () => {
    const programPid = (await driver.execAsync(`const done = arguments[0];
      window.__vlmBridge.operate('test.pid').then(done, (e) => done(String(e)));`));
    const shells = () => childPids(Number(programPid));
    const before = shells();
    const errorsBefore = consoleErrors.length;
    const tabs = () => driver.exec(`return document.querySelectorAll('.tab').length;`);
    const firstTabs = await tabs();
    for (let i = 1; i <= 10; i++) {
      await click('.statusbar .sb-btn:nth-child(2)');
      await driver.waitFor(`return document.querySelectorAll('.tab .tab-status.connected').length === arguments[0];`, 20000, [i]);
    }
    // Every terminal has drawn its prompt; each is followed until the page lets it go.
    const opened = await driver.waitFor(`const boxes = [...document.querySelectorAll('.tab-pane .term-box')];
      const prompts = boxes.slice(-10).every((box) => {
        const buffer = window.__vlmTerminals.of(box)?.buffer.active;
        return buffer && /[$#]$/.test(buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true).trim() ?? '');
      });
      if (!prompts) return false;
      window.__followed = { alive: 0 };
      const registry = new FinalizationRegistry(() => window.__followed.alive--);
      for (const box of boxes) { registry.register(window.__vlmTerminals.of(box), null); window.__followed.alive++; }
      window.__followed.registry = registry;
      return boxes.length;`, 20000);
    equal(opened, firstTabs - 1 + 10, 'terminals open');
    equal(shells().length, before.length + 10, 'shells running');
    await driver.exec(`for (const close of [...document.querySelectorAll('.tab .tab-close')].slice(-10).reverse()) close.click(); return true;`);
    await driver.waitFor(`return document.querySelectorAll('.tab').length === arguments[0];`, 20000, [firstTabs]);
    await within(5000, () => shells().length === before.length, 'the ten shells end');
    // A full collection of the page's heap: an object that has survived a
    // collection is dropped, and the heap made to grow until it is
    // finalized. Garbage alone is reclaimed by young collections, and the
    // collector may then never run a full one: once the young probe is gone,
    // each round also keeps objects until the end of the script.
    const alive = await driver.execAsync(`const done = arguments[0];
      const finalized = new Set();
      const probes = new FinalizationRegistry((name) => finalized.add(name));
      let old = {};
      probes.register(old, 'old');
      (() => probes.register({}, 'young'))();
      const kept = [];
      const churn = () => {
        for (let i = 0; i < 2000; i++) new Array(64).fill(i);
        new ArrayBuffer(8 << 20);
        if (finalized.has('young')) kept.push(Array.from({ length: 20000 }, (_, i) => ({ i })));
      };
      (async () => {
        while (!finalized.has('young')) { churn(); await new Promise((r) => setTimeout(r, 0)); }
        old = null;
        while (!finalized.has('old')) { churn(); await new Promise((r) => setTimeout(r, 0)); }
        await new Promise((r) => setTimeout(r, 0));
        done(window.__followed.alive);
      })();`);
    equal(alive, firstTabs - 1, 'terminals the page still holds');
    equal(consoleErrors.slice(errorsBefore), [], 'console errors');
  });

  await check('a tab closed while its connection authenticates leaves no connection once the connect ends', async () => {
    const logins = () => readFileSync(sshd.logPath, 'utf8').split('Accepted password for').length - 1;
    const loginsBefore = logins();
    await driver.exec(`[...document.querySelectorAll('.host-card')].find((card) =>
      card.querySelector('.hc-label').textContent === 'via relay').click(); return true;`);
    // The key question comes after the key exchange; from its answer on, the
    // server hears nothing: the connect waits in authentication.
    await driver.waitFor(`return !!document.querySelector('.modal .modal-actions button.primary');`);
    relay.holding = true;
    await click('.modal .modal-actions button.primary');
    await within(5000, () => relay.heldBytes > 0, 'the program asks the server to authenticate');
    await driver.exec(`[...document.querySelectorAll('.tab')].find((tab) =>
      tab.querySelector('.tab-label')?.textContent === 'via relay').querySelector('.tab-close').click(); return true;`);
    await driver.waitFor(`return ![...document.querySelectorAll('.tab-label')].some((label) => label.textContent === 'via relay');`);
    equal(relay.open(), 1, 'connections waiting in authentication');
    // The server answers now: the connect succeeds for a tab that is gone.
    relay.release();
    await within(10000, () => logins() === loginsBefore + 1, 'the server accepts the login');
    await within(10000, () => relay.open() === 0, 'the program ends the connection');
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  relay.server.close();
  await sshd.stop();
  await home.remove();
}

finish();
