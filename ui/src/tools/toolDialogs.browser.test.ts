// The port-forward, known-hosts and settings dialogs in the real page
// (headless Chromium, stand-in host).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ActiveForward, ForwardRule, KnownHost } from '../bridge';
import { pageTests, type FakeHost } from '../testing/pageHarness';

const openShell = pageTests();
// A page whose waits fail within the test's time, naming what they waited for.
async function openPage(setUp?: (host: FakeHost) => void) {
  const opened = await openShell(setUp);
  opened.page.setDefaultTimeout(5000);
  return opened;
}

function hostRecord(id: string, label: string, hostname: string) {
  return {
    id, label, hostname, port: 22, username: 'root', group: null, tags: [], color: null, authKind: 'password',
    password: null, identityId: null, startupCommand: null, keepalive: true,
  };
}

function ruleRecord(fields: Partial<ForwardRule>): ForwardRule {
  return {
    id: 'r1', label: '', hostId: 'h1', kind: 'local', bindAddr: '127.0.0.1', bindPort: 8080, targetHost: 'localhost',
    targetPort: 80, autoStart: false, ...fields,
  };
}

// A stand-in host keeping a vault and the running forwards as the real one
// does: rules saved and deleted by id, forwards started and stopped.
function withVault(forwards: ForwardRule[]) {
  const vault = {
    hosts: [hostRecord('h1', 'web', 'web.lan'), hostRecord('h2', '', 'db.lan')],
    groups: [], identities: [], snippets: [], forwards,
  };
  const running: ActiveForward[] = [];
  let started = 0;
  const setUp = (host: FakeHost) => {
    host.answers.get_vault = () => vault;
    host.answers.save_forward = ({ item }) => {
      const rule = item as ForwardRule;
      const at = vault.forwards.findIndex((stored) => stored.id === rule.id);
      if (at < 0) vault.forwards.push(rule);
      else vault.forwards[at] = rule;
    };
    host.answers.delete_forward = ({ id }) => void (vault.forwards = vault.forwards.filter((rule) => rule.id !== id));
    host.answers.ssh_connect = () => 'conn-1';
    host.answers.ssh_shell = () => 'chan-1';
    host.answers.forward_start = ({ connId, rule }) => {
      const { id, kind, bindAddr, bindPort } = rule as ForwardRule;
      const forward = { id: `f${++started}`, ruleId: id, connId: connId as string, kind, bindAddr, bindPort: bindPort || 40000 };
      running.push(forward);
      return forward;
    };
    host.answers.forward_stop = ({ id }) => {
      const at = running.findIndex((forward) => forward.id === id);
      if (at >= 0) running.splice(at, 1);
      return at >= 0;
    };
    host.answers.forward_active = () => running;
  };
  return { vault, running, setUp };
}

const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();
const rowTexts = (page: Page) => texts(page, '.modal .lt-row');
const message = (page: Page) => page.locator('.modal .sm-msg').textContent();
const field = (page: Page, index: number) => page.locator('.modal input').nth(index);
const openForwards = (page: Page) => page.click('.statusbar .sb-btn:nth-child(5)');
const rowButton = (page: Page, text: string) => page.locator('.modal .lt-row', { hasText: text }).locator('.mini-btn');
// The log panel's lines (the panel is shown first, from under the dialog).
const logLines = async (page: Page) => {
  if ((await page.locator('.log-panel').count()) === 0) {
    await page.evaluate(() => document.querySelector<HTMLElement>('.statusbar .sb-btn')!.click());
  }
  return page.locator('.log-panel .log-line').evaluateAll((lines) =>
    lines.map((line) => `${line.classList.contains('log-error') ? 'error' : 'info'}: ${line.querySelector('.log-text')!.textContent}`));
};

// What the editor shows: label, host, kind, bind address and port, target
// host and port (when shown), the checkbox, the message line and Start.
const form = (page: Page) =>
  page.evaluate(() => {
    const box = document.querySelector('.modal')!;
    const selects = [...box.querySelectorAll('select')];
    const inputs = [...box.querySelectorAll<HTMLInputElement>('input:not([type=checkbox])')].map((input) => input.value);
    return {
      hosts: [...selects[0].options].map((option) => `${option.value}=${option.text}`),
      host: selects[0].value,
      kind: selects[1].value,
      inputs,
      autoStart: box.querySelector<HTMLInputElement>('input[type=checkbox]')!.checked,
      startDisabled: [...box.querySelectorAll('button')].find((button) => button.textContent === 'Iniciar')!.disabled,
    };
  });

