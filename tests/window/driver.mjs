// Drives the real program under Xvfb through WebKitWebDriver, speaking the
// WebDriver HTTP protocol with fetch. Shared by the end-to-end test and the
// window benchmark. Everything listens on 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// WebDriver's name of an element reference.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// WebDriver's key codes, for WebDriver.typeInto.
export const KEYS = { ENTER: '\uE007' };

// Reads with `read()` until `test(value)` holds; answers that value, or fails
// naming `what` and the last value read.
export async function pollUntil(read, test, what, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    last = await read();
    if (test(last)) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// LeakSanitizer's reviewed reports inside the libraries the window runs on.
const LEAK_SUPPRESSIONS = fileURLToPath(new URL('lsan-window.supp', import.meta.url));

// A private HOME with its own XDG directories and no session bus, as every
// test uses. The program's sanitizer reports (a test build's) go to files of
// the test's own, and remove() fails on any: WebKitWebDriver starts the
// program, so its exit status never reaches the test.
export function tempHome() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'vlm-window-'));
  const dirs = {
    root,
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const [key, dir] of Object.entries(dirs)) if (key !== 'root') mkdirSync(dir, { recursive: true, mode: 0o700 });
  const env = { ...process.env };
  for (const key of ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) env[key] = dirs[key];
  delete env.APPDATA;
  delete env.WAYLAND_DISPLAY;
  const reports = path.join(root, 'sanitizer');
  mkdirSync(reports);
  const withOption = (options, option) => [options, option].filter(Boolean).join(':');
  // Full stacks (GLib and GTK have no frame pointers), so that a report is
  // told apart from the reviewed ones by where it comes from.
  env.ASAN_OPTIONS = withOption(process.env.ASAN_OPTIONS, `log_path=${path.join(reports, 'report')}:fast_unwind_on_malloc=0`);
  env.LSAN_OPTIONS = withOption(process.env.LSAN_OPTIONS, `suppressions=${LEAK_SUPPRESSIONS}:print_suppressions=0`);
  // No accessibility bridge: there is no accessibility bus here, and the
  // bridge keeps its bus address in memory nothing frees.
  env.NO_AT_BRIDGE = '1';
  // No session bus (empty rather than absent, so that spreading the process's
  // environment first cannot bring one back): no desktop keyring.
  env.DBUS_SESSION_BUS_ADDRESS = '';
  // Web view processes may still write their caches for a moment after the
  // program ended: removal retries, and a leftover never fails a run.
  const remove = async () => {
    const found = readdirSync(reports).map((name) => readFileSync(path.join(reports, name), 'utf8'));
    let removed = false;
    for (let attempt = 0; attempt < 30 && !removed; attempt++) {
      try {
        rmSync(root, { recursive: true, force: true });
        removed = true;
      } catch {
        await sleep(100);
      }
    }
    if (!removed) console.log(`note: could not remove ${root}`);
    if (found.length) throw new Error(`the program's sanitizer reported:\n${found.join('\n')}`);
  };
  return { ...dirs, env, remove };
}

// An X server of our own; resolves with { display, stop }.
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    child.once('error', reject);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ display: `:${text.trim()}`, stop: () => stopChild(child) });
      }
    });
  });
}

export function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// Waits until process `pid` has ended; throws after `ms`.
export async function waitForExit(pid, ms = 5000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await sleep(50);
  }
  throw new Error(`process ${pid} still runs ${ms / 1000} s after closing`);
}

