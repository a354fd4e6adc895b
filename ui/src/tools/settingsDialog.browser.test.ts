// The settings dialog in the real page (headless Chromium, stand-in host).
import { describe, expect, it } from 'vitest';
import { pageTestsWithShortWaits, texts } from '../testing/pageChecks';

const openPage = pageTestsWithShortWaits();

describe('the settings dialog', { timeout: 60_000 }, () => {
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
