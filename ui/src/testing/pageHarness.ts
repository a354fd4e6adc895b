/// <reference types="node" />
// Page-level tests in headless Chromium: the real page, built by Vite, shown
// with a stand-in host in place of the window's bridge.
//
// pageTests() sets a test file up: Chromium and the page built once for all
// of the file's tests, both gone after them; it answers the file's openPage.
// buildPage() builds the page once per test file into a temporary directory.
// openPage() serves it from there (every request is answered from the
// directory or refused: nothing leaves the browser) and puts a FakeHost
// behind window.__vlmHost before the page's own script runs. The FakeHost
// records every request, answers commands and operations from `answers`
// (default: null; the SFTP commands as an empty directory), and pushes
// events to the page.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll } from 'vitest';

export const UI_DIR = path.resolve(import.meta.dirname, '../..');
const ORIGIN = 'http://127.0.0.1';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

export interface BuiltPage {
  dir: string;
  remove(): void;
}

export async function buildPage(): Promise<BuiltPage> {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vlm-page-'));
  await build({
    root: UI_DIR,
    configFile: path.join(UI_DIR, 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir: dir, emptyOutDir: true },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export interface HostRequest {
  cmd?: string;
  op?: string;
  args: Record<string, unknown>;
}

// An answer: a value, or a thrown text that the page sees as the rejection.
export type Answer = (args: Record<string, unknown>) => unknown;

export class FakeHost {
  readonly requests: HostRequest[] = [];
  // The SFTP panel's commands answer as an empty home directory would.
  answers: Record<string, Answer> = {
    sftp_canonicalize: ({ path }) => (path === '.' ? '/home/me' : path),
    sftp_list: () => [],
    sftp_download: () => 0,
    sftp_upload: () => 0,
  };

  constructor(readonly page: Page) {}

  commands(name?: string): HostRequest[] {
    return this.requests.filter((r) => (name ? r.cmd === name || r.op === name : true));
  }

  // Pushes one batch of events, as the window does.
  push(...events: Array<[string, unknown]>): Promise<void> {
    return this.page.evaluate((batch) => (window as unknown as { __fakeDeliver: (b: unknown) => void }).__fakeDeliver(batch), events);
  }

  async waitFor(name: string, count = 1, timeoutMs = 5000): Promise<HostRequest[]> {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const found = this.commands(name);
      if (found.length >= count) return found;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`no ${count} × ${name} within ${timeoutMs} ms; seen: ${this.requests.map((r) => r.cmd ?? r.op).join(', ')}`);
  }

  handle(message: string): string {
    const request = JSON.parse(message) as HostRequest;
    request.args ??= {};
    this.requests.push(request);
    const answer = this.answers[(request.cmd ?? request.op)!];
    try {
      return JSON.stringify({ ok: true, value: answer ? (answer(request.args) ?? null) : null });
    } catch (reason) {
      return JSON.stringify({ ok: false, error: String(reason) });
    }
  }
}

const FAKE_BRIDGE = `(() => {
  let receiver = null;
  const waiting = [];
  window.__fakeDeliver = (batch) => { if (receiver) receiver(batch); else waiting.push(batch); };
  window.__vlmHost = {
    post: (message) => window.__fakeHostPost(message),
    setReceiver: (fn) => { receiver = fn; while (waiting.length) fn(waiting.shift()); },
  };
})();`;

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// A new page of the built interface; `setUp` gives the FakeHost its answers
// before the page's script runs.
export async function openPage(browser: Browser, built: BuiltPage, setUp: (host: FakeHost) => void = () => {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const file = path.join(built.dir, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(built.dir)) return route.abort();
    try {
      return route.fulfill({ body: readFileSync(file), contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  });
  const page = await context.newPage();
  const host = new FakeHost(page);
  setUp(host);
  await page.exposeFunction('__fakeHostPost', (message: string) => host.handle(message));
  await page.addInitScript(FAKE_BRIDGE);
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForSelector('.app .tab-bar');
  return { context, page, host, close: () => context.close() };
}

// Registers the file's set-up and clean-up (see the top); the answer opens
// the page as openPage does.
export function pageTests() {
  let browser: Browser | undefined;
  let built: BuiltPage | undefined;
  beforeAll(async () => {
    [browser, built] = await Promise.all([launchChromium(), buildPage()]);
  }, 120_000);
  afterAll(async () => {
    await browser?.close();
    built?.remove();
  });
  return (setUp?: (host: FakeHost) => void) => openPage(browser!, built!, setUp);
}