describe('the port-forward dialog', { timeout: 30_000 }, () => {
  it('edits, saves and deletes rules; checks before saving; no connection means no start', async () => {
    const { vault, setUp } = withVault([
      ruleRecord({}),
      ruleRecord({ id: 'r2', label: 'socks', kind: 'dynamic', bindPort: 1080, targetHost: null, targetPort: null }),
    ]);
    const { page, host, close } = await openPage(setUp);
    try {
      await openForwards(page);
      expect(await texts(page, '.modal-title')).toEqual(['Redirecciones']);
      expect(await rowTexts(page)).toEqual(['local:8080▶', 'socks▶']);
      expect(await page.locator('.modal .lt-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('title')))).toEqual([
        '127.0.0.1:8080 → localhost:80',
        '127.0.0.1:1080 → :',
      ]);
      expect(await form(page)).toEqual({
        hosts: ['h1=web', 'h2=db.lan'], host: 'h1', kind: 'local', inputs: ['', '127.0.0.1', '8080', 'localhost', '80'],
        autoStart: false, startDisabled: true,
      });
      expect(await message(page)).toBe('');
      await host.waitFor('forward_active');

      // "▶" without a connection: the message line, nothing selected or sent.
      await rowButton(page, 'socks').click();
      expect(await message(page)).toBe('No hay conexiones abiertas.');
      expect(await page.locator('.modal .lt-row.on').count()).toBe(0);
      expect(host.commands('forward_start')).toEqual([]);

      // Dynamic hides the target but keeps it; saving starts a new rule.
      await page.selectOption('.modal select >> nth=1', 'dynamic');
      expect((await form(page)).inputs).toEqual(['', '127.0.0.1', '8080']);
      await page.click('.modal button.primary');
      const [saved] = await host.waitFor('save_forward');
      expect(saved.args.item).toMatchObject({ kind: 'dynamic', hostId: 'h1', bindPort: 8080, targetHost: 'localhost', targetPort: 80 });
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080▶', 'socks▶', 'dynamic:8080▶']);
      expect(await page.locator('.modal .lt-row').last().getAttribute('title')).toBe('127.0.0.1:8080 → localhost:80');
      expect((await form(page)).kind).toBe('local');
      expect(await message(page)).toBe('No hay conexiones abiertas.'); // kept

      // Save's check: an emptied target port shows 0 and "?".
      await field(page, 4).fill('');
      expect(await field(page, 4).inputValue()).toBe('0');
      await page.click('.modal button.primary');
      expect(await message(page)).toBe('?');
      await field(page, 2).fill('');
      await page.selectOption('.modal select >> nth=1', 'dynamic');
      await page.click('.modal button.primary');
      expect(host.commands('save_forward')).toHaveLength(1);

      // A row click edits a copy; Delete asks nothing.
      await page.locator('.modal .lt-row', { hasText: 'socks' }).click();
      expect(await page.locator('.modal .lt-row.on').textContent()).toBe('socks▶');
      expect((await form(page)).inputs).toEqual(['socks', '127.0.0.1', '1080']);
      await field(page, 0).fill('renamed');
      expect(await rowTexts(page)).toContain('socks▶');
      await page.click('.modal button.danger');
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080▶', 'dynamic:8080▶']);
      expect(host.commands('delete_forward').map((r) => r.args)).toEqual([{ id: 'r2' }]);
      expect(host.commands('dialog.message')).toEqual([]);
      expect((await form(page)).inputs).toEqual(['', '127.0.0.1', '8080', 'localhost', '80']);

      // Failures: Save's in the message line, Delete's in the log.
      host.answers.save_forward = () => {
        throw 'write vault.json: No space left on device';
      };
      host.answers.delete_forward = () => {
        throw 'write vault.json: Read-only file system';
      };
      await field(page, 0).fill('kept');
      await page.click('.modal button.primary');
      await expect.poll(() => message(page)).toBe('write vault.json: No space left on device');
      await page.click('.modal button.danger');
      await expect.poll(() => logLines(page)).toContain('error: write vault.json: Read-only file system');
      expect(await field(page, 0).inputValue()).toBe('kept');
      expect(vault.forwards).toHaveLength(2);

      // A drag from inside the box that ends on the overlay closes nothing;
      // a press on the overlay does; the next opening starts afresh.
      const box = (await field(page, 0).boundingBox())!;
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(5, 5);
      await page.mouse.up();
      await page.keyboard.press('Escape');
      expect(await page.locator('.modal').count()).toBe(1);
      await page.mouse.click(5, 5);
      expect(await page.locator('.modal').count()).toBe(0);
      const reads = host.commands('forward_active').length;
      await openForwards(page);
      expect(await message(page)).toBe('');
      expect(await field(page, 0).inputValue()).toBe('');
      await host.waitFor('forward_active', reads + 1);
      await page.click('.modal .modal-actions button');
      expect(await page.locator('.modal').count()).toBe(0);
    } finally {
      await close();
    }
  });

  it('starts over the open connection and stops the first forward of a rule', async () => {
    const { running, setUp } = withVault([ruleRecord({})]);
    const { page, host, close } = await openPage(setUp);
    // Runs `action`, then waits for the running list to be read again.
    const thenRead = async (action: () => Promise<unknown>) => {
      const reads = host.commands('forward_active').length;
      await action();
      await host.waitFor('forward_active', reads + 1);
    };
    try {
      await page.click('.host-card');
      await page.locator('.tab.active .tab-status.connected').waitFor();
      await openForwards(page);
      expect((await form(page)).startDisabled).toBe(false);

      await thenRead(() => rowButton(page, 'local:8080').click());
      expect(await rowTexts(page)).toEqual(['local:8080■']);
      expect(await rowButton(page, 'local:8080').getAttribute('title')).toBe('Detener');
      expect(await page.locator('.modal .lt-row.on').count()).toBe(0);
      expect(host.commands('forward_start').map((r) => r.args)).toEqual([{ connId: 'conn-1', rule: ruleRecord({}) }]);

      // The same rule again from the editor, on another port: one mark.
      await page.locator('.modal .lt-row').click();
      await field(page, 2).fill('9090');
      await thenRead(() => page.click('.modal button:has-text("Iniciar")'));
      expect(running.map((forward) => forward.bindPort)).toEqual([8080, 9090]);
      expect(await rowTexts(page)).toEqual(['local:8080■']);
      await thenRead(() => rowButton(page, 'local:8080').click());
      expect(host.commands('forward_stop').map((r) => r.args)).toEqual([{ id: 'f1' }]);
      expect(await rowTexts(page)).toEqual(['local:8080■']);

      // A forward that ended elsewhere keeps its mark until "■" is pressed.
      running.length = 0;
      await thenRead(() => rowButton(page, 'local:8080').click());
      expect(await rowTexts(page)).toEqual(['local:8080▶']);

      // Bind port 0 from the editor: the system's port, no row marked.
      await page.click('.modal button:has-text("+")');
      await field(page, 2).fill('');
      await thenRead(() => page.click('.modal button:has-text("Iniciar")'));
      expect(running.map((forward) => forward.bindPort)).toEqual([40000]);
      expect(await rowTexts(page)).toEqual(['local:8080▶']);

      expect((await logLines(page)).filter((line) => /Redirecci/.test(line))).toEqual([
        'info: Redirección local en 127.0.0.1:8080',
        'info: Redirección local en 127.0.0.1:9090',
        'info: Redirección detenida.',
        'info: Redirección detenida.',
        'info: Redirección local en 127.0.0.1:40000',
      ]);
    } finally {
      await close();
    }
  });
});

