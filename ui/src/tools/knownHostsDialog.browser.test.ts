// The known-hosts dialog in the real page (headless Chromium, stand-in host).
import { describe, expect, it } from 'vitest';
import type { KnownHost } from '../bridge';
import { logLines, pageTestsWithShortWaits, texts } from '../testing/pageChecks';

const openPage = pageTestsWithShortWaits();

describe('the known-hosts dialog', { timeout: 60_000 }, () => {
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
