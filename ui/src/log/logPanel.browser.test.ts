// The log panel in the real page (headless Chromium, stand-in host).
import { expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageTests } from '../testing/pageHarness';

const openPage = pageTests();

const atEnd = (page: Page) =>
  page.evaluate(() => {
    const panel = document.querySelector('.log-panel')!;
    return Math.abs(panel.scrollTop + panel.clientHeight - panel.scrollHeight) <= 1;
  });

it('shows the last 1,000 lines as plain text with time and level, following the end', async () => {
  const { page, host, close } = await openPage();
  try {
    const lines = Array.from({ length: 200 }, (_, i): [string, unknown] => ['app:log', { text: `line ${i + 1}`, level: 'info' }]);
    await host.push(...lines);
    await page.click('.statusbar .sb-btn:first-child');
    await page.locator('.log-panel .log-line').nth(199).waitFor();
    expect(await atEnd(page)).toBe(true); // at the end right after mounting

    await page.evaluate(() => (document.querySelector('.log-panel')!.scrollTop = 0));
    await host.push(['app:log', { text: 'failed: <b>bold</b> & "quoted"', level: 'error' }]);
    await page.locator('.log-line.log-error').waitFor();
    expect(await atEnd(page)).toBe(true);
    const last = page.locator('.log-panel .log-line').last();
    expect(await last.locator('.log-text').textContent()).toBe('failed: <b>bold</b> & "quoted"');
    expect(await last.locator('b').count()).toBe(0);
    expect(await last.locator('.log-time').textContent()).toMatch(/\d/);

    // At the limit a new line takes the place of the oldest.
    const more = Array.from({ length: 800 }, (_, i): [string, unknown] => ['app:log', { text: `more ${i + 1}`, level: 'warn' }]);
    await host.push(...more);
    await page.locator('.log-panel .log-line', { hasText: 'more 800' }).waitFor();
    const texts = await page.locator('.log-panel .log-text').allTextContents();
    expect(texts).toHaveLength(1000);
    expect(texts[0]).toBe('line 2');
    expect(texts.at(-1)).toBe('more 800');
    expect(await page.locator('.log-panel .log-line').last().getAttribute('class')).toBe('log-line log-info');
    expect(await atEnd(page)).toBe(true);

    // Height 0 keeps it mounted; hiding and showing again comes back at the end.
    await page.evaluate(() => localStorage.setItem('panel.log', '0'));
    await page.click('.statusbar .sb-btn:first-child');
    expect(await page.locator('.log-panel').count()).toBe(0);
    await page.click('.statusbar .sb-btn:first-child');
    expect(await page.locator('.log-panel .log-line').count()).toBe(1000);
    expect(await atEnd(page)).toBe(true);
  } finally {
    await close();
  }
}, 30_000);
