// The port-forward dialog in the real page (headless Chromium, stand-in host).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ActiveForward, ForwardRule } from '../bridge';
import { logLines, pageTestsWithShortWaits, texts } from '../testing/pageChecks';
import type { FakeHost } from '../testing/pageHarness';

const openPage = pageTestsWithShortWaits();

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

const rowTexts = (page: Page) => texts(page, '.modal .lt-row');
const message = (page: Page) => page.locator('.modal .sm-msg').textContent();
const field = (page: Page, index: number) => page.locator('.modal input').nth(index);
const openForwards = (page: Page) => page.click('.statusbar .sb-btn:nth-child(5)');
const rowButton = (page: Page, text: string) => page.locator('.modal .lt-row', { hasText: text }).locator('.mini-btn');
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

describe('the port-forward dialog', { timeout: 60_000 }, () => {
  it('edits, saves and deletes rules; checks before saving; no connection means no start', async () => {
    const { vault, setUp } = withVault([
      ruleRecord({}),
      ruleRecord({ id: 'r2', label: 'socks', kind: 'dynamic', bindPort: 1080, targetHost: null, targetPort: null }),
    ]);
    const { page, host, close } = await openPage(setUp);
    try {
      await openForwards(page);
      expect(await texts(page, '.modal-title')).toEqual(['Redirecciones']);
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080▶', 'socks▶']);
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
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080■']);
      expect(await rowButton(page, 'local:8080').getAttribute('title')).toBe('Detener');
      expect(await page.locator('.modal .lt-row.on').count()).toBe(0);
      expect(host.commands('forward_start').map((r) => r.args)).toEqual([{ connId: 'conn-1', rule: ruleRecord({}) }]);

      // The same rule again from the editor, on another port: one mark.
      await page.locator('.modal .lt-row').click();
      await field(page, 2).fill('9090');
      await thenRead(() => page.click('.modal button:has-text("Iniciar")'));
      expect(running.map((forward) => forward.bindPort)).toEqual([8080, 9090]);
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080■']);
      await thenRead(() => rowButton(page, 'local:8080').click());
      expect(host.commands('forward_stop').map((r) => r.args)).toEqual([{ id: 'f1' }]);
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080■']);

      // A forward that ended elsewhere keeps its mark until "■" is pressed.
      running.length = 0;
      await thenRead(() => rowButton(page, 'local:8080').click());
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080▶']);

      // Bind port 0 from the editor: the system's port, no row marked.
      await page.click('.modal button:has-text("+")');
      await field(page, 2).fill('');
      await thenRead(() => page.click('.modal button:has-text("Iniciar")'));
      expect(running.map((forward) => forward.bindPort)).toEqual([40000]);
      await expect.poll(() => rowTexts(page)).toEqual(['local:8080▶']);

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
