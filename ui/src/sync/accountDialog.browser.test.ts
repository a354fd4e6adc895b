// The account dialog in the real page (headless Chromium, stand-in host),
// signing in to the stand-in sync service on loopback.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { pageTests, type FakeHost } from '../testing/pageHarness';
import { start, type SyncService } from '../testing/syncService.mjs';

const openPage = pageTests();
const EMAIL = 'ana@example.org';
const PASS = 'pw';
let service: SyncService;

beforeAll(async () => {
  service = await start({ lifetimeMs: 120_000 });
  service.control('account', { email: EMAIL, pass: PASS });
});
afterAll(() => service.close());

// A host with a protected store and an account-session file in memory;
// `file.content` is what vlm_shared_read answers.
function accountHost(file: { content: unknown }) {
  return (host: FakeHost) => {
    const secrets = new Map<string, string>();
    host.answers['storage.get'] = ({ key }) => secrets.get(key as string) ?? null;
    host.answers['storage.set'] = ({ key, value }) => void secrets.set(key as string, value as string);
    host.answers['storage.remove'] = ({ key }) => void secrets.delete(key as string);
    host.answers.vlm_shared_read = () => file.content ?? null;
    host.answers.vlm_shared_write = (args) => void (file.content = args);
    host.answers.vlm_shared_clear = () => void (file.content = undefined);
    host.answers.get_vault = () => ({ hosts: [], groups: [], identities: [], snippets: [], forwards: [] });
  };
}

const open = (file: { content: unknown } = { content: undefined }) =>
  openPage(accountHost(file), { passOrigins: [service.base], storage: { 'vlmid.base': service.base, 'ui.lang': 'en' } });

it('signs in, shows the session, pushes all and signs out; the dialog follows the status', async () => {
  const { page, host, close } = await open();
  try {
    await page.click('.statusbar .sb-btn[title="Log"]');
    await page.click('.acct-btn');
    const dialog = page.locator('.modal.account-modal');
    await dialog.waitFor();
    const signIn = page.locator('.vlm-actions button.primary');
    expect(await page.evaluate(() => {
      const box = document.querySelector('.modal.account-modal') as HTMLElement;
      return {
        width: box.offsetWidth,
        title: box.querySelector('.vlm-title')!.textContent,
        dot: [box.querySelector('.vlm-title .sync-dot')!.className, box.querySelector('.vlm-title .sync-dot')!.getAttribute('title')],
        fields: [...box.querySelectorAll('.vlm-field')].map((field) => field.textContent),
        focused: document.activeElement?.getAttribute('type'),
        buttons: [...box.querySelectorAll('.vlm-actions button')].map((b) => b.textContent),
      };
    })).toEqual({
      width: 400, title: 'vlm-id×', dot: ['sync-dot', 'offline'], fields: ['Email', 'Password'], focused: 'email', buttons: ['Log in'],
    });
    // No session stored: no offer. Empty fields: the button is disabled, Enter still signs in.
    expect(await signIn.isDisabled()).toBe(true);
    await page.fill('input[type=email]', EMAIL);
    expect(await signIn.isDisabled()).toBe(true);
    await page.press('input[type=password]', 'Enter');
    await page.locator('.vlm-body .err-text').waitFor();
    expect(await page.locator('.vlm-body .err-text').textContent()).toBe('Error: login 401: bad credentials');
    expect(await page.inputValue('input[type=email]')).toBe(EMAIL);

    // Busy while the sign-in waits: "…", disabled; a click inside the box closes nothing.
    service.control('hold', { method: 'POST', path: '/auth/login' });
    await page.fill('input[type=password]', PASS);
    await signIn.click();
    await expect.poll(() => signIn.textContent()).toBe('…');
    expect(await signIn.isDisabled()).toBe(true);
    expect(await page.locator('.vlm-body .err-text').count()).toBe(0);
    await page.click('.vlm-body');
    // Released once held: a release before the request arrives would free nothing.
    await expect.poll(() => service.control('held')).toBe(1);
    service.control('release');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.acct-btn .sync-dot.on').waitFor();

    await page.click('.acct-btn');
    await dialog.waitFor();
    expect(await page.evaluate(() => ({
      email: document.querySelector('.vlm-email')!.textContent,
      state: [document.querySelector('.vlm-state')!.className, document.querySelector('.vlm-state')!.textContent],
      dot: document.querySelector('.vlm-title .sync-dot')!.className,
      buttons: [...document.querySelectorAll('.vlm-actions button')].map((b) => [b.className, b.textContent]),
    }))).toEqual({
      email: EMAIL,
      state: ['vlm-state ok-text', '● online'],
      dot: 'sync-dot on',
      buttons: [['primary', 'Push all'], ['danger', 'Log out']],
    });

    // Push all logs its line even when nothing could be sent.
    host.answers.get_vault = () => ({ hosts: [{ id: 'h1', label: 'a' }], groups: [], identities: [], snippets: [], forwards: [] });
    service.control('script', { method: 'PUT', answers: [{ status: 500 }] });
    await page.click('.vlm-actions button.primary');
    await expect.poll(() => page.evaluate(() => document.body.textContent!.includes('Full vault pushed to vlm-id.'))).toBe(true);

    // Sign-out: back to the sign-in view, which asks for a stored session again (none now).
    const reads = host.commands('vlm_shared_read').length;
    await page.click('.vlm-actions button.danger');
    await page.locator('input[type=email]').waitFor();
    await expect.poll(() => host.commands('vlm_shared_read').length).toBe(reads + 1);
    expect(host.commands('vlm_shared_clear').length).toBe(1);
    expect(await page.locator('.vlm-actions button').count()).toBe(1);

    // A press on the overlay closes it.
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
  } finally {
    await close();
  }
}, 60_000);

it('offers a stored session only with a token and an e-mail; a refused one fails in the error line', async () => {
  const file: { content: unknown } = { content: { email: EMAIL } };
  const { page, host, close } = await open(file);
  try {
    // Each opening asks again.
    for (const content of [{ email: EMAIL }, { token: 't' }, 'x', { email: 'other@example.org', token: 'revoked' }]) {
      file.content = content;
      const reads = host.commands('vlm_shared_read').length;
      await page.click('.acct-btn');
      await host.waitFor('vlm_shared_read', reads + 1);
      await page.locator('.modal.account-modal').waitFor();
      if (typeof content === 'object' && 'token' in content && 'email' in content) break;
      expect(await page.locator('.vlm-actions button').allTextContents()).toEqual(['Log in']);
      await page.click('.modal-x');
    }
    const offer = page.locator('.vlm-actions button:has-text("Use session of other@example.org")');
    await offer.click();
    await page.locator('.vlm-body .err-text').waitFor();
    expect(await page.locator('.vlm-body .err-text').textContent()).toBe('Error: sesión expirada');
    expect(await page.locator('.vlm-actions button.primary').textContent()).toBe('Log in');
  } finally {
    await close();
  }
}, 60_000);
