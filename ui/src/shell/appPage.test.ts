// The page in headless Chromium with a stand-in host: the shell and the home
// view as the user drives them (menus, tabs, cards, questions, events).
import { createServer, type ViteDevServer } from 'vite';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from '../testing/pageHarness';

const uiRoot = decodeURIComponent(new URL('../..', import.meta.url).pathname);

// The stand-in host inside the page: answers commands from a small vault,
// records every request, and lets the test push events.
function standInHost(setup: { vault: unknown; storage: Record<string, string> }) {
  const w = window as unknown as Record<string, unknown> & { __vlmHost: unknown };
  for (const [key, value] of Object.entries(setup.storage)) localStorage.setItem(key, value);
  const vault = setup.vault as { hosts: Array<{ id: string }> };
  const requests: Array<{ cmd?: string; op?: string; args: Record<string, unknown> }> = [];
  w.__requests = requests;
  w.__confirmAnswer = false;
  // While set, connections wait: a test sees a tab in its connecting state
  // for as long as it needs, however slow the machine.
  w.__connectsHeld = false;
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_vault: () => vault,
    delete_host: (args) => {
      vault.hosts = vault.hosts.filter((host) => host.id !== args.id);
      return null;
    },
    ssh_connect: () =>
      new Promise((resolve) => {
        const answerOnceFree = () => (w.__connectsHeld ? setTimeout(answerOnceFree, 20) : resolve('conn-1'));
        answerOnceFree();
      }),
    ssh_shell: () => 'chan-1',
    'dialog.message': () => w.__confirmAnswer,
  };
  w.__vlmHost = {
    async post(message: string) {
      const request = JSON.parse(message);
      requests.push(request);
      const answer = answers[request.cmd ?? request.op];
      return JSON.stringify({ ok: true, value: answer ? await answer(request.args) : null });
    },
    setReceiver(receive: (batch: unknown) => void) {
      w.__push = receive;
    },
  };
}

function host(id: string, fields: Record<string, unknown> = {}) {
  return {
    id,
    label: id,
    hostname: `${id}.lan`,
    port: 22,
    username: 'root',
    group: null,
    tags: [],
    color: null,
    authKind: 'password',
    password: null,
    identityId: null,
    startupCommand: null,
    keepalive: true,
    ...fields,
  };
}

function vaultOf(hosts: unknown[], groups: unknown[] = []) {
  return { hosts, groups, identities: [], snippets: [], forwards: [] };
}

let server: ViteDevServer;
let browser: Browser;
let baseUrl: string;

