// The SFTP panel in the real page (headless Chromium, stand-in host): what it
// shows, browsing, the actions through the page's prompt and the native
// dialogs, their log lines, and a listing of 20,000 entries.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { logLines, pageTestsWithShortWaits } from '../testing/pageChecks';
import type { FakeHost } from '../testing/pageHarness';

const openPage = pageTestsWithShortWaits();

const HOST = {
  id: 'h1', label: 'box', hostname: '127.0.0.1', port: 22, username: 'me', group: null, tags: [], color: null,
  authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true,
};
const VAULT = { hosts: [HOST], groups: [], identities: [], forwards: [], snippets: [] };

function entry(directory: string, name: string, kind: 'dir' | 'file' | 'link', size: number, permissions: number | null) {
  return {
    name, path: `${directory === '/' ? '' : directory}/${name}`, isDir: kind === 'dir', isSymlink: kind === 'link', size, permissions,
    modified: null, owner: null, group: null,
  };
}
const LISTINGS: Record<string, unknown[]> = {
  '/home/me': [
    entry('/home/me', 'src', 'dir', 4096, 0o40755),
    entry('/home/me', 'tmp', 'dir', 4096, 0o41777),
    entry('/home/me', 'latest', 'link', 7, 0o120777),
    entry('/home/me', 'notes.txt', 'file', 1280, 0o100644),
    entry('/home/me', 'odd', 'file', 1023, null),
  ],
  '/home/me/src': [entry('/home/me/src', 'main.c', 'file', 1_048_575, 0o100600)],
  '/home': [entry('/home', 'me', 'dir', 4096, 0o40700)],
  '/': [entry('/', 'home', 'dir', 4096, 0o40755)],
};

// A remote tab with the SFTP panel shown, over the listings above.
async function openPanel(setUp: (host: FakeHost) => void = () => {}) {
  const opened = await openPage((host) => {
    host.answers.get_vault = () => VAULT;
    host.answers.ssh_connect = () => 'conn-1';
    host.answers.ssh_shell = () => 'chan-1';
    host.answers.sftp_canonicalize = ({ path }) => {
      if (path === '.') return '/home/me';
      if (path === '/bad') throw 'No such file';
      return path;
    };
    host.answers.sftp_list = ({ path }) => {
      const listing = LISTINGS[String(path)];
      if (!listing) throw `read_dir ${path}: No such file`;
      return listing;
    };
    setUp(host);
  });
  await opened.page.click('.host-card');
  await opened.host.waitFor('ssh_shell');
  await opened.page.click('.tab-pane:not([hidden]) .term-toolbar button:has-text("SFTP")');
  await shows(opened.page, '/home/me');
  return opened;
}

const panel = '.tab-pane:not([hidden]) .sftp-panel';

// Waits until the panel lists `directory`, with the path field showing it.
async function shows(page: Page, directory: string, timeout?: number) {
  await page.waitForFunction(
    ([panel, directory]) => {
      const field = document.querySelector(`${panel} .sftp-path`) as HTMLInputElement | null;
      return field?.value === directory && !document.querySelector(`${panel} .dim`)?.textContent?.includes('…');
    },
    [panel, directory],
    { timeout },
  );
}

const rowTexts = (page: Page) =>
  page.$$eval(`${panel} .sftp-row`, (rows) =>
    rows.map((row) => [
      row.className,
      row.getAttribute('title'),
      row.querySelector('.f-name')!.textContent,
      row.querySelector('.f-name span')!.className,
      row.querySelector('.f-size')!.textContent,
      row.querySelector('.f-perms')!.textContent,
      [...row.querySelectorAll('.f-acts button')].map((b) => `${b.textContent}:${b.getAttribute('title')}`).join(' '),
    ]),
  );

const listCalls = (host: FakeHost) => host.commands('sftp_list').map((r) => r.args.path);