describe('the known-hosts dialog', { timeout: 30_000 }, () => {
  const entry = (host: string, port: number, keyType: string, fingerprint: string): KnownHost => ({
    host, port, keyType, key: `${keyType} AAAAsecretkeydata`, fingerprint,
  });

  it('lists host:port, type and fingerprint, forgets at once and reads the list again', async () => {
    let entries = [
      entry('127.0.0.1', 2222, 'ssh-ed25519', 'SHA256:abcDEF+/0123'),
      entry('db.lan', 22, 'ssh-rsa', ''),
      entry('db.lan', 22, 'ssh-rsa', 'SHA256:other'),
      entry('db.lan', 22, 'ecdsa-sha2-nistp256', 'SHA256:ec'),
    ];
    const { page, host, close } = await openPage((h) => {
      h.answers.list_known_hosts = () => entries;
      h.answers.forget_known_host = ({ host: name, port, keyType }) =>
        void (entries = entries.filter((e) => !(e.host === name && e.port === port && e.keyType === keyType)));
    });
    try {
      await page.click('.tab-menu-btn');
      await page.locator('.menu-item', { hasText: 'Hosts conocidos…' }).click();
      await page.locator('.modal .lt-row').nth(3).waitFor();
      expect(await texts(page, '.modal-title')).toEqual(['Hosts conocidos']);
      expect(await texts(page, '.modal .lt-head > span')).toEqual(['Host', 'Tipo', 'Fingerprint', '']);
      const rows = () => page.locator('.modal .lt-row').evaluateAll((list) =>
        list.map((row) => [...row.children].map((cell) => cell.textContent)));
      expect(await rows()).toEqual([
        ['127.0.0.1:2222', 'ssh-ed25519', 'SHA256:abcDEF+/0123', '×'],
        ['db.lan:22', 'ssh-rsa', '', '×'],
        ['db.lan:22', 'ssh-rsa', 'SHA256:other', '×'],
        ['db.lan:22', 'ecdsa-sha2-nistp256', 'SHA256:ec', '×'],
      ]);
      expect(await page.locator('.modal').textContent()).not.toContain('secretkeydata');
      expect(await page.locator('.modal .lt-row').first().evaluate((row) => {
        const fingerprint = getComputedStyle(row.children[2]);
        return [getComputedStyle(row).cursor, fingerprint.fontFamily.includes('monospace'), fingerprint.fontSize];
      })).toEqual(['default', true, '11px']);
      expect(await page.locator('.modal .mini-btn').first().getAttribute('title')).toBe('Eliminar');

      // A click beside the button does nothing.
      await page.locator('.modal .lt-row').first().click({ position: { x: 5, y: 5 } });
      expect(host.commands('forget_known_host')).toEqual([]);

      // One press forgets both rsa keys of db.lan:22; its ecdsa key stays.
      const reads = host.commands('list_known_hosts').length;
      await page.locator('.modal .lt-row').nth(2).locator('.mini-btn').click();
      await expect.poll(() => rows()).toEqual([
        ['127.0.0.1:2222', 'ssh-ed25519', 'SHA256:abcDEF+/0123', '×'],
        ['db.lan:22', 'ecdsa-sha2-nistp256', 'SHA256:ec', '×'],
      ]);
      expect(host.commands('forget_known_host').map((r) => r.args)).toEqual([{ host: 'db.lan', port: 22, keyType: 'ssh-rsa' }]);
      expect(host.commands('list_known_hosts')).toHaveLength(reads + 1);
      expect(host.commands('dialog.message')).toEqual([]);

      // A failed forget: the log, the row stays, no new read.
      host.answers.forget_known_host = () => {
        throw 'write known_hosts.json: Permission denied';
      };
      await page.locator('.modal .lt-row').first().locator('.mini-btn').click();
      await expect.poll(() => logLines(page)).toEqual(['error: write known_hosts.json: Permission denied']);
      expect(await page.locator('.modal .lt-row').count()).toBe(2);
      expect(host.commands('list_known_hosts')).toHaveLength(reads + 1);

      // Each opening reads afresh: nothing left, then a list that cannot be
      // read, which is logged while the dialog shows the empty list.
      const openKnownHosts = async () => {
        await page.click('.tab-menu-btn');
        await page.locator('.menu-item', { hasText: 'Hosts conocidos…' }).click();
      };
      entries = [];
      await page.click('.modal .modal-actions button');
      await openKnownHosts();
      await expect.poll(() => texts(page, '.modal .dlg-body .dim')).toEqual(['No hay hosts conocidos.']);
      expect(await page.locator('.modal .lt-row').count()).toBe(0);
      await page.mouse.click(5, 5);
      host.answers.list_known_hosts = () => {
        throw 'read known_hosts.json: Is a directory';
      };
      await openKnownHosts();
      await expect.poll(() => logLines(page)).toContain('error: read known_hosts.json: Is a directory');
      expect(await texts(page, '.modal .dlg-body .dim')).toEqual(['No hay hosts conocidos.']);
    } finally {
      await close();
    }
  });
});

