// The update prompt as drawn in the real page (headless Chromium, stand-in
// host, the page's clock under the test's control).
import { expect, it } from 'vitest';
import { pageTests } from '../testing/pageHarness';

const openPage = pageTests();
const v024 = { version: '0.2.4', url: 'https://updates.test/0.2.4', sig: 'c2ln' };

it('offers the version on the tab bar and first in the menu, covers the window while installing, and gives it back on failure', async () => {
  let offered: unknown = v024;
  const { page, host, close } = await openPage(async (h) => {
    await h.page.clock.install();
    h.answers.update_check = () => offered;
    h.answers['dialog.message'] = (args) => args.buttons === 'yes_no';
  });
  try {
    const badge = page.locator('.tab-bar .upd-badge');
    await badge.waitFor();
    expect(await badge.textContent()).toBe('⬆ v0.2.4');
    expect(await badge.getAttribute('title')).toBe('¿Actualizar a v0.2.4 y reiniciar?');
    // Between the last tab and the account button.
    expect(await page.evaluate(() => {
      const next = document.querySelector('.upd-badge')!.nextElementSibling!;
      return [document.querySelector('.upd-badge')!.previousElementSibling!.className, next.className];
    })).toEqual(['tab active', 'sb-btn acct-btn']);

    await page.click('.tab-menu-btn');
    expect(await page.evaluate(() => [...document.querySelectorAll('.menu > *')].slice(0, 3).map((e) => [e.className, e.textContent])))
      .toEqual([['menu-item', '⬆ Actualizar a v0.2.4'], ['menu-sep', ''], ['menu-item', 'Nuevo host…']]);
    // A press on the badge leaves the menu open and moves no window.
    await badge.dispatchEvent('mousedown');
    expect(await page.locator('.menu').count()).toBe(1);
    expect(host.commands('window.start_dragging')).toEqual([]);

    // Yes: the overlay covers the window; the host gets the manifest.
    await page.click('.menu .menu-item:first-child');
    await page.locator('.upd-overlay .upd-splash').waitFor();
    expect(await page.locator('.upd-splash').textContent()).toBe('⬆ Actualizando… la app se reinicia sola');
    expect(await page.locator('.menu').count()).toBe(0);
    expect(host.commands('update_apply').map((r) => r.args)).toEqual([{ man: v024 }]);

    // The host reports a failure: the window is the user's again.
    await host.push(['update:failed', { text: 'curl exit code: 22' }]);
    await page.locator('.upd-overlay').waitFor({ state: 'detached' });
    expect(await badge.count()).toBe(1);
    expect(host.commands('dialog.message').at(-1)?.args).toMatchObject({
      message: 'No se pudo actualizar: curl exit code: 22', kind: 'error',
    });

    // The next check answers null: badge and entry go; a later offer brings them back.
    offered = null;
    await page.clock.runFor(15_000);
    await badge.waitFor({ state: 'detached' });
    await page.click('.tab-menu-btn');
    expect(await page.locator('.menu > :first-child').textContent()).toBe('Nuevo host…');
    offered = { ...v024, version: '0.3.0' };
    await page.clock.runFor(15_000);
    expect(await page.locator('.upd-badge').textContent()).toBe('⬆ v0.3.0');
  } finally {
    await close();
  }
}, 30_000);
