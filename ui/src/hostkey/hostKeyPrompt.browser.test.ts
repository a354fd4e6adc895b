// The host-key prompt in the real page (headless Chromium, stand-in host).
import { expect, it } from 'vitest';
import { pageTests } from '../testing/pageHarness';

const openPage = pageTests();

const question = (connId: string, changed: boolean) => ({
  connId, host: '127.0.0.1', port: 2222, keyType: 'ssh-ed25519', fingerprint: 'SHA256:abcDEF+/0123', changed,
});

it('shows the newest question, is left only through its buttons, and answers without waiting', async () => {
  const { page, host, close } = await openPage((h) => {
    // The answer never comes back: the prompt must not wait for it.
    h.answers.ssh_confirm_hostkey = () => new Promise(() => {});
  });
  try {
    const prompt = page.locator('.modal-overlay');
    expect(await prompt.count()).toBe(0);

    await host.push(['ssh:hostkey', question('c1', false)]);
    await prompt.waitFor();
    expect(await page.evaluate(() => {
      const box = document.querySelector('.modal-overlay .modal') as HTMLElement;
      const title = box.querySelector('.modal-title')!;
      const buttons = [...box.querySelectorAll('.modal-actions button')];
      return {
        width: box.offsetWidth,
        title: [title.className, title.textContent],
        warning: box.querySelectorAll('.warn-box').length,
        line: box.querySelector('.dlg-body > div:not(.fingerprint-box)')!.textContent,
        fingerprint: box.querySelector('.fingerprint-box')!.textContent,
        buttons: buttons.map((b) => [b.className, b.textContent]),
      };
    })).toEqual({
      width: 460,
      title: ['modal-title', 'Clave de host nueva'],
      warning: 0,
      line: 'El servidor 127.0.0.1:2222 presentó una clave ssh-ed25519:',
      fingerprint: 'SHA256:abcDEF+/0123',
      buttons: [['primary', 'Confiar y conectar'], ['', 'Rechazar']],
    });

    // A newer question replaces it: a changed key.
    await host.push(['ssh:hostkey', question('c2', true)]);
    await page.locator('.modal-title.danger').waitFor();
    expect(await page.locator('.modal-title').textContent()).toBe('¡La clave de host CAMBIÓ!');
    expect(await page.locator('.dlg-body .warn-box').textContent()).toContain('La clave del servidor es DISTINTA');
    expect(await page.locator('.modal-actions button').first().getAttribute('class')).toBe('danger');

    // The overlay and the keyboard do nothing.
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    expect(await prompt.count()).toBe(1);
    expect(host.commands('ssh_confirm_hostkey')).toEqual([]);

    await page.click('.modal-actions button:has-text("Confiar y conectar")');
    expect(await prompt.count()).toBe(0);
    expect(host.commands('ssh_confirm_hostkey').map((r) => r.args)).toEqual([{ connId: 'c2', accept: true }]);

    await host.push(['ssh:hostkey', question('c3', false)]);
    await page.click('.modal-actions button:has-text("Rechazar")');
    expect(await prompt.count()).toBe(0);
    expect(host.commands('ssh_confirm_hostkey').map((r) => r.args)).toEqual([
      { connId: 'c2', accept: true },
      { connId: 'c3', accept: false },
    ]);
  } finally {
    await close();
  }
}, 30_000);
