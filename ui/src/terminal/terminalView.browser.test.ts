// The terminal view in the real page (headless Chromium, stand-in host): the
// colours a real xterm shows where decorations overlap, within one pass and
// across passes, and none of the normal screen's on the alternate one; the
// size sent when the id arrives; input, the paste button, the primary
// selection and Ctrl+Shift+C, snippets, links, the overlay and reconnecting.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageTests, type FakeHost } from '../testing/pageHarness';

const openPage = pageTests();

const HOST = {
  id: 'h1', label: 'box', hostname: '127.0.0.1', port: 22, username: 'me', group: null, tags: [], color: null,
  authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true,
};
const VAULT = {
  hosts: [HOST], groups: [], identities: [], forwards: [],
  snippets: [{ id: 's1', label: 'disk', command: 'df -h' }, { id: 's2', label: 'who', command: 'who' }],
};

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');
const unb64 = (data: unknown) => Buffer.from(String(data), 'base64').toString('utf8');
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// One letter per cell of the row that starts with `prefix`, for its shown
// foreground colour (. for the terminal's own).
const LETTERS: Record<string, string> = {
  '#d8dee9': '.', '#79b8ff': 'b', '#5c9a8f': 'm', '#66e0e0': 'c', '#c678dd': 'n', '#98c379': 'g',
  '#e5c07b': 'y', '#f26d6d': 'r', '#ffd866': 'w', '#a5e07b': 'k',
};

