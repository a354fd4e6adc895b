// Page tests' helpers: a file's pages whose waits fail fast, element texts,
// the log panel's lines.
import type { Page } from 'playwright-core';
import { pageTests, type FakeHost, type PageOptions } from './pageHarness';

// As pageTests() (called at the top of a test file), with pages whose waits
// fail within a test's time, naming what they waited for.
export function pageTestsWithShortWaits(waitMs = 5000) {
  const open = pageTests();
  return async (setUp?: (host: FakeHost) => void, options?: PageOptions) => {
    const opened = await open(setUp, options);
    opened.page.setDefaultTimeout(waitMs);
    return opened;
  };
}

export const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();

// The log panel's lines as "level: text". The panel is shown first when it is
// not, through its status-bar button (clicked in the page, since a dialog's
// overlay may cover it).
export async function logLines(page: Page): Promise<string[]> {
  if ((await page.locator('.log-panel').count()) === 0) {
    await page.evaluate(() => document.querySelector<HTMLElement>('.statusbar .sb-btn')!.click());
  }
  return page.locator('.log-panel .log-line').evaluateAll((lines) =>
    lines.map((line) => `${line.classList.contains('log-error') ? 'error' : 'info'}: ${line.querySelector('.log-text')!.textContent}`));
}