beforeAll(async () => {
  server = await createServer({ root: uiRoot, logLevel: 'silent', server: { host: '127.0.0.1', port: 0, hmr: false } });
  await server.listen();
  const address = server.httpServer!.address() as { port: number };
  baseUrl = `http://127.0.0.1:${address.port}/`;
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(vault: unknown, storage: Record<string, string> = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  (page as unknown as { pageErrors: string[] }).pageErrors = errors;
  await page.addInitScript(standInHost, { vault, storage });
  await page.goto(baseUrl);
  await page.locator('.home-view').waitFor();
  return page;
}

const requests = (page: Page) =>
  page.evaluate(() => ((window as unknown as { __requests: Array<{ cmd?: string; op?: string }> }).__requests).map((r) => r.cmd ?? r.op));
const pageErrors = (page: Page) => (page as unknown as { pageErrors: string[] }).pageErrors;
const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();

describe('the home view', { timeout: 30_000 }, () => {
  it('welcomes an empty vault; hides the welcome once a host exists, even when filtered out', async () => {
    const page = await openPage(vaultOf([]));
    await page.locator('.welcome').waitFor();
    expect(await texts(page, '.welcome h2')).toEqual(['Brenvik Clone']);
    expect(await page.locator('.home-section').count()).toBe(0);
    await page.close();

    const withHost = await openPage(vaultOf([host('web')]));
    await withHost.locator('.host-card').waitFor();
    await withHost.fill('.hostlist-filter', 'nothing matches');
    await expect.poll(() => withHost.locator('.host-card').count()).toBe(0);
    expect(await withHost.locator('.welcome').count()).toBe(0);
    expect(await withHost.locator('.home-body').textContent()).toBe('');
    await withHost.close();
  });

  it('shows favourites, recents, the root and group sections; stars and folds', async () => {
    const page = await openPage(
      vaultOf(
        [
          host('a', { group: 'g1', tags: ['ubuntu'] }),
          host('b', { authKind: 'identity', color: '#ff0000' }),
          host('c', { group: 'gone' }),
          host('d', { group: 'g1' }),
        ],
        [
          { id: 'g1', label: 'Prod', parent: null },
          { id: 'g2', label: 'Empty', parent: null },
        ],
      ),
      { 'vault.favs': '["d","x"]', 'vault.recent': '["c","d","a"]', 'vault.useCount': '{"d":2}' },
    );
    await page.locator('.host-card').first().waitFor();
    expect(await texts(page, '.home-sec-head')).toEqual([
      '★ Favoritos (1)',
      '🕒 Últimos conectados (2)',
      'Hosts (2)',
      '▾🗀 Prod (2)',
    ]);
    const labelsBySection = async () =>
      page.locator('.home-section').evaluateAll((sections) =>
        sections.map((section) => [...section.querySelectorAll('.hc-label')].map((label) => label.textContent)),
      );
    expect(await labelsBySection()).toEqual([['d'], ['c', 'a'], ['b', 'c'], ['a', 'd']]);
    const cardB = page.locator('.home-section').nth(2).locator('.host-card').first();
    expect(await cardB.getAttribute('title')).toBe('Conectar — root@b.lan:22');
    expect(await cardB.locator('.hc-key').textContent()).toBe('🔑');
    expect(await cardB.locator('.hc-color').count()).toBe(1);

    // Star b: it joins the favourites, and the whole set is stored.
    await cardB.locator('.fav-star').click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('vault.favs'))).toBe('["d","x","b"]');
    expect((await labelsBySection())[0]).toEqual(['d', 'b']);
    expect(await requests(page)).not.toContain('ssh_connect'); // the star's click does not connect

    // Fold the group: its head and count stay.
    await page.locator('.home-sec-head', { hasText: 'Prod' }).click();
    expect(await texts(page, '.home-sec-head')).toContain('▸🗀 Prod (2)');
    expect((await labelsBySection()).at(-1)).toEqual([]);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('asks before deleting: Cancel keeps the host, OK deletes it', async () => {
    const page = await openPage(vaultOf([host('keep', { label: '' })]));
    const card = page.locator('.host-card');
    await card.click({ button: 'right' });
    await page.locator('.ctx-menu .menu-item', { hasText: 'Eliminar' }).click();
    await expect.poll(() => requests(page)).toContain('dialog.message');
    await page.waitForTimeout(100);
    expect(await requests(page)).not.toContain('delete_host');
    expect(await page.locator('.host-card').count()).toBe(1);
    const question = await page.evaluate(
      () => (window as unknown as { __requests: Array<{ op?: string; args: unknown }> }).__requests.find((r) => r.op === 'dialog.message')!.args,
    );
    expect(question).toEqual({ message: '¿Eliminar el host «keep.lan»?', buttons: 'ok_cancel' });

    await page.evaluate(() => ((window as unknown as { __confirmAnswer: boolean }).__confirmAnswer = true));
    await card.click({ button: 'right' });
    await page.locator('.ctx-menu .menu-item', { hasText: 'Eliminar' }).click();
    await expect.poll(() => page.locator('.host-card').count()).toBe(0);
    expect(await page.locator('.ctx-menu').count()).toBe(0);
    await page.close();
  });

  it('a right click on another card while a card menu is open only closes the menu', async () => {
    const page = await openPage(vaultOf([host('one'), host('two')]));
    const cards = page.locator('.host-card');
    await cards.first().click({ button: 'right' });
    expect(await page.locator('.ctx-menu').count()).toBe(1);
    const before = (await requests(page)).length;
    await cards.nth(1).click({ button: 'right', force: true });
    await page.waitForTimeout(100);
    expect(await page.locator('.ctx-menu, .ctx-overlay').count()).toBe(0);
    expect((await requests(page)).slice(before)).toEqual([]);
    // The next right click opens that card's menu, whose Duplicate copies it.
    await cards.nth(1).click({ button: 'right' });
    await page.locator('.ctx-menu .menu-item', { hasText: 'Duplicar' }).click();
    await expect.poll(() => requests(page)).toContain('save_host');
    const saved = await page.evaluate(
      () => (window as unknown as { __requests: Array<{ cmd?: string; args: { item?: { label: string } } }> }).__requests.find((r) => r.cmd === 'save_host')!.args.item!.label,
    );
    expect(saved).toBe('two (copy)');
    await page.close();
  });
});

describe('the application shell', { timeout: 30_000 }, () => {
  it('opens a tab per card click; closing a tab that is not shown does not show it', async () => {
    const page = await openPage(vaultOf([host('web', { label: 'web' })]), { 'ui.lang': 'en' });
    const holdConnects = (held: boolean) =>
      page.evaluate((value) => ((window as unknown as { __connectsHeld: boolean }).__connectsHeld = value), held);
    await holdConnects(true);
    const tabs = page.locator('.tab');
    await page.locator('.host-card').click();
    await expect.poll(() => tabs.count()).toBe(2);
    expect(await tabs.nth(1).getAttribute('class')).toBe('tab active'); // shown at once
    await tabs.first().click();
    await page.locator('.host-card').click(); // the same host again: one more tab
    await expect.poll(() => tabs.count()).toBe(3);
    expect(await tabs.nth(2).getAttribute('class')).toBe('tab active');
    expect(await tabs.nth(2).locator('.tab-status').getAttribute('class')).toBe('tab-status connecting');
    await holdConnects(false);
    await tabs.nth(2).locator('.tab-status.connected').waitFor();
    expect(await tabs.nth(0).locator('.tab-close, .tab-status').count()).toBe(0); // the home tab

    // Home shown; closing the first terminal tab leaves home shown.
    await tabs.first().click();
    await tabs.nth(1).locator('.tab-close').click();
    await expect.poll(() => tabs.count()).toBe(2);
    expect(await tabs.first().getAttribute('class')).toBe('tab active');
    const panes = await page.locator('.tab-pane').evaluateAll((list) => list.map((pane) => (pane as HTMLElement).hidden));
    expect(panes).toEqual([false, true]);
    expect(await requests(page)).toEqual(expect.arrayContaining(['ssh_close_chan', 'ssh_disconnect']));
    await page.close();
  });

  it('the main menu: a press on a tab keeps it open, a press elsewhere closes it, an entry fills the dialog slot', async () => {
    const page = await openPage(vaultOf([host('web')]));
    await page.locator('.host-card').click();
    await page.locator('.tab').nth(1).locator('.tab-status.connected').waitFor();

    await page.locator('.tab-menu-btn').click();
    expect(await texts(page, '.ctx-menu .menu-item')).toEqual([
      'Nuevo host…',
      'Importar desde Brenvik…',
      'Nueva terminal local',
      'vlm-id sync…',
      'Snippets…',
      'Redirecciones de puertos…',
      'Hosts conocidos…',
      'Configuración…',
      'Salir',
    ]);
    await page.locator('.tab').first().click();
    expect(await page.locator('.ctx-menu').count()).toBe(1);
    expect(await page.locator('.tab').first().getAttribute('class')).toBe('tab active');
    await page.locator('.home-body').click({ position: { x: 800, y: 300 } });
    expect(await page.locator('.ctx-menu').count()).toBe(0);

    await page.locator('.tab-menu-btn').click();
    await page.locator('.menu-item', { hasText: 'Configuración…' }).click();
    expect(await texts(page, '.modal-title')).toEqual(['Configuración']);
    expect(await page.locator('.ctx-menu').count()).toBe(0);
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    expect(await page.locator('.modal').count()).toBe(0);

    const account = page.locator('.acct-btn');
    expect(await account.getAttribute('title')).toBe('vlm-id');
    expect(await account.locator('.sync-dot').count()).toBe(0);
    expect(await texts(page, '.tab-bar .win-btn')).toEqual(['—', '□', '×']);
    expect(await page.locator('.tab-bar').getAttribute('data-vlm-drag-region')).toBe('');
    await page.close();
  });

  it('routes host events to tabs and the log; the log keeps its height while hidden', async () => {
    const page = await openPage(vaultOf([host('web')]), { 'panel.log': '150' });
    await page.locator('.host-card').click();
    await page.locator('.tab .tab-status.connected').waitFor();
    await page.evaluate(() =>
      (window as unknown as { __push: (batch: unknown) => void }).__push([
        ['ssh:closed', { id: 'chan-1' }],
        ['app:log', { text: '<b>not markup</b>', level: 'warn' }],
        ['ssh:connclosed', { connId: 'elsewhere', reason: 'keepalive failed' }],
      ]),
    );
    await page.locator('.tab .tab-status.closed').waitFor();

    await page.locator('.statusbar .sb-btn').first().click();
    expect(await page.locator('.statusbar .sb-btn').first().getAttribute('class')).toBe('sb-btn on');
    const lines = await page.locator('.log-line').evaluateAll((list) =>
      list.map((line) => `${line.className}|${line.querySelector('.log-text')!.textContent}`),
    );
    expect(lines).toEqual([
      'log-line log-info|Conectando a web.lan:22…',
      'log-line log-info|Conectado a web.lan:22',
      'log-line log-info|Sesión de terminal cerrada.',
      'log-line log-info|<b>not markup</b>',
      'log-line log-error|Conexión cerrada: keepalive failed',
    ]);
    expect(await page.locator('.log-panel').evaluate((panel) => (panel as HTMLElement).offsetHeight)).toBe(150);
    await page.locator('.statusbar .sb-btn').first().click();
    expect(await page.locator('.log-panel').count()).toBe(0);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });
});
