// End to end: the real program (test build) in a real window under Xvfb,
// driven through WebKitWebDriver.
//
//   node e2e_window.mjs PROGRAM ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; the exit
// status is 0 only when every case passed. The window's screenshot is kept
// as ARTIFACTS_DIR/window.png.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, equal, expect, finish, setupFailed } from './checks.mjs';
import { WebDriver, callInPage, sleep, startXvfb, tempHome, waitForExit } from './driver.mjs';
import { startUpdateServer } from '../support/update_server.mjs';
import { visibleWindows } from './xdo.mjs';

const [program, artifacts] = process.argv.slice(2);
if (!program || !artifacts) {
  console.error('usage: node e2e_window.mjs PROGRAM ARTIFACTS_DIR');
  process.exit(2);
}

// A listener on 127.0.0.1 that counts every request it receives.
function countingServer() {
  return new Promise((resolve) => {
    const seen = [];
    const connections = [];
    const server = http.createServer((request, response) => {
      seen.push(request.url);
      response.end('<html><body>foreign page</body></html>');
    });
    server.on('connection', () => connections.push(Date.now()));
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, connections, port: server.address().port }));
  });
}

const home = tempHome();
const configDir = path.join(home.XDG_CONFIG_HOME, 'com.orvandelkast.desktop');
mkdirSync(configDir, { recursive: true });
const host = {
  id: 'host-1', label: 'build box', hostname: '127.0.0.1', port: 2222, username: 'ci', group: null, tags: [],
  color: null, authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true,
};
writeFileSync(path.join(configDir, 'vault.json'),
  JSON.stringify({ hosts: [host], groups: [], identities: [], snippets: [], forwards: [] }, null, 2));