describe('the settings dialog', { timeout: 30_000 }, () => {
  it('applies and stores every change at once', async () => {
    const { page, host, close } = await openPage((h) => {
      h.answers.pty_open = () => 'pty-1';
    });
    const stored = () => page.evaluate(() => [localStorage.getItem('ui.lang'), localStorage.getItem('term.fontSize'), localStorage.getItem('term.localShell')]);
    const sizeField = () => page.locator('.modal input[type=number]');
    try {
      await page.click('.statusbar .sb-btn:nth-child(2)'); // a local terminal, to see it refit
      const [opened] = await host.waitFor('pty_resize');
      await page.click('.statusbar .sb-btn:nth-child(6)');
      expect(await page.evaluate(() => {
        const box = document.querySelector('.modal') as HTMLElement;
        const shell = box.querySelectorAll('input')[1];
        return {
          width: box.offsetWidth,
          title: box.querySelector('.modal-title')!.textContent,
          captions: [...box.querySelectorAll('label')].map((label) => label.firstChild!.textContent),
          languages: [...box.querySelectorAll('option')].map((option) => `${option.value}=${option.text}`),
          lang: box.querySelector('select')!.value,
          size: [box.querySelector('input')!.value, box.querySelector('input')!.min, box.querySelector('input')!.max],
          shell: [shell.value, shell.placeholder],
        };
      })).toEqual({
        width: 340,
        title: 'Configuración',
        captions: ['Idioma', 'Tamaño de fuente de terminal', 'Shell local'],
        languages: ['es=Español', 'en=English'],
        lang: 'es',
        size: ['14', '8', '32'],
        shell: ['', 'bash / zsh / fish'],
      });

      await page.selectOption('.modal select', 'en');
      expect(await texts(page, '.modal-title')).toEqual(['Settings']);
      expect(await page.locator('.modal-actions button').textContent()).toBe('Close');

      // Each keystroke is a change: 14, 1, 12, 12.5; empty gives 14.
      const sizes: string[] = [];
      await sizeField().fill('14');
      await sizeField().press('End');
      await sizeField().press('Backspace');
      sizes.push((await stored())[1]!);
      await sizeField().press('2');
      sizes.push((await stored())[1]!);
      await sizeField().pressSequentially('.5');
      sizes.push((await stored())[1]!);
      await sizeField().fill('');
      sizes.push((await stored())[1]!, await sizeField().inputValue());
      await sizeField().fill('40');
      sizes.push((await stored())[1]!);
      expect(sizes).toEqual(['1', '12', '12.5', '14', '14', '40']);

      // A bigger font refits the open terminal, which tells the host.
      await sizeField().fill('20');
      await expect.poll(() => host.commands('pty_resize').length).toBeGreaterThan(1);
      const resized = host.commands('pty_resize').at(-1)!;
      expect(resized.args.cols as number).toBeLessThan(opened.args.cols as number);

      // The shell is stored untrimmed and counts for the next terminal.
      await page.fill('.modal input:not([type=number])', ' /bin/dash ');
      expect(await stored()).toEqual(['en', '20', ' /bin/dash ']);
      await page.mouse.click(5, 5);
      expect(await page.locator('.modal').count()).toBe(0);
      expect(host.commands('pty_open').map((r) => r.args.shell)).toEqual([null]);
      await page.click('.statusbar .sb-btn:nth-child(2)');
      await host.waitFor('pty_open', 2);
      expect(host.commands('pty_open').map((r) => r.args.shell)).toEqual([null, ' /bin/dash ']);
    } finally {
      await close();
    }
  });
});