export class WebDriver {
  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
  }

  // With `onOutput`, what WebKitWebDriver and the programs it starts print
  // (the page's console among it, in a test build) goes to
  // onOutput(chunk, 'stdout' | 'stderr') instead of this process's output.
  static async start(env, { onOutput = null } = {}) {
    const port = await freePort();
    const stdio = onOutput ? 'pipe' : 'inherit';
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', stdio, stdio] });
    if (onOutput) {
      child.stdout.on('data', (chunk) => onOutput(chunk, 'stdout'));
      child.stderr.on('data', (chunk) => onOutput(chunk, 'stderr'));
    }
    const driver = new WebDriver(port, child);
    for (let i = 0; i < 100; i++) {
      try {
        const status = await driver.request('GET', '/status');
        if (status?.ready !== false) return driver;
      } catch {
        await sleep(100);
      }
    }
    await stopChild(child);
    throw new Error('WebKitWebDriver did not answer');
  }

  async request(method, route, body, timeoutMs = 60000) {
    const response = await fetch(this.base + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${route}: ${answer?.value?.error}: ${answer?.value?.message}`);
      error.webdriver = answer?.value;
      throw error;
    }
    return answer.value;
  }

  // Starts the program and waits until its page has set up the bridge: the
  // session may open before the page's scripts ran (on a slow machine, long
  // before).
  async newSession(program, args = ['--automation']) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } } },
    });
    this.session = value.sessionId;
    await this.request('POST', `/session/${this.session}/timeouts`, { script: 30000 });
    await this.waitFor('return !!window.__vlmBridge;');
    return value;
  }

  async endSession() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.request('DELETE', `/session/${id}`).catch(() => {});
  }

  // Runs `body` (the text of a function body) in the page; returns its value.
  exec(body, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script: body, args });
  }

  // As exec, with the completion callback as the last argument. A script
  // that may run longer than a minute needs the session's script time-out
  // raised and `timeoutMs` given to match.
  execAsync(body, args = [], timeoutMs = undefined) {
    return this.request('POST', `/session/${this.session}/execute/async`, { script: body, args }, timeoutMs);
  }

  url() {
    return this.request('GET', `/session/${this.session}/url`);
  }

  title() {
    return this.request('GET', `/session/${this.session}/title`);
  }

  navigate(url, timeoutMs) {
    return this.request('POST', `/session/${this.session}/url`, { url }, timeoutMs);
  }

  // Without compositing (the program's choice where GL draws in software)
  // WebKit takes the picture at the page's next paint, and a page with
  // nothing new to show never paints: until the picture comes, one pixel at
  // the top left corner turns 1 % dark and back, every 100 ms.
  async screenshot() {
    await this.exec(`if (!window.__vlmShotDot) {
        const dot = document.createElement('div');
        dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
        document.body.appendChild(dot);
        let on = false;
        const timer = setInterval(() => { on = !on; dot.style.background = on ? 'rgba(0,0,0,0.01)' : 'transparent'; }, 100);
        window.__vlmShotDot = { dot, timer };
      }
      return true;`);
    try {
      return await this.request('GET', `/session/${this.session}/screenshot`);
    } finally {
      await this.exec(`const shot = window.__vlmShotDot;
        if (shot) { clearInterval(shot.timer); shot.dot.remove(); delete window.__vlmShotDot; }
        return true;`).catch(() => {});
    }
  }

  // Keeps the window's picture as the PNG file `name` in `dir`.
  async saveScreenshot(dir, name) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, name), Buffer.from(await this.screenshot(), 'base64'));
  }

  // The page's own prompt, alert or confirm (WebKit's script dialogs): its
  // text once one is open (waits for it), and its answers.
  async alertText(timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await this.request('GET', `/session/${this.session}/alert/text`);
      } catch (error) {
        if (error.webdriver?.error !== 'no such alert' || Date.now() > until) throw error;
        await sleep(100);
      }
    }
  }

  // Types `text` into the open prompt.
  sendAlertText(text) {
    return this.request('POST', `/session/${this.session}/alert/text`, { text });
  }

  acceptAlert() {
    return this.request('POST', `/session/${this.session}/alert/accept`, {});
  }

  dismissAlert() {
    return this.request('POST', `/session/${this.session}/alert/dismiss`, {});
  }

  // The WebDriver id of the first element matching a CSS selector (an XPath
  // when it starts with "//").
  async element(selector) {
    const using = selector.startsWith('//') ? 'xpath' : 'css selector';
    const found = await this.request('POST', `/session/${this.session}/element`, { using, value: selector });
    return Object.values(found)[0];
  }

  // Types through WebDriver's keyboard into the element (special keys as
  // WebDriver code points, "\uE007" for Enter): the page sees a user's input.
  async typeInto(selector, text) {
    await this.request('POST', `/session/${this.session}/element/${await this.element(selector)}/value`, { text });
  }

  // A click through WebDriver's pointer.
  async click(selector) {
    await this.request('POST', `/session/${this.session}/element/${await this.element(selector)}/click`, {});
  }

  // Two quick clicks of the real pointer on the element's centre.
  async doubleClick(selector) {
    const origin = { [ELEMENT_KEY]: await this.element(selector) };
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.request('POST', `/session/${this.session}/actions`, {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin, x: 0, y: 0 }, ...click, ...click],
      }],
    });
    await this.request('DELETE', `/session/${this.session}/actions`);
  }

  // The element's DOM property `name` (an input's "value").
  async property(selector, name) {
    return this.request('GET', `/session/${this.session}/element/${await this.element(selector)}/property/${name}`);
  }

  // Waits until exec(body) answers something truthy; returns it.
  async waitFor(body, timeoutMs = 20000, args = []) {
    const until = Date.now() + timeoutMs;
    let last;
    while (Date.now() < until) {
      last = await this.exec(body, args);
      if (last) return last;
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${body} (last: ${JSON.stringify(last)})`);
  }

  async stop() {
    await this.endSession();
    await stopChild(this.child);
  }
}

// The centre of `word` in the shown terminal's row that reads `row`, in the
// window's coordinates (the web view fills the window), for a real pointer.
export function terminalWordCentre(driver, row, word) {
  return driver.exec(`
    const [row, word] = arguments;
    const pane = document.querySelector('.tab-pane:not([hidden])');
    const line = [...pane.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd() === row);
    const box = line.getBoundingClientRect();
    const cell = box.width / window.__vlmTerminals.of(pane.querySelector('.term-box')).cols;
    return { x: Math.round(box.left + (row.indexOf(word) + word.length / 2) * cell), y: Math.round(box.top + box.height / 2) };`, [row, word]);
}

// A page operation through the page's own bridge: resolves { ok, value } or
// { ok: false, error } (the page's rejection text).
export const callInPage = `
  const [kind, name, args, done] = arguments;
  const bridge = window.__vlmBridge;
  const call = kind === 'cmd' ? bridge.invoke(name, args) : bridge.operate(name, args);
  call.then((value) => done({ ok: true, value }), (error) => done({ ok: false, error, type: typeof error }));
`;

// For the benchmarks' page scripts, as `(${startLagProbe})()`: a 10 ms timer
// on the page's main thread noting its longest lag, the longest time the
// thread was blocked. `lagMs()` reads it, `reset()` starts it again from now,
// `stop()` ends the timer.
export function startLagProbe() {
  let lagMax = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    lagMax = Math.max(lagMax, now - last - 10);
    last = now;
  }, 10);
  return {
    lagMs: () => lagMax,
    reset: () => {
      lagMax = 0;
      last = performance.now();
    },
    stop: () => clearInterval(timer),
  };
}