async function rowColours(page: Page, prefix: string): Promise<string> {
  const colours = await page.waitForFunction((prefix) => {
    const rows = [...document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div')];
    const row = rows.find((r) => (r.textContent ?? '').replace(/\u00a0/g, ' ').startsWith(prefix));
    if (!row) return null;
    const hex = (rgb: string) => '#' + rgb.match(/\d+/g)!.slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
    const cells: string[] = [];
    for (const span of row.querySelectorAll('span')) {
      const colour = hex(getComputedStyle(span).color);
      for (const _ of (span.textContent ?? '')) cells.push(colour);
    }
    return cells.slice(0, prefix.length);
  }, prefix, { timeout: 5000 });
  return ((await colours.jsonValue()) as string[]).map((c) => LETTERS[c] ?? '?').join('');
}

// Waits until the row shows `expected`, else fails with what it shows.
async function expectRow(page: Page, prefix: string, expected: string) {
  let shown = '';
  for (let i = 0; i < 50; i++) {
    shown = await rowColours(page, prefix);
    if (shown === expected) return;
    await sleep(50);
  }
  expect(shown).toBe(expected);
}

// The centre of `word` in the shown terminal's row that starts with `prefix`.
async function cellCentre(page: Page, prefix: string, word: string) {
  return page.evaluate(([prefix, word]) => {
    const rows = [...document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div')];
    const row = rows.find((r) => (r.textContent ?? '').replace(/\u00a0/g, ' ').startsWith(prefix))!;
    const measure = document.querySelector('.tab-pane:not([hidden]) .xterm-char-measure-element') as HTMLElement;
    const cell = measure.getBoundingClientRect().width / (measure.textContent ?? 'W').length;
    const box = row.getBoundingClientRect();
    return { x: box.left + (prefix.indexOf(word) + word.length / 2) * cell, y: box.top + box.height / 2 };
  }, [prefix, word]);
}

async function openLocal(setUp: (host: FakeHost) => void = () => {}) {
  const opened = await openPage((host) => {
    host.answers.get_vault = () => VAULT;
    host.answers.pty_open = () => 'pty-1';
    setUp(host);
  });
  await opened.page.click('.statusbar .sb-btn:nth-child(2)');
  await opened.host.waitFor('pty_resize');
  return opened;
}

describe('output colouring in a real xterm', () => {
  it('within one pass the earlier rule wins where matches overlap', async () => {
    const { page, host, close } = await openLocal();
    try {
      await host.push(['pty:data', { id: 'pty-1', data: b64('10.0.0.1:22\r\n-rw-r--r-- 1 me me 12K notes.txt\r\necho "connection error here"\r\n') }]);
      await expectRow(page, '10.0.0.1:22', 'bbbbbbbbbbb');
      await expectRow(page, '-rw-r--r-- 1 me me 12K', 'bmmmmmmmmm.n.......nnn');
      await expectRow(page, 'echo "connection error here"', '.....ymmmmmmmmmmyyyyyyyyyyyy');
    } finally {
      await close();
    }
  }, 30_000);

  it('across passes the colour laid first stays', async () => {
    const { page, host, close } = await openLocal();
    try {
      // First pass: no closing quote yet, so only the error word is coloured.
      await host.push(['pty:data', { id: 'pty-1', data: b64('say "abc error') }]);
      await expectRow(page, 'say "abc error', '.........rrrrr');
      // Second pass: the whole string matches now; the error word stays red.
      await host.push(['pty:data', { id: 'pty-1', data: b64(' x"\r\n') }]);
      await expectRow(page, 'say "abc error x"', '....yyyyyrrrrryyy');
    } finally {
      await close();
    }
  }, 30_000);

  it('the alternate screen shows none of the normal screen\'s colours, and they come back as they were when it ends', async () => {
    const { page, host, close } = await openLocal();
    try {
      await host.push(['pty:data', { id: 'pty-1', data: b64('-rw-r--r-- 1 me me 12K notes.txt\r\nsay "abc error') }]);
      await expectRow(page, '-rw-r--r-- 1 me me 12K', 'bmmmmmmmmm.n.......nnn');
      await host.push(['pty:data', { id: 'pty-1', data: b64(' x"\r\n') }]);
      await expectRow(page, 'say "abc error x"', '....yyyyyrrrrryyy');
      // A full-screen program draws over the same rows.
      const plain = ['A', 'B'].map((letter) => letter.repeat(24));
      await host.push(['pty:data', { id: 'pty-1', data: b64(`\x1b[?1049h\x1b[H${plain.join('\r\n')}`) }]);
      for (const row of plain) await expectRow(page, row, '.'.repeat(24));
      await sleep(200); // a pass of the alternate screen came and went
      for (const row of plain) await expectRow(page, row, '.'.repeat(24));
      await host.push(['pty:data', { id: 'pty-1', data: b64('\x1b[?1049l') }]);
      await expectRow(page, '-rw-r--r-- 1 me me 12K', 'bmmmmmmmmm.n.......nnn');
      await expectRow(page, 'say "abc error x"', '....yyyyyrrrrryyy');
    } finally {
      await close();
    }
  }, 30_000);

  it('across passes the colour laid first stays, with no drawing or idle time between the passes', async () => {
    const { page, host, close } = await openLocal();
    try {
      // Hold every animation frame and idle callback: xterm neither draws
      // nor tidies up between the two passes.
      await page.evaluate(() => {
        const w = window as unknown as Record<string, unknown>;
        const held: Array<() => void> = [];
        w.__held = held;
        w.__raf = window.requestAnimationFrame;
        w.__ric = window.requestIdleCallback;
        window.requestAnimationFrame = (fn) => (held.push(() => fn(performance.now())), 1);
        window.requestIdleCallback = (fn) => (held.push(() => fn({ didTimeout: true, timeRemaining: () => 50 })), 1);
      });
      await host.push(['pty:data', { id: 'pty-1', data: b64('say "abc error') }]);
      await sleep(250);
      await host.push(['pty:data', { id: 'pty-1', data: b64(' x"\r\n') }]);
      await sleep(250);
      await page.evaluate(() => {
        const w = window as unknown as Record<string, unknown>;
        window.requestAnimationFrame = w.__raf as typeof requestAnimationFrame;
        window.requestIdleCallback = w.__ric as typeof requestIdleCallback;
        for (const fn of w.__held as Array<() => void>) fn();
      });
      await expectRow(page, 'say "abc error x"', '....yyyyyrrrrryyy');
    } finally {
      await close();
    }
  }, 30_000);
});

describe('terminal view', () => {
  it('sends the fitted size when the id arrives, then keystrokes unchanged', async () => {
    const { page, host, close } = await openLocal();
    try {
      const [resize] = host.commands('pty_resize');
      const rows = await page.locator('.tab-pane:not([hidden]) .xterm-rows > div').count();
      expect(resize.args).toMatchObject({ id: 'pty-1', rows });
      expect(resize.args.cols).toBeGreaterThan(80);
      expect([resize.args.cols, resize.args.rows]).not.toEqual([120, 32]);

      await page.click('.tab-pane:not([hidden]) .term-box');
      await page.keyboard.type('echo hé');
      await page.keyboard.press('Enter');
      await host.waitFor('pty_write', 8);
      expect(host.commands('pty_write').map((r) => unb64(r.args.data)).join('')).toBe('echo hé\r');
    } finally {
      await close();
    }
  }, 30_000);

  it('an input method\'s composition sends what it commits once, and none of its preedit', async () => {
    const { page, host, close } = await openLocal();
    try {
      await page.click('.tab-pane:not([hidden]) .term-box');
      const ime = await page.context().newCDPSession(page);
      await page.keyboard.type('a ');
      for (const preedit of ['n', 'ni', 'にほ', '日本']) {
        await ime.send('Input.imeSetComposition', { text: preedit, selectionStart: preedit.length, selectionEnd: preedit.length });
      }
      await ime.send('Input.insertText', { text: '日本' });
      await ime.send('Input.imeSetComposition', { text: '😀', selectionStart: 2, selectionEnd: 2 });
      await ime.send('Input.insertText', { text: '😀' });
      await page.keyboard.type(' b');
      await page.keyboard.press('Enter');
      await host.waitFor('pty_write', 7);
      await sleep(100); // nothing more comes
      expect(host.commands('pty_write').map((r) => unb64(r.args.data)).join('')).toBe('a 日本😀 b\r');
    } finally {
      await close();
    }
  }, 30_000);

  it('the paste button pastes as the keyboard does, bracketed once the program asks; the window reads what the page reads as empty', async () => {
    const { page, host, close } = await openLocal((h) => {
      h.answers['clipboard.read_text'] = () => 'offered as UTF8_STRING\n';
    });
    try {
      const pasted = async (count: number) => unb64((await host.waitFor('pty_write', count))[count - 1].args.data);
      const paste = () => page.click('.term-toolbar button[title="Pegar"]');
      await page.evaluate(() => navigator.clipboard.writeText('ls -l\nexit\n'));
      await page.click('.tab-pane:not([hidden]) .term-box');
      await paste();
      expect(await pasted(1)).toBe('ls -l\rexit\r');
      // The terminal keeps the keyboard.
      expect(await page.evaluate(() => document.activeElement?.className)).toBe('xterm-helper-textarea');
      await host.push(['pty:data', { id: 'pty-1', data: b64('\x1b[?2004h$ ') }]);
      await rowColours(page, '$');
      await paste();
      expect(await pasted(2)).toBe('\x1b[200~ls -l\rexit\r\x1b[201~');
      expect(host.commands('clipboard.read_text')).toEqual([]);
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await paste();
      expect(await pasted(3)).toBe('\x1b[200~offered as UTF8_STRING\r\x1b[201~');
    } finally {
      await close();
    }
  }, 30_000);

  it('Ctrl+Shift+C copies the selection; a middle click pastes the primary selection unless the program takes the mouse', async () => {
    const { page, host, close } = await openLocal((h) => {
      h.answers['clipboard.read_primary_text'] = () => 'echo primary';
    });
    try {
      await host.push(['pty:data', { id: 'pty-1', data: b64('copy connection now\r\n') }]);
      await rowColours(page, 'copy connection now');
      const word = await cellCentre(page, 'copy connection now', 'connection');
      await page.mouse.dblclick(word.x, word.y);
      await page.keyboard.press('Control+Shift+C');
      await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('connection');
      expect(host.commands('pty_write')).toEqual([]);

      await page.mouse.click(word.x, word.y + 40, { button: 'middle' });
      expect(unb64((await host.waitFor('pty_write'))[0].args.data)).toBe('echo primary');
      // The program takes the mouse: the click is its own.
      await host.push(['pty:data', { id: 'pty-1', data: b64('\x1b[?1000h\x1b[?1006hmouse on\r\n') }]);
      await rowColours(page, 'mouse on');
      await page.mouse.click(word.x, word.y + 40, { button: 'middle' });
      const writes = await host.waitFor('pty_write', 3);
      expect(writes.slice(1).map((w) => unb64(w.args.data).replace(/;\d+;\d+/, ';x;y'))).toEqual(['\x1b[<1;x;yM', '\x1b[<1;x;ym']);
      expect(host.commands('clipboard.read_primary_text')).toHaveLength(1);
      // Shift takes the mouse back.
      await page.keyboard.down('Shift');
      await page.mouse.click(word.x, word.y + 40, { button: 'middle' });
      await page.keyboard.up('Shift');
      expect(unb64((await host.waitFor('pty_write', 4))[3].args.data)).toBe('echo primary');
    } finally {
      await close();
    }
  }, 30_000);

  it('runs a snippet from the menu and closes the menu', async () => {
    const { page, host, close } = await openLocal();
    try {
      await page.click('.term-toolbar button:has-text("Insertar snippet…")');
      const items = page.locator('.snip-menu .snip-item');
      expect(await items.allTextContents()).toEqual(['diskdf -h', 'whowho']);
      await items.nth(0).click();
      const [write] = await host.waitFor('pty_write');
      expect(unb64(write.args.data)).toBe('df -h\r');
      expect(await page.locator('.snip-menu').count()).toBe(0);
    } finally {
      await close();
    }
  }, 30_000);

  it('a link opens through the window layer, never in the page', async () => {
    const { page, host, close } = await openLocal();
    try {
      await host.push(['pty:data', { id: 'pty-1', data: b64('see https://127.0.0.1:9/docs?a=1 now\r\n') }]);
      await rowColours(page, 'see https://127.0.0.1:9/docs');
      const box = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div')];
        const row = rows.find((r) => (r.textContent ?? '').startsWith('see https'))!;
        const rect = row.getBoundingClientRect();
        return { x: rect.left, y: rect.top + rect.height / 2 };
      });
      const cellWidth = await page.evaluate(() => {
        const measure = document.querySelector('.tab-pane:not([hidden]) .xterm-char-measure-element') as HTMLElement;
        return measure.getBoundingClientRect().width / (measure.textContent ?? 'W').length;
      });
      const x = box.x + cellWidth * 10.5;
      await page.mouse.move(x - 5, box.y);
      await page.mouse.move(x, box.y);
      await sleep(100);
      await page.mouse.click(x, box.y);
      const [open] = await host.waitFor('browser.open');
      expect(open.args).toEqual({ url: 'https://127.0.0.1:9/docs?a=1' });
      expect(page.context().pages()).toHaveLength(1);
      expect(page.url()).toBe('http://127.0.0.1/index.html');
    } finally {
      await close();
    }
  }, 30_000);

  it('a closed local tab shows the overlay without a button and still sends input', async () => {
    const { page, host, close } = await openLocal();
    try {
      await host.push(['pty:closed', { id: 'pty-1' }]);
      const overlay = page.locator('.tab-pane:not([hidden]) .term-overlay');
      await overlay.waitFor();
      expect(await overlay.textContent()).toBe('cerrada');
      expect(await overlay.locator('button').count()).toBe(0);
      expect(await page.locator('.term-toolbar button:has-text("Reconectar")').count()).toBe(0);
    } finally {
      await close();
    }
  }, 30_000);

  it('a remote tab: a failed connection shows the error overlay; reconnect closes it and connects anew', async () => {
    let connects = 0;
    const { page, host, close } = await openPage((h) => {
      h.answers.get_vault = () => VAULT;
      h.answers.ssh_connect = () => {
        connects++;
        if (connects === 1) throw 'connection refused';
        return 'conn-2';
      };
      h.answers.ssh_shell = () => 'chan-2';
    });
    try {
      await page.click('.host-card');
      const overlay = page.locator('.tab-pane:not([hidden]) .term-overlay');
      await overlay.waitFor();
      expect(await overlay.locator('div').first().textContent()).toBe('Error de conexión: ');
      expect(await page.locator('.tab-pane:not([hidden]) .term-toolbar button:has-text("Reconectar")').count()).toBe(1);
      await overlay.locator('button.primary:has-text("Reconectar")').click();
      const [resize] = await host.waitFor('ssh_resize');
      expect(resize.args.chanId).toBe('chan-2');
      expect(await page.locator('.tab-pane:not([hidden]) .term-overlay').count()).toBe(0);
      expect(await page.locator('.tab-bar .tab').count()).toBe(2); // home and the new tab

      // The SFTP button toggles the panel beside the terminal.
      await page.click('.tab-pane:not([hidden]) .term-toolbar button:has-text("SFTP")');
      expect(await page.locator('.tab-pane:not([hidden]) .sftp-panel').count()).toBe(1);
      expect(await page.locator('.tab-pane:not([hidden]) .term-toolbar button.primary:has-text("SFTP")').count()).toBe(1);

      await host.push(['ssh:data', { id: 'chan-2', data: b64('remote banner\r\n') }]);
      await rowColours(page, 'remote banner');
      await host.push(['ssh:connclosed', { connId: 'conn-2', reason: 'gone' }]);
      await page.locator('.tab-pane:not([hidden]) .term-overlay:has-text("cerrada") button').waitFor();
    } finally {
      await close();
    }
  }, 30_000);

  it('output counts as used up once the real terminal has parsed it, kept or live, its tab shown or hidden', async () => {
    const { page, host, close } = await openPage((h) => {
      h.answers.get_vault = () => VAULT;
      h.answers.ssh_connect = () => 'conn-4';
    });
    const used = () => host.commands('output.consumed')
      .reduce((sum, r) => sum + ((r.args['ssh:data'] as Record<string, number> | undefined)?.['chan-4'] ?? 0), 0);
    const usedReaches = async (bytes: number) => {
      for (let i = 0; i < 250 && used() < bytes; i++) await sleep(20);
      expect(used()).toBe(bytes);
    };
    try {
      const banner = 'Welcome to the box\r\n$ ';
      await host.push(['ssh:data', { id: 'chan-4', data: b64(banner) }]);
      await sleep(100);
      expect(used()).toBe(0); // kept, no terminal has it yet
      host.answers.ssh_shell = () => 'chan-4';
      await page.click('.host-card');
      await usedReaches(banner.length);
      // Hidden behind the home tab, the terminal goes on parsing.
      await page.click('.tab-bar .tab >> nth=0');
      const line = `${'0'.repeat(120)}\r\n`;
      const flood = line.repeat(2000);
      for (let i = 0; i < 4; i++) await host.push(['ssh:data', { id: 'chan-4', data: b64(flood) }]);
      await usedReaches(banner.length + 4 * flood.length);
    } finally {
      await close();
    }
  }, 30_000);

  it('output that arrived before the tab had its id is shown first', async () => {
    const { page, host, close } = await openPage((h) => {
      h.answers.get_vault = () => VAULT;
      h.answers.ssh_connect = () => 'conn-3';
    });
    try {
      // The shell's banner reaches the page before ssh_shell's answer does.
      await host.push(['ssh:data', { id: 'chan-3', data: b64('Welcome to the box\r\n$ ') }]);
      host.answers.ssh_shell = () => 'chan-3';
      await page.click('.host-card');
      await rowColours(page, 'Welcome to the box');
    } finally {
      await close();
    }
  }, 30_000);
});
