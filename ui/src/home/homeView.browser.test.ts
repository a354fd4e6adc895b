// The home view with a fleet of 10,000 hosts in the real page (headless
// Chromium, stand-in host): only what is near the view is drawn, and what
// scrolling brings into view, filtering finds or folding moves works as it
// does with a few hosts.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Host } from '../bridge';
import { pageTestsWithShortWaits, texts } from '../testing/pageChecks';

const openPage = pageTestsWithShortWaits(15_000);

const MANY_TAGS = ['prod', 'eu-central', 'postgres', 'backup', 'monitoring', 'pci', 'team-blue', 'rack-7', 'ipv6', 'legacy'];

// 10,000 hosts, host i in group g(i mod groups); every 97th with tags on
// several lines, every 5th with one tag, every 7th coloured. Nothing in it
// contains "web".
function fleet(count: number, groups: number, fields: (index: number) => Partial<Host> = () => ({})): { hosts: Host[]; groups: unknown[] } {
  const hosts = Array.from({ length: count }, (_, i): Host => ({
    id: `h${i}`, label: `node-${i}`, hostname: `10.0.${i >> 8}.${i & 255}`, port: 22, username: 'ops', group: `g${i % groups}`,
    tags: i % 97 === 0 ? MANY_TAGS : i % 5 === 0 ? ['prod'] : [], color: i % 7 === 0 ? '#4ec9b0' : null,
    authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true, ...fields(i),
  }));
  return { hosts, groups: Array.from({ length: groups }, (_, g) => ({ id: `g${g}`, label: `Group ${g}`, parent: null })) };
}

async function openFleet(vault: { hosts: Host[]; groups: unknown[] }) {
  const opened = await openPage((host) => {
    host.answers.get_vault = () => ({ ...vault, identities: [], snippets: [], forwards: [] });
    host.answers.ssh_connect = () => 'conn-1';
    host.answers.ssh_shell = () => 'chan-1';
  }, { storage: { 'ui.lang': 'en' } });
  await opened.page.locator('.host-card').first().waitFor();
  return opened;
}

const body = (page: Page) => page.locator('.home-body');
const scrollTo = (page: Page, top: number | 'end') =>
  body(page).evaluate((element, to) => {
    element.scrollTop = to === 'end' ? element.scrollHeight : to;
    // The view draws on the scroll event, before the next frame.
    return new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
  }, top);

// Points down the middle of the view, from its top to its bottom edge: none
// may lie on the space that stands for sections or rows not drawn (the body's
// plain children, the grids' padding).
const uncoveredPoints = (page: Page) =>
  body(page).evaluate((element) => {
    const box = element.getBoundingClientRect();
    const missed: number[] = [];
    for (let y = box.top + 1; y < box.bottom; y += (box.height - 2) / 8) {
      const hit = document.elementFromPoint(box.left + box.width / 2, y)!;
      const space = hit.parentElement === element && !hit.className;
      let gridPadding = false;
      if (hit.classList.contains('host-grid')) {
        // Not the gap between two rows.
        const grid = hit.getBoundingClientRect();
        const style = getComputedStyle(hit);
        gridPadding = y < grid.top + parseFloat(style.paddingTop) || y > grid.bottom - parseFloat(style.paddingBottom);
      }
      if (space || gridPadding) missed.push(Math.round(y - box.top));
    }
    return missed;
  });

// The body's scroll position once it has stopped moving (keys scroll it
// smoothly): the same for three frames in a row.
const settledTop = (page: Page) =>
  body(page).evaluate(async (element) => {
    let last = -1;
    for (let same = 0; same < 3; ) {
      await new Promise(requestAnimationFrame);
      same = element.scrollTop === last ? same + 1 : 0;
      last = element.scrollTop;
    }
    return last;
  });

// Scrolls the body to `top` and reports the cards in view in the first frame
// after it: how many, how many are not fully shown (see-through or coming
// in), and how many are elements that were not on the page before.
const jumpTo = (page: Page, top: number | 'end') =>
  body(page).evaluate(async (element, to) => {
    const before = new Set(element.querySelectorAll('.host-card'));
    element.scrollTop = to === 'end' ? element.scrollHeight : to;
    await new Promise(requestAnimationFrame);
    const box = element.getBoundingClientRect();
    const inView = [...element.querySelectorAll<HTMLElement>('.host-card')].filter((card) => {
      const r = card.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    return {
      inView: inView.length,
      notShown: inView.filter((card) => getComputedStyle(card).opacity !== '1' || card.getAnimations().some((a) => a instanceof CSSAnimation && a.animationName === 'card-in')).length,
      made: [...element.querySelectorAll('.host-card')].filter((card) => !before.has(card)).length,
      drawnBefore: before.size,
      drawn: element.querySelectorAll('.host-card').length,
    };
  }, top);

const animationsDone = (page: Page) =>
  page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState === 'finished'));