describe('SFTP panel', () => {
  it('shows the start directory by its absolute path; browses by double-click, up, Enter and refresh', async () => {
    const { page, host, close } = await openPanel();
    try {
      expect(host.commands('sftp_canonicalize')[0].args).toEqual({ connId: 'conn-1', path: '.' });
      expect(await page.$$eval(`${panel} .sftp-toolbar button`, (bs) => bs.map((b) => `${b.textContent}:${b.getAttribute('title')}`))).toEqual([
        '⬆:Subir nivel', '⟳:Actualizar', '⇪:Subir archivo…', '🗀+:Nueva carpeta…',
      ]);
      expect(await page.textContent(`${panel} .dim`)).toBe('5');
      expect(await page.$$eval(`${panel} .sftp-head span`, (s) => s.map((x) => x.textContent))).toEqual(['Nombre', 'Tamaño', 'Permisos', '']);
      const acts = '⇩:Descargar ✎:Renombrar… ×:Eliminar';
      expect(await rowTexts(page)).toEqual([
        ['sftp-row dir', '/home/me/src', '🗀src', 'ic-dir', '', '0755', '✎:Renombrar… ×:Eliminar'],
        ['sftp-row dir', '/home/me/tmp', '🗀tmp', 'ic-dir', '', '1777', '✎:Renombrar… ×:Eliminar'],
        ['sftp-row', '/home/me/latest', '↗latest', 'ic-link', '7', '0777', acts],
        ['sftp-row', '/home/me/notes.txt', '🗎notes.txt', 'ic-file', '1.3K', '0644', acts],
        ['sftp-row', '/home/me/odd', '🗎odd', 'ic-file', '1023', '', acts],
      ]);

      // A link and a file open nothing; a directory is listed.
      await page.dblclick(`${panel} .sftp-row[title="/home/me/latest"]`);
      await page.dblclick(`${panel} .sftp-row[title="/home/me/notes.txt"]`);
      await page.dblclick(`${panel} .sftp-row[title="/home/me/src"]`);
      await shows(page, '/home/me/src');
      expect(await rowTexts(page)).toEqual([['sftp-row', '/home/me/src/main.c', '🗎main.c', 'ic-file', '1024.0K', '0600', acts]]);
      await page.click(`${panel} button[title="Subir nivel"]`);
      await shows(page, '/home/me');
      await page.click(`${panel} button[title="Subir nivel"]`);
      await shows(page, '/home');
      await page.fill(`${panel} .sftp-path`, '');
      await page.press(`${panel} .sftp-path`, 'Enter');
      await shows(page, '/');
      await page.click(`${panel} button[title="Actualizar"]`);
      await host.waitFor('sftp_list', 6);
      expect(listCalls(host)).toEqual(['/home/me', '/home/me/src', '/home/me', '/home', '/', '/']);

      // A path that cannot be canonicalized is listed as typed; its failure
      // shows in the error box and the typed text stays.
      await page.fill(`${panel} .sftp-path`, '/bad');
      await page.press(`${panel} .sftp-path`, 'Enter');
      await page.locator(`${panel} .error-box`).waitFor();
      expect(await page.textContent(`${panel} .error-box`)).toBe('read_dir /bad: No such file');
      expect(await page.inputValue(`${panel} .sftp-path`)).toBe('/bad');
      expect(await rowTexts(page)).toHaveLength(1);
      await page.press(`${panel} .sftp-path`, 'Escape');

      // Hidden, the panel is gone with its state; shown again, it starts anew.
      const starts = () => host.commands('sftp_canonicalize').filter((r) => r.args.path === '.').length;
      const startsBefore = starts();
      await page.click('.tab-pane:not([hidden]) .term-toolbar button:has-text("SFTP")');
      expect(await page.locator(panel).count()).toBe(0);
      await page.click('.tab-pane:not([hidden]) .term-toolbar button:has-text("SFTP")');
      await shows(page, '/home/me');
      expect(starts()).toBeGreaterThan(startsBefore);
      expect(await page.locator(`${panel} .error-box`).count()).toBe(0);
    } finally {
      await close();
    }
  }, 30_000);

  it('actions: the prompt, the native question and dialogs, then the log lines', async () => {
    const answers: Record<string, unknown> = { confirm: false, save: '/tmp/dl/notes.txt', open: '/tmp/up/report.pdf' };
    const { page, host, close } = await openPanel((h) => {
      h.answers['dialog.message'] = () => answers.confirm;
      h.answers['dialog.save'] = () => answers.save;
      h.answers['dialog.open'] = () => answers.open;
      h.answers.sftp_download = () => 1280;
      h.answers.sftp_upload = () => {
        throw 'open /tmp/up/report.pdf: Permission denied';
      };
    });
    try {

      // New folder through the page's prompt.
      page.once('dialog', (dialog) => {
        expect([dialog.type(), dialog.message(), dialog.defaultValue()]).toEqual(['prompt', 'Nueva carpeta…', '']);
        void dialog.accept('  logs ');
      });
      await page.click(`${panel} button[title="Nueva carpeta…"]`);
      const [mkdir] = await host.waitFor('sftp_mkdir');
      expect(mkdir.args).toEqual({ connId: 'conn-1', path: '/home/me/logs' });
      await host.waitFor('sftp_list', 2);

      // Rename, its prompt starting with the name.
      page.once('dialog', (dialog) => {
        expect([dialog.message(), dialog.defaultValue()]).toEqual(['Renombrar…', 'notes.txt']);
        void dialog.accept('todo.txt');
      });
      await page.hover(`${panel} .sftp-row[title="/home/me/notes.txt"]`);
      await page.click(`${panel} .sftp-row[title="/home/me/notes.txt"] button[title="Renombrar…"]`);
      const [rename] = await host.waitFor('sftp_rename');
      expect(rename.args).toEqual({ connId: 'conn-1', from: '/home/me/notes.txt', to: '/home/me/todo.txt' });
      await host.waitFor('sftp_list', 3);

      // Delete: Cancel calls nothing, OK removes the whole tree.
      await page.hover(`${panel} .sftp-row[title="/home/me/src"]`);
      await page.click(`${panel} .sftp-row[title="/home/me/src"] button[title="Eliminar"]`);
      const [question] = await host.waitFor('dialog.message');
      expect(question.args).toEqual({ message: '¿Eliminar /home/me/src?', buttons: 'ok_cancel' });
      answers.confirm = true;
      await page.click(`${panel} .sftp-row[title="/home/me/src"] button[title="Eliminar"]`);
      const [remove] = await host.waitFor('sftp_remove');
      expect(remove.args).toEqual({ connId: 'conn-1', path: '/home/me/src', isDir: true });
      expect(host.commands('sftp_remove')).toHaveLength(1);
      await host.waitFor('sftp_list', 4);

      // Download: the save dialog starts with the name; no reload.
      await page.hover(`${panel} .sftp-row[title="/home/me/notes.txt"]`);
      await page.click(`${panel} .sftp-row[title="/home/me/notes.txt"] button[title="Descargar"]`);
      const [download] = await host.waitFor('sftp_download');
      expect(host.commands('dialog.save')[0].args).toEqual({ defaultPath: 'notes.txt' });
      expect(download.args).toEqual({ connId: 'conn-1', remote: '/home/me/notes.txt', local: '/tmp/dl/notes.txt' });

      // Upload: one file; its failure is one error line, no reload.
      await page.click(`${panel} button[title="Subir archivo…"]`);
      const [upload] = await host.waitFor('sftp_upload');
      expect(host.commands('dialog.open')[0].args).toEqual({ multiple: false, directory: false });
      expect(upload.args).toEqual({ connId: 'conn-1', local: '/tmp/up/report.pdf', remote: '/home/me/report.pdf' });
      await expect.poll(async () => (await logLines(page)).slice(-2)).toEqual([
        'info: Descargado /tmp/dl/notes.txt (1280 bytes)',
        'error: SFTP: open /tmp/up/report.pdf: Permission denied',
      ]);
      expect(host.commands('sftp_list')).toHaveLength(4);
    } finally {
      await close();
    }
  }, 30_000);

  it('a directory of 20,000 entries: the count, and only the rows in view drawn as it scrolls', async () => {
    const many = Array.from({ length: 20_000 }, (_, i) => entry('/big', `file-${String(i).padStart(5, '0')}`, 'file', i, 0o100644));
    const { page, close } = await openPanel((h) => {
      const list = h.answers.sftp_list;
      h.answers.sftp_list = (args) => (args.path === '/big' ? many : list(args));
    });
    try {
      await page.fill(`${panel} .sftp-path`, '/big');
      // 4 MB through the stand-in host: a busy machine needs longer waits.
      await page.press(`${panel} .sftp-path`, 'Enter', { timeout: 20_000 });
      await shows(page, '/big', 20_000);
      expect(await page.textContent(`${panel} .dim`)).toBe('20000');
      const drawn = await page.$$eval(`${panel} .sftp-row`, (rows) => rows.map((r) => r.getAttribute('title')));
      expect(drawn.length).toBeLessThan(100);
      expect(drawn[0]).toBe('/big/file-00000');
      const list = await page.$eval(`${panel} .sftp-list`, (l) => ({ scrollHeight: l.scrollHeight, clientHeight: l.clientHeight }));
      expect(list.scrollHeight).toBeGreaterThan(20_000 * 20);

      // Scrolled to the end, the last rows are drawn and in view.
      await page.$eval(`${panel} .sftp-list`, (l) => (l.scrollTop = l.scrollHeight));
      await page.waitForFunction((panel) => {
        const list = document.querySelector(`${panel} .sftp-list`)!;
        const last = list.querySelector('.sftp-row[title="/big/file-19999"]');
        if (!last) return false;
        const rect = last.getBoundingClientRect();
        const view = list.getBoundingClientRect();
        return rect.bottom <= view.bottom + 1 && rect.top >= view.top;
      }, panel);
      expect(await page.locator(`${panel} .sftp-row`).count()).toBeLessThan(100);

      // Another directory is shown from its top.
      await page.click(`${panel} button[title="Subir nivel"]`);
      await shows(page, '/');
      expect(await page.$eval(`${panel} .sftp-list`, (l) => l.scrollTop)).toBe(0);
    } finally {
      await close();
    }
  }, 60_000);
});
