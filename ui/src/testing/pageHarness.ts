/// <reference types="node" />
// Page-level tests in headless Chromium: the real page, built by Vite, shown
// with a stand-in host in place of the window's bridge.
//
// pageTests() sets a test file up: Chromium and the built page for all of
// the file's tests, Chromium gone after them; it answers the file's openPage.
// buildPage() builds the page once for every test file of a run: the build is
// kept under the temporary directory, named by a digest of what goes into it,
// and test files started at the same time wait for the first one's build.
// openPage() serves it from there (every request is answered from the
// directory or refused: nothing leaves the browser) and puts a FakeHost
// behind window.__vlmHost before the page's own script runs. The FakeHost
// records every request, answers commands and operations from `answers`
// (default: null; an answer may be held back as a pending promise), and
// pushes events to the page.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync } from 'node:fs';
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
}

const BUILDS_DIR = path.join(os.tmpdir(), 'vlm-page-builds');
const BUILD_WAIT_MS = 300_000;

// A digest of everything the build reads: the page's sources (tests aside),
// its configuration, the locked packages and the build setting it takes.
function sourceDigest(): string {
  const hash = createHash('sha256');
  const add = (file: string) => hash.update(path.relative(UI_DIR, file)).update('\0').update(readFileSync(file));
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (!/\.test\.tsx?$/.test(entry.name)) add(file);
    }
  };
  walk(path.join(UI_DIR, 'src'));
  for (const name of ['index.html', 'vite.config.ts', 'package-lock.json', 'tsconfig.json']) add(path.join(UI_DIR, name));
  hash.update(process.env.VLM_SYNC_BASE ?? '');
  return hash.digest('hex').slice(0, 24);
}

// Builds of earlier sources (and what a killed build left) go after a day.
function pruneOldBuilds() {
  const old = Date.now() - 86_400_000;
  for (const name of readdirSync(BUILDS_DIR)) {
    const entry = path.join(BUILDS_DIR, name);
    if ((statSync(entry, { throwIfNoEntry: false })?.mtimeMs ?? old) < old) rmSync(entry, { recursive: true, force: true });
  }
}

export async function buildPage(): Promise<BuiltPage> {
  mkdirSync(BUILDS_DIR, { recursive: true });
  const dir = path.join(BUILDS_DIR, sourceDigest());
  const lock = `${dir}.lock`;
  const until = Date.now() + BUILD_WAIT_MS;
  while (!existsSync(dir)) {
    try {
      mkdirSync(lock);
    } catch {
      // Another test file is building it; a lock older than any build is
      // left by a run that was killed.
      const age = Date.now() - (statSync(lock, { throwIfNoEntry: false })?.mtimeMs ?? Date.now());
      if (age > BUILD_WAIT_MS) rmSync(lock, { recursive: true, force: true });
      if (Date.now() > until) throw new Error(`the page build in ${dir} did not finish`);
      await new Promise((resolve) => setTimeout(resolve, 200));
      continue;
    }
    try {
      pruneOldBuilds();
      const staging = mkdtempSync(`${dir}.tmp-`);
      // The shipped build: Vite takes the build's kind from NODE_ENV, which
      // vitest sets to "test" (React's development build, with StrictMode's
      // double effects, would be what the tests see).
      const testEnv = process.env.NODE_ENV;
      process.env.NODE_ENV = 'production';
      try {
        await build({
          root: UI_DIR,
          configFile: path.join(UI_DIR, 'vite.config.ts'),
          mode: 'production',
          logLevel: 'silent',
          build: { outDir: staging, emptyOutDir: true },
        });
      } finally {
        if (testEnv === undefined) delete process.env.NODE_ENV;
        else process.env.NODE_ENV = testEnv;
      }
      renameSync(staging, dir);
    } finally {
      rmSync(lock, { recursive: true, force: true });
    }
  }
  return { dir };
}

export interface HostRequest {
  cmd?: string;
  op?: string;
  args: Record<string, unknown>;
}

// An answer: a value (or a promise of one, to hold the answer back), or a
// thrown text that the page sees as the rejection.
export type Answer = (args: Record<string, unknown>) => unknown;

export class FakeHost {
  readonly requests: HostRequest[] = [];
  answers: Record<string, Answer> = {};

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

  async handle(message: string): Promise<string> {
    const request = JSON.parse(message) as HostRequest;
    request.args ??= {};
    this.requests.push(request);
    const answer = this.answers[(request.cmd ?? request.op)!];
    try {
      return JSON.stringify({ ok: true, value: answer ? ((await answer(request.args)) ?? null) : null });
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

export interface PageOptions {
  // Origins the page may reach besides its own (local stand-in services).
  passOrigins?: string[];
  // Local storage as the page finds it when its script starts.
  storage?: Record<string, string>;
}

// A new page of the built interface; `setUp` gives the FakeHost its answers
// before the page's script runs.
export async function openPage(
  browser: Browser,
  built: BuiltPage,
  setUp: (host: FakeHost) => void = () => {},
  options: PageOptions = {},
) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  // Our page is served from the route below, so Chromium takes it for a
  // public site and keeps it off loopback unless allowed.
  if (options.passOrigins?.length) await context.grantPermissions(['local-network-access'], { origin: ORIGIN });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (options.passOrigins?.includes(url.origin)) return route.continue();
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
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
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
  });
  return (setUp?: (host: FakeHost) => void, options?: PageOptions) => openPage(browser!, built!, setUp, options);
}