describe('the home view with 10,000 hosts', { timeout: 60_000 }, () => {
  it('draws only the cards near the view; a card scrolled into view connects, stars and has its menu', async () => {
    const { page, host, close } = await openFleet(fleet(10_000, 50));
    const cards = page.locator('.host-card');
    expect(await cards.count()).toBeLessThan(200);
    expect(await uncoveredPoints(page)).toEqual([]);
    // The cards in view come in, delayed by their place in the section; those
    // drawn below the view, out of sight, are simply there.
    const comingIn = () =>
      body(page).evaluate((element) => {
        const box = element.getBoundingClientRect();
        return [...element.querySelectorAll('.host-card')].map((card) => {
          const style = getComputedStyle(card);
          const inView = card.getBoundingClientRect().top < box.bottom;
          return `${card.querySelector('.hc-label')!.textContent} ${inView ? 'in view' : 'below'}: ${style.animationName} ${style.animationDelay}`;
        });
      });
    const atTop = await comingIn();
    expect(atTop.slice(0, 5)).toEqual([
      'node-0 in view: card-in 0.06s',
      'node-50 in view: card-in 0.09s',
      'node-100 in view: card-in 0.12s',
      'node-150 in view: card-in 0.03s',
      'node-200 in view: card-in 0.06s',
    ]);
    expect(atTop.at(-1)).toMatch(/below: none/);

    // Anywhere down the list the view is covered, with as few cards drawn.
    const height = await body(page).evaluate((element) => element.scrollHeight);
    for (const part of [0.25, 0.5, 0.75]) {
      await scrollTo(page, height * part);
      expect(await uncoveredPoints(page)).toEqual([]);
      expect(await cards.count()).toBeLessThan(200);
    }

    // The very end: the last group's last card, in the view.
    await scrollTo(page, 'end');
    expect(await uncoveredPoints(page)).toEqual([]);
    expect((await texts(page, '.home-sec-head')).at(-1)).toBe('▾🗀 Group 49 (200)');
    const last = page.locator('.host-card', { hasText: 'node-9999' });
    expect(await last.getAttribute('title')).toBe('Connect — ops@10.0.39.15:22');
    const [lastBox, bodyBox] = [await last.boundingBox(), await body(page).boundingBox()];
    expect(lastBox!.y + lastBox!.height).toBeLessThanOrEqual(bodyBox!.y + bodyBox!.height);

    await last.click({ button: 'right' });
    await page.locator('.ctx-menu .menu-item', { hasText: 'Edit' }).click();
    expect(await texts(page, '.modal-title')).toEqual(['node-9999']);
    await page.locator('.modal-actions button', { hasText: 'Cancel' }).click();

    await last.locator('.fav-star').click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('vault.favs'))).toBe('["h9999"]');
    expect(await last.locator('.fav-star').textContent()).toBe('★');
    expect(host.commands('ssh_connect')).toEqual([]);

    await last.click();
    await page.locator('.tab .tab-status.connected').waitFor();
    expect((host.commands('ssh_connect')[0].args.host as Host).id).toBe('h9999');

    // Back home: the view is drawn where it was left, the new favourite on top.
    await page.locator('.tab').first().click();
    expect(await uncoveredPoints(page)).toEqual([]);
    expect(await last.isVisible()).toBe(true);
    await scrollTo(page, 0);
    expect((await texts(page, '.home-sec-head')).slice(0, 2)).toEqual(['★ Favorites (1)', '▾🗀 Group 0 (200)']);
    expect(await texts(page, '.home-section >> nth=0 >> .hc-label')).toEqual(['node-9999']);
    await close();
  });

  it('the filter finds by label, hostname, user name and tag', async () => {
    const special: Record<number, Partial<Host>> = {
      1234: { label: 'web-1' },
      5678: { hostname: 'edge.Web.example' },
      8765: { username: 'webadmin' },
      9998: { tags: ['WEBSERVERS'] },
    };
    const { page, close } = await openFleet(fleet(10_000, 50, (i) => special[i] ?? {}));
    await page.fill('.hostlist-filter', '  WEB ');
    // In the groups' order: 8765 in group 15, 5678 in 28, 1234 in 34, 9998 in 48.
    await expect.poll(() => texts(page, '.hc-label')).toEqual(['node-8765', 'node-5678', 'web-1', 'node-9998']);
    expect(await texts(page, '.home-sec-head')).toEqual(['▾🗀 Group 15 (1)', '▾🗀 Group 28 (1)', '▾🗀 Group 34 (1)', '▾🗀 Group 48 (1)']);

    await page.fill('.hostlist-filter', '');
    await expect.poll(() => page.locator('.host-card').count()).toBeGreaterThan(4);
    expect(await page.locator('.host-card').count()).toBeLessThan(200);
    expect((await texts(page, '.hc-label')).slice(0, 3)).toEqual(['node-0', 'node-50', 'node-100']);
    await close();
  });

  it('folds and unfolds a section of thousands of cards', async () => {
    const { page, close } = await openFleet(fleet(10_000, 2));
    const heads = () => texts(page, '.home-sec-head');
    expect(await heads()).toEqual(['▾🗀 Group 0 (5000)']);
    const unfolded = await body(page).evaluate((element) => element.scrollHeight);

    await page.locator('.home-sec-head', { hasText: 'Group 0' }).click();
    expect(await heads()).toEqual(['▸🗀 Group 0 (5000)', '▾🗀 Group 1 (5000)']);
    expect((await texts(page, '.hc-label')).slice(0, 2)).toEqual(['node-1', 'node-3']);
    expect(await body(page).evaluate((element) => element.scrollHeight)).toBeLessThan(unfolded * 0.6);
    expect(await uncoveredPoints(page)).toEqual([]);

    await page.locator('.home-sec-head', { hasText: 'Group 0' }).click();
    expect(await heads()).toEqual(['▾🗀 Group 0 (5000)']);
    expect((await texts(page, '.hc-label')).slice(0, 2)).toEqual(['node-0', 'node-2']);
    await close();
  });

  it.each([
    ['the gap between two cards', (a: DOMRect, b: DOMRect) => [(a.right + b.left) / 2, a.top + a.height / 2]],
    ["a card's star", (a: DOMRect) => [a.right - 14, a.top + 14]],
  ])('keys scroll the view from top to bottom and back after a click on %s', async (_, where) => {
    const { page, close } = await openFleet(fleet(10_000, 50));
    const [first, second] = await page.locator('.host-card').evaluateAll((cards) => cards.slice(0, 2).map((card) => card.getBoundingClientRect().toJSON()));
    const [x, y] = where(first, second);
    await page.mouse.click(x, y);
    // Well past the first group (about 4,500 px): its cards leave the drawn part.
    const tops: number[] = [];
    for (let press = 0; press < 14; press++) {
      await page.keyboard.press('PageDown');
      tops.push(await settledTop(page));
    }
    expect(tops.every((top, i) => top > (tops[i - 1] ?? 0)), `scroll positions ${tops}`).toBe(true);
    expect(tops.at(-1)).toBeGreaterThan(6000);
    // What takes the keys is still on the page, in the list.
    expect(await body(page).evaluate((element) => element.contains(document.activeElement))).toBe(true);
    await page.keyboard.press('End');
    expect(await settledTop(page)).toBe(await body(page).evaluate((element) => element.scrollHeight - element.clientHeight));
    await page.keyboard.press('PageUp');
    await page.keyboard.press('ArrowUp');
    expect(await settledTop(page)).toBeLessThan(await body(page).evaluate((element) => element.scrollHeight - element.clientHeight - 400));
    await page.keyboard.press('Home');
    expect(await settledTop(page)).toBe(0);
    await close();
  });

  it('cards brought into view by a jump are drawn at once in the elements the view had; cards new to the list come in', async () => {
    const { page, close } = await openFleet(fleet(10_000, 2));
    await animationsDone(page);
    const screen = await body(page).evaluate((element) => element.clientHeight);
    for (const to of [8 * screen, 'end' as const, 40 * screen]) {
      const jump = await jumpTo(page, to);
      expect(jump.inView, `cards in view after a jump to ${to}`).toBeGreaterThan(6);
      expect(jump.notShown, `cards not fully shown after a jump to ${to}`).toBe(0);
      expect(jump.made, `elements made by a jump to ${to}`).toBeLessThanOrEqual(Math.max(0, jump.drawn - jump.drawnBefore));
    }

    // A filter that brings other hosts into the list while the view is far
    // down: the shorter list pulls the view up, and the cards it shows there
    // come in.
    await page.fill('.hostlist-filter', 'node-1');
    await expect.poll(() => texts(page, '.home-sec-head')).toContain('▾🗀 Group 1 (556)');
    expect((await jumpTo(page, 'end')).notShown).toBe(0);
    await page.fill('.hostlist-filter', 'node-99');
    await expect.poll(() => page.locator('.hc-label', { hasText: 'node-9999' }).count()).toBe(1);
    const comingIn = await body(page).evaluate((element) => {
      const box = element.getBoundingClientRect();
      return [...element.querySelectorAll('.host-card')]
        .filter((card) => card.getBoundingClientRect().top < box.bottom && card.getBoundingClientRect().bottom > box.top)
        .map((card) => getComputedStyle(card).animationName);
    });
    expect(comingIn.length).toBeGreaterThan(6);
    expect(new Set(comingIn)).toEqual(new Set(['card-in']));
    // Scrolled to afterwards, cards are simply there.
    await animationsDone(page);
    const after = await jumpTo(page, 0);
    expect(after.inView).toBeGreaterThan(6);
    expect(after.notShown).toBe(0);
    await close();
  });
});