// The system's browser in the private home: a program that only notes the
// addresses it is given, registered as the default for http and https.
const openedLog = path.join(home.root, 'opened.txt');
const fakeBrowser = path.join(home.root, 'fake-browser');
writeFileSync(fakeBrowser, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`);
chmodSync(fakeBrowser, 0o755);
mkdirSync(path.join(home.XDG_DATA_HOME, 'applications'), { recursive: true });
writeFileSync(path.join(home.XDG_DATA_HOME, 'applications', 'vlm-fake-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${fakeBrowser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
writeFileSync(path.join(home.XDG_CONFIG_HOME, 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/http=vlm-fake-browser.desktop\nx-scheme-handler/https=vlm-fake-browser.desktop\n');

// An update server that offers 0.2.4; the driven program reads where it is.
const offer = { version: '0.2.4', url: 'https://127.0.0.1/vlm-ssh-client', sig: 'c2ln' };
const updates = await startUpdateServer({ '/dist/brenvik/latest.json': JSON.stringify(offer) });

const xvfb = await startXvfb();
const env = {
  ...home.env, DISPLAY: xvfb.display, VLM_UPDATE_BASE_URL: updates.url(''), VLM_UPDATE_CA_FILE: updates.cert, NO_PROXY: '*',
};
let driver = null;
const call = (kind, name, args = {}) => driver.execAsync(callInPage, [kind, name, args]);

try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);

  await check('the page mounts and shows the vault read through the real bridge', async () => {
    const vault = await call('cmd', 'get_vault');
    // Until the vault's commands are in the program, get_vault is answered
    // by the dispatcher's not-found text and the home view welcomes.
    if (!vault.ok) {
      equal(vault.error, 'Command get_vault not found', 'get_vault');
      await driver.waitFor(`return !!document.querySelector('.home-view .welcome');`);
      return;
    }
    const card = await driver.waitFor(`const c = document.querySelector('.host-card');
      return c && [c.querySelector('.hc-label').textContent, c.querySelector('.hc-sub').textContent];`);
    equal(card, ['build box', 'ci@127.0.0.1:2222'], 'host card');
  });

  await check('the window shows app://main/index.html titled with the product name', async () => {
    equal(await driver.url(), 'app://main/index.html', 'url');
    equal(await driver.title(), 'Velmoran SSH Client', 'title');
    equal(await call('op', 'window.title'), { ok: true, value: 'Velmoran SSH Client' }, 'window.title');
  });

  await check('the window carries the icon in six sizes and the identifier as its class', async () => {
    const ours = visibleWindows(env).find((w) => w.name === 'Velmoran SSH Client');
    expect(ours, 'the window is not on the display');
    // -len: xprop shows no more than 64 KiB of a property otherwise.
    const property = (name) => execFileSync('xprop', ['-len', '100000000', '-id', ours.id, name],
      { env, encoding: 'utf8', maxBuffer: 64 << 20 });
    equal(property('WM_CLASS').trim(), 'WM_CLASS(STRING) = "com.orvandelkast.desktop", "com.orvandelkast.desktop"',
      'WM_CLASS');
    const sizes = [...property('_NET_WM_ICON').matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
    equal(sizes, ['16x16', '32x32', '48x48', '64x64', '128x128', '256x256'], '_NET_WM_ICON');
  });

  await check('an event pushed by the host from another thread reaches the page', async () => {
    equal(await call('op', 'test.emit', { event: 'app:log', payload: { text: 'hello from the host', level: 'info' } }),
      { ok: true, value: null }, 'test.emit');
    // The shell writes "app:log" lines to the log; the status bar's first button shows it.
    await driver.exec(`document.querySelector('.statusbar .sb-btn').click(); return true;`);
    const line = await driver.waitFor(`const l = [...document.querySelectorAll('.log-line')].find((e) => e.textContent.includes('hello from the host'));
      return l && [l.className, l.querySelector('.log-text').textContent];`);
    equal(line, ['log-line log-info', 'hello from the host'], 'log line');
  });

  await check('early output is held until a view claims its id, then live output follows', async () => {
    const got = await driver.execAsync(`
      const done = arguments[0];
      const bridge = window.__vlmBridge;
      bridge.operate('test.emit', { event: 'ssh:data', payload: { id: 'chan-early', data: 'aGVsbG8=' } })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => {
          const seen = [];
          bridge.claimOutput('ssh:data', 'chan-early', (p) => {
            seen.push(new TextDecoder().decode(bridge.base64ToBytes(p.data)));
            if (seen.length === 2) done(seen);
          });
          return bridge.operate('test.emit', { event: 'ssh:data', payload: { id: 'chan-early', data: 'IHdvcmxk' } });
        });`);
    equal(got, ['hello', ' world'], 'output');
  });

  await check('terminal output through the window leaves nothing behind in the host', async () => {
    // 4 MiB of "ssh:data" decoded by the page, twice: after the second time
    // the program's live heap is where the first left it.
    const round = (id) => driver.execAsync(`
      const [id, done] = arguments;
      const bridge = window.__vlmBridge;
      let received = 0;
      const release = bridge.claimOutput('ssh:data', id, (payload) => {
        received += bridge.base64ToBytes(payload.data).length;
        if (received === 512 * 8192) { release(); done(received); }
      });
      bridge.operate('test.emit_data', { id, count: 512, bytes: 8192 }).catch((e) => done(String(e)));`, [id]);
    const heap = async () => Number((await call('op', 'test.heap')).value);
    equal(await round('chan-heap-1'), 4194304, 'bytes of the first round');
    const before = await heap();
    equal(await round('chan-heap-2'), 4194304, 'bytes of the second round');
    const grown = (await heap()) - before;
    expect(grown < 1 << 20, `the heap grew by ${(grown / 1048576).toFixed(1)} MiB over 4 MiB of output`);
  });

  await check('commands answer values and plain error texts', async () => {
    equal(await call('cmd', 'vlm_shared_read'), { ok: true, value: null }, 'vlm_shared_read');
    equal(await call('cmd', 'nope'), { ok: false, error: 'Command nope not found', type: 'string' }, 'unknown');
    equal(await call('cmd', 'vlm_shared_write', { token: 't' }),
      { ok: false, error: 'invalid args `email` for command `vlm_shared_write`: command vlm_shared_write missing required key email', type: 'string' },
      'invalid args');
  });

  await check('operations outside the table are refused, unsupported ones say so', async () => {
    for (const op of ['window.set_title', 'window.maximize', 'window.hide', 'app.exit', 'fs.read_file']) {
      const answer = await call('op', op, { title: 'x' });
      equal(answer, { ok: false, error: `operation ${op} not allowed: the window's permissions do not include it`, type: 'string' }, op);
    }
    equal(await call('op', 'tray.new'), { ok: false, error: 'operation tray.new is not supported by this window', type: 'string' }, 'tray.new');
    equal(await call('op', 'app.name'), { ok: true, value: 'Velmoran SSH Client' }, 'app.name');
    equal(await call('op', 'app.version'), { ok: true, value: '0.2.3' }, 'app.version');
    equal(await call('op', 'window.title'), { ok: true, value: 'Velmoran SSH Client' }, 'title unchanged');
  });

  // Bare Xvfb has no window manager to carry maximizing out: the answers
  // are checked, the window state is not.
  await check('the window operations the page uses answer', async () => {
    equal(await call('op', 'window.is_maximized'), { ok: true, value: false }, 'is_maximized');
    for (const op of ['window.toggle_maximize', 'window.toggle_maximize', 'window.minimize', 'window.start_dragging']) {
      equal(await call('op', op), { ok: true, value: null }, op);
    }
    equal(await call('op', 'event.listen', {}), { ok: false, error: 'event.listen: the event name is missing', type: 'string' }, 'listen');
  });

  await check('browser.open hands http and https addresses to the system browser, nothing else', async () => {
    const url = "http://127.0.0.1:9/page?x=1&y='2'";
    equal(await call('op', 'browser.open', { url }), { ok: true, value: null }, 'http');
    for (const refused of ['file:///etc/passwd', 'javascript:alert(1)', 'https://host/a b']) {
      const answer = await call('op', 'browser.open', { url: refused });
      expect(!answer.ok && answer.error.startsWith('browser.open: '), `${refused}: ${JSON.stringify(answer)}`);
    }
    const until = Date.now() + 10000;
    while (!existsSync(openedLog) && Date.now() < until) await sleep(50);
    await sleep(300);
    equal(existsSync(openedLog) ? readFileSync(openedLog, 'utf8') : null, `${url}\n`, 'what the browser was given');
  });

  await check('the page is a secure context with crypto.randomUUID', async () => {
    const answer = await driver.exec(`return [window.isSecureContext, typeof crypto.randomUUID === 'function' && /^[0-9a-f-]{36}$/.test(crypto.randomUUID())];`);
    equal(answer, [true, true], 'secure context');
  });

  await check('a dialog row lines its select up with its input: same top, height and colours', async () => {
    await driver.exec(`document.querySelector('.home-top button').click(); return true;`);
    const fields = await driver.waitFor(`const row = [...document.querySelectorAll('.host-editor .row')].find((r) => r.querySelector('select'));
      return row && [...row.querySelectorAll('select, input')].map((field) => {
        const box = field.getBoundingClientRect();
        const style = getComputedStyle(field);
        return [field.tagName, Math.round(box.top), Math.round(box.height), style.backgroundColor, style.color, style.borderTopWidth, style.borderTopLeftRadius];
      });`);
    equal(fields.map(([tag]) => tag), ['SELECT', 'INPUT'], 'fields of the row');
    equal(fields[0].slice(1), fields[1].slice(1), 'the select beside the input');
    await driver.exec(`[...document.querySelectorAll('.host-editor .modal-actions button')].pop().click(); return true;`);
    await driver.waitFor(`return !document.querySelector('.host-editor');`);
  });

  await check('files are served by the table rules', async () => {
    const answer = await driver.execAsync(`
      const done = arguments[0];
      const paths = ['/', '/index', '/index%2Ehtml', '/favicon.svg', '/no/such/file', '/INDEX.HTML'];
      Promise.all(paths.map((p) => fetch(p).then(async (r) => [p, r.headers.get('content-type'), (await r.text()).includes('<div id="root">')])))
        .then(done, (e) => done(String(e)));`);
    equal(answer, [
      ['/', 'text/html', true],
      ['/index', 'text/html', true],
      ['/index%2Ehtml', 'text/html', true],
      ['/favicon.svg', 'image/svg+xml', true],
      ['/no/such/file', 'text/html', true],
      ['/INDEX.HTML', 'text/html', true],
    ], 'answers');
    const assets = await driver.execAsync(`
      const done = arguments[0];
      const script = document.querySelector('script[type=module]').getAttribute('src');
      const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
      Promise.all([script, style, style.replace('/index-', '/INDEX-')].map((p) => fetch(p).then(async (r) => [r.headers.get('content-type'), (await r.text()).includes('<div id="root">')])))
        .then(done, (e) => done(String(e)));`);
    equal(assets, [['text/javascript', false], ['text/css', false], ['text/css', true]], 'assets');
  });

  await check('navigation to a local listener, new windows and foreign frames are refused; nothing reaches it', async () => {
    const { server, seen, connections, port } = await countingServer();
    try {
      const target = `http://127.0.0.1:${port}/`;
      await driver.exec(`
        const target = arguments[0];
        window.__sameDocument = true;
        window.open(target + 'popup');
        const frame = document.createElement('iframe');
        frame.src = target + 'frame';
        document.body.appendChild(frame);
        const link = document.createElement('a');
        link.href = target + 'link';
        document.body.appendChild(link);
        link.click();
        setTimeout(() => { location.href = target + 'location'; }, 50);
        return true;`, [target]);
      await sleep(1500);
      equal({ requests: seen, connections: connections.length }, { requests: [], connections: 0 }, 'what the page sent');
      // A load asked by the driver itself: WebKit may open a connection
      // ahead of the refused navigation, but no request is sent.
      await driver.navigate(target + 'webdriver', 3000).catch(() => {});
      await sleep(500);
      equal(seen, [], 'requests that reached the listener');
      equal(await driver.url(), 'app://main/index.html', 'url');
      const alive = await driver.exec(`return window.__sameDocument === true && !!document.querySelector('.app .tab-bar');`);
      equal(alive, true, 'the same document of our page is still shown');
      const frameLoaded = await driver.exec(`const f = document.querySelector('iframe'); try { return f.contentWindow.location.href; } catch (e) { return 'cross-origin'; }`);
      expect(frameLoaded === 'about:blank' || frameLoaded === '', `the frame loaded ${frameLoaded}`);
    } finally {
      server.close();
    }
  });

  await check('the update badge and the main menu offer the version the update server names', async () => {
    const badge = await driver.waitFor(`const b = document.querySelector('.tab-bar .upd-badge'); return b && b.textContent;`);
    equal(badge, '⬆ v0.2.4', 'badge');
    await driver.exec(`document.querySelector('.tab-menu-btn').click(); return true;`);
    const entry = await driver.waitFor(`const e = document.querySelector('.menu > .menu-item'); return e && e.textContent;`);
    equal(entry, '⬆ Actualizar a v0.2.4', 'menu entry');
    // Left open: the screenshot below shows badge and menu.
  });

  await check('a screenshot of the window is kept', async () => {
    const png = Buffer.from(await driver.screenshot(), 'base64');
    expect(png.subarray(1, 4).toString() === 'PNG', 'not a PNG');
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'window.png'), png);
  });

  await check('local storage and protected storage survive a restart', async () => {
    await driver.exec(`localStorage.setItem('ui.lang', 'en'); return true;`);
    const stored = await call('op', 'storage.set', { key: 'vlmid.token', value: 'secret-token' });
    const pidAnswer = await call('op', 'test.pid');
    await driver.endSession();
    await waitForExit(pidAnswer.value);
    await driver.newSession(program);
    await driver.waitFor(`return !!document.querySelector('.app .tab-bar');`);
    equal(await driver.exec(`return localStorage.getItem('ui.lang');`), 'en', 'local storage');
    if (stored.ok) {
      equal(await call('op', 'storage.get', { key: 'vlmid.token' }), { ok: true, value: 'secret-token' }, 'protected storage');
    } else {
      equal(stored, { ok: false, error: 'protected storage is not available', type: 'string' }, 'storage.set');
    }
  });

  await check('closing the window ends the program promptly', async () => {
    const pid = (await call('op', 'test.pid')).value;
    expect(Number.isInteger(pid), `pid ${pid}`);
    await driver.exec(`window.__vlmBridge.operate('window.close'); return true;`).catch(() => {});
    await waitForExit(pid);
    driver.session = null;
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  updates.stop();
  await home.remove();
}

console.log(`screenshot: ${path.resolve(artifacts, 'window.png')}`);
finish();
