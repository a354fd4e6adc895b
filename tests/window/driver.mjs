// Drives the real program under Xvfb through WebKitWebDriver, speaking the
// WebDriver HTTP protocol with fetch. Shared by the end-to-end test and the
// window benchmark. Everything listens on 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// WebDriver's name of an element reference.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// WebDriver's key codes, for WebDriver.typeInto.
export const KEYS = { ENTER: '\uE007' };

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

// A private HOME with its own XDG directories and no session bus, as every
// test uses.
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
  // No session bus (empty rather than absent, so that spreading the process's
  // environment first cannot bring one back): no desktop keyring.
  env.DBUS_SESSION_BUS_ADDRESS = '';
  // Web view processes may still write their caches for a moment after the
  // program ended: removal retries, and a leftover never fails a run.
  const remove = async () => {
    for (let attempt = 0; attempt < 30; attempt++) {
      try {
        rmSync(root, { recursive: true, force: true });
        return;
      } catch {
        await sleep(100);
      }
    }
    console.log(`note: could not remove ${root}`);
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

  static async start(env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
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

  // As exec, with the completion callback as the last argument.
  execAsync(body, args = []) {
    return this.request('POST', `/session/${this.session}/execute/async`, { script: body, args });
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

  screenshot() {
    return this.request('GET', `/session/${this.session}/screenshot`);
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

// A page operation through the page's own bridge: resolves { ok, value } or
// { ok: false, error } (the page's rejection text).
export const callInPage = `
  const [kind, name, args, done] = arguments;
  const bridge = window.__vlmBridge;
  const call = kind === 'cmd' ? bridge.invoke(name, args) : bridge.operate(name, args);
  call.then((value) => done({ ok: true, value }), (error) => done({ ok: false, error, type: typeof error }));
`;
