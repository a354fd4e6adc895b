// The host editor, the identity manager and the snippets dialog in the real
// page (headless Chromium) over a stand-in host that keeps a vault.
import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import type { GeneratedKey, Host, Identity, Snippet, Vault } from '../bridge';
import { pageTests, type FakeHost } from '../testing/pageHarness';
import { newHost } from './hostDraft';

const openPage = pageTests();

const KEY: GeneratedKey = {
  privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n',
  publicKey: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA== ops',
  fingerprint: 'SHA256:abc',
};

// A stand-in host whose record commands change `vault` as the host would.
function keepVault(host: FakeHost, vault: Vault) {
  const upsert = <T extends { id: string }>(list: T[], item: T) => {
    const at = list.findIndex((record) => record.id === item.id);
    if (at >= 0) list[at] = item;
    else list.push(item);
  };
  host.answers.get_vault = () => structuredClone(vault);
  host.answers.save_host = (args) => upsert(vault.hosts, args.item as Host);
  host.answers.delete_host = (args) => void (vault.hosts = vault.hosts.filter((h) => h.id !== args.id));
  host.answers.save_identity = (args) => upsert(vault.identities, args.item as Identity);
  host.answers.delete_identity = (args) => void (vault.identities = vault.identities.filter((i) => i.id !== args.id));
  host.answers.save_snippet = (args) => upsert(vault.snippets, args.item as Snippet);
  host.answers.ssh_connect = () => 'conn-1';
  host.answers.ssh_shell = () => 'chan-1';
}

function vaultWith(fields: Partial<Vault> = {}): Vault {
  return { hosts: [], groups: [], identities: [], snippets: [], forwards: [], ...fields };
}

const texts = (page: Page, selector: string) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);
const manager = '.modal.wide-modal';
// The input, list or text area under a caption, by the caption's exact text.
const underCaption = (box: string, caption: string) =>
  `xpath=//div[contains(concat(" ", @class, " "), " ${box} ")]//label[text()[1]="${caption}"]//*[self::input or self::select or self::textarea]`;
const inEditor = (page: Page, caption: string) => page.locator(underCaption('host-editor', caption));
const inManager = (page: Page, caption: string) => page.locator(underCaption('wide-modal', caption));

it('host editor: tabs, field writes, the blank-hostname check, an identity made meanwhile, save', async () => {
  const vault = vaultWith({
    groups: [{ id: 'g1', label: 'Lab', parent: null }],
    identities: [{ id: 'i-old', label: 'old key', username: null, password: null, privateKey: null, publicKey: null, passphrase: null }],
  });
  const { page, host, close } = await openPage((h) => {
    keepVault(h, vault);
    h.answers.generate_key = () => KEY;
  });
  try {
    await page.click('.home-top button:has-text("+ Host")');
    const editor = page.locator('.modal.host-editor');
    await editor.waitFor();
    expect(await texts(page, '.host-editor .modal-title')).toEqual(['Nuevo host…']);
    expect(await texts(page, '.host-editor .sm-tabs button')).toEqual(['General', 'Autenticación', 'SSH']);
    expect(await texts(page, '.host-editor .modal-actions button')).toEqual(['Guardar', 'Cancelar']);

    // The overlay and the keyboard close nothing.
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    expect(await editor.count()).toBe(1);

    // A blank hostname, saved from another tab: the message and the General tab.
    await page.click('.sm-tabs button:has-text("SSH")');
    await page.click('.host-editor button:has-text("Guardar")');
    expect(await texts(page, '.host-editor .sm-msg')).toEqual(['hostname?']);
    expect(await texts(page, '.sm-tabs button.on')).toEqual(['General']);
    expect(host.commands('save_host')).toEqual([]);

    await inEditor(page, 'Etiqueta').fill('db');
    expect(await texts(page, '.host-editor .modal-title')).toEqual(['db']);
    await inEditor(page, 'Host / IP').fill('db.lan ');
    await inEditor(page, 'Puerto').fill('');
    expect(await inEditor(page, 'Puerto').inputValue()).toBe('22');
    await inEditor(page, 'Puerto').fill('2222');
    await inEditor(page, 'Grupo').selectOption('g1');
    await inEditor(page, 'Tags (separados por coma)').fill(' a ,, b,a, ');
    expect(await page.evaluate(() => [...document.querySelectorAll('.color-swatch')].map((s) => (s as HTMLElement).title))).toEqual(
      ['—', '#d8a657', '#6bcb77', '#569cd6', '#b083f0', '#f48771', '#4ec9b0'],
    );
    await page.click('.color-swatch[title="#569cd6"]');
    expect(await page.locator('.color-swatch.on').getAttribute('title')).toBe('#569cd6');

    await page.click('.sm-tabs button:has-text("Autenticación")');
    await inEditor(page, 'Usuario').fill('root');
    await inEditor(page, 'Contraseña').fill('pw');
    await inEditor(page, 'Autenticación').selectOption('identity');
    const identityList = inEditor(page, 'Identidad');
    const identityOptions = () => identityList.evaluate((list: HTMLSelectElement) => [...list.options].map((o) => o.text));
    expect(await identityOptions()).toEqual(['(ninguna)', 'old key ⚠']);

    // An identity made and saved in the manager reloads the vault: the typed
    // host stays as it is, and the new identity is offered at once.
    await page.click('button:has-text("Identidades…")');
    await page.locator(manager).waitFor();
    await inManager(page, 'Etiqueta').fill('ops');
    await page.click(`${manager} button:has-text("Generar clave…")`);
    await page.locator(`${manager} .sm-msg:has-text("Guardá la identidad")`).waitFor();
    await page.click(`${manager} button:has-text("Guardar")`);
    await host.waitFor('get_vault', 2);
    await page.waitForFunction(() => document.querySelectorAll('.wide-modal .lt-row').length === 2);
    // A mouse-down inside the box keeps it; one on the overlay closes it.
    await page.click(`${manager} .modal-title`);
    expect(await page.locator(manager).count()).toBe(1);
    await page.mouse.click(5, 5);
    expect(await page.locator(manager).count()).toBe(0);
    expect(await editor.count()).toBe(1);
    expect(await identityOptions()).toEqual(['(ninguna)', 'old key ⚠', 'ops']);
    const savedIdentity = vault.identities[1];
    await identityList.selectOption(savedIdentity.id);

    await page.click('.sm-tabs button:has-text("SSH")');
    await inEditor(page, 'Comando al iniciar (opcional)').fill('tmux a');
    await inEditor(page, 'Mantener conexión viva').uncheck();
    await page.click('.host-editor button:has-text("Guardar")');
    await editor.waitFor({ state: 'detached' });

    const [saved] = host.commands('save_host').map((r) => r.args.item as Host);
    expect(saved).toEqual({
      ...newHost(saved.id),
      label: 'db',
      hostname: 'db.lan ',
      port: 2222,
      username: 'root',
      group: 'g1',
      tags: ['a', 'b', 'a'],
      color: '#569cd6',
      authKind: 'identity',
      password: 'pw',
      identityId: savedIdentity.id,
      startupCommand: 'tmux a',
      keepalive: false,
    });
    expect(saved.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  } finally {
    await close();
  }
}, 60_000);

it('host editor on a saved host: a failed save and a failed delete, then delete', async () => {
  const stored: Host = { ...newHost('h1'), label: 'web', hostname: 'web.lan', tags: ['x', 'y'], color: '#123456' };
  const vault = vaultWith({ hosts: [stored] });
  let failing = true;
  const { page, host, close } = await openPage((h) => {
    keepVault(h, vault);
    const save = h.answers.save_host;
    const remove = h.answers.delete_host;
    h.answers.save_host = (args) => (failing ? Promise.reject('write vault.json: disk full') : save(args));
    h.answers.delete_host = (args) => (failing ? Promise.reject('cannot delete') : remove(args));
  });
  try {
    await page.click('.host-card', { button: 'right' });
    await page.click('.ctx-menu .menu-item:has-text("Editar")');
    await page.locator('.host-editor').waitFor();
    expect(await inEditor(page, 'Tags (separados por coma)').inputValue()).toBe('x, y');
    // A colour outside the palette marks no swatch.
    expect(await page.locator('.color-swatch.on').count()).toBe(0);
    await inEditor(page, 'Etiqueta').fill('');
    expect(await texts(page, '.host-editor .modal-title')).toEqual(['Nuevo host…']);

    await page.click('.host-editor button:has-text("Guardar")');
    await page.locator('.host-editor .sm-msg:has-text("disk full")').waitFor();
    await page.click('.host-editor button:has-text("Eliminar")');
    await page.locator('.host-editor .sm-msg:has-text("cannot delete")').waitFor();
    await page.locator('.statusbar .sb-btn[title="Log"]').dispatchEvent('click'); // under the overlay
    expect(await texts(page, '.log-line.log-error .log-text')).toEqual(['write vault.json: disk full']);

    failing = false;
    await page.click('.host-editor button:has-text("Eliminar")');
    await page.locator('.host-editor').waitFor({ state: 'detached' });
    expect(host.commands('delete_host').map((r) => r.args)).toEqual([{ id: 'h1' }, { id: 'h1' }]);
    expect(vault.hosts).toEqual([]);
  } finally {
    await close();
  }
}, 60_000);

it('identity manager: fresh opening, label check, Generate held and answered, rows and keys', async () => {
  const withKey: Identity = { id: 'i1', label: 'work', username: 'me', password: null, privateKey: 'k', publicKey: 'ssh-ed25519 AAAA', passphrase: 'pp' };
  const vault = vaultWith({ hosts: [{ ...newHost('h1'), hostname: 'a', authKind: 'identity' }], identities: [withKey] });
  let release: (key: GeneratedKey) => void = () => {};
  const { page, host, close } = await openPage((h) => {
    keepVault(h, vault);
    h.answers.generate_key = () => new Promise<GeneratedKey>((resolve) => (release = resolve));
  });
  try {
    await page.evaluate(() => localStorage.setItem('ui.lang', 'en'));
    await page.reload();
    await page.click('.host-card', { button: 'right' });
    await page.click('.ctx-menu .menu-item:has-text("Edit")');
    await page.click('.sm-tabs button:has-text("Authentication")');
    await page.click('button:has-text("Identities…")');
    await page.locator(manager).waitFor();
    expect(await page.locator(`${manager} select`).evaluate((s: HTMLSelectElement) => s.selectedOptions[0].text)).toBe('Ed25519 (recommended)');
    expect(await texts(page, `${manager} select option`)).toEqual(['Ed25519 (recommended)', 'RSA 3072', 'ECDSA P-256']);
    expect(await texts(page, `${manager} .lt-row`)).toEqual(['work🔑']);
    expect(await page.locator(`${manager} .lt-row.on`).count()).toBe(0);
    expect(await page.locator(`${manager} input[type="password"]`).count()).toBe(2);

    await inManager(page, 'Label').fill('   ');
    await page.click(`${manager} button:has-text("Save")`);
    expect(await texts(page, `${manager} .sm-msg`)).toEqual(['label?']);
    expect(host.commands('save_identity')).toEqual([]);

    // Generate with an empty label sends the kind only, and is disabled until answered.
    await inManager(page, 'Label').fill('');
    await page.selectOption(`${manager} select`, 'rsa');
    await page.click(`${manager} button:has-text("Generate key…")`);
    expect(await page.locator(`${manager} button:has-text("Generate key…")`).isDisabled()).toBe(true);
    expect((await host.waitFor('generate_key')).map((r) => r.args)).toEqual([{ kind: 'rsa' }]);
    release(KEY);
    await page.locator(`${manager} .sm-msg:has-text("Save the identity to keep the key.")`).waitFor();
    expect(await page.locator(`${manager} button:has-text("Generate key…")`).isDisabled()).toBe(false);
    expect(await page.locator(`${manager} textarea`).evaluateAll((areas) => areas.map((a) => (a as HTMLTextAreaElement).value))).toEqual([
      KEY.privateKey,
      KEY.publicKey,
    ]);
    expect(host.commands('save_identity')).toEqual([]);

    // A row is edited as a copy; an answer that comes after another row was chosen is dropped.
    await inManager(page, 'Label').fill('new one');
    await page.click(`${manager} button:has-text("Generate key…")`);
    await host.waitFor('generate_key', 2);
    expect(host.commands('generate_key')[1].args).toEqual({ kind: 'rsa', comment: 'new one' });
    await page.click(`${manager} .lt-row`);
    release(KEY);
    await page.locator(`${manager} button:has-text("Generate key…"):not([disabled])`).waitFor();
    expect(await page.locator(`${manager} textarea`).evaluateAll((areas) => areas.map((a) => (a as HTMLTextAreaElement).value))).toEqual([
      'k',
      'ssh-ed25519 AAAA',
    ]);
    expect(await texts(page, `${manager} .sm-msg`)).toEqual(['']);
    expect(await page.locator(`${manager} .lt-row.on`).count()).toBe(1);

    // Emptied fields are saved as null; the label as typed.
    await inManager(page, 'Username').fill('');
    await inManager(page, 'Label').fill(' work ');
    await page.click(`${manager} button:has-text("Save")`);
    await host.waitFor('save_identity');
    expect(host.commands('save_identity')[0].args.item).toEqual({ ...withKey, label: ' work ', username: null });
    await page.waitForFunction(() => document.querySelectorAll('.wide-modal .lt-row.on').length === 0);

    // Deleting the fresh identity sends its id; the host removes nothing.
    await page.click(`${manager} button:has-text("Delete")`);
    await host.waitFor('delete_identity');
    expect(vault.identities.map((i) => i.label)).toEqual([' work ']);
    await page.click(`${manager} .modal-actions button:has-text("Close")`);
    expect(await page.locator(manager).count()).toBe(0);
    expect(await page.locator('.host-editor').count()).toBe(1);
  } finally {
    await close();
  }
}, 60_000);

it('snippets: Send runs the edited text on the SSH tab, a double click runs the stored one, "?" on a blank save', async () => {
  const vault = vaultWith({
    hosts: [{ ...newHost('h1'), hostname: 'a' }],
    snippets: [{ id: 's1', label: 'disk', command: 'df -h' }],
  });
  const { page, host, close } = await openPage((h) => keepVault(h, vault));
  const openSnippets = async () => {
    await page.click('.statusbar .sb-btn:has-text("⚡")');
    await page.locator(manager).waitFor();
  };
  try {
    // On the home tab a run sends nothing and closes.
    await openSnippets();
    expect(await texts(page, `${manager} .modal-title`)).toEqual(['Snippets']);
    expect(await page.locator(`${manager} .lt-row`).getAttribute('title')).toBe('df -h');
    await page.dblclick(`${manager} .lt-row`);
    expect(await page.locator(manager).count()).toBe(0);

    await page.click('.host-card');
    await host.waitFor('ssh_shell');
    await openSnippets();
    const send = page.locator(`${manager} button:has-text("Enviar")`);
    expect(await send.isDisabled()).toBe(true);
    await inManager(page, 'Etiqueta').fill(' ');
    await page.fill(`${manager} textarea`, 'echo a\necho b');
    await page.click(`${manager} button:has-text("Guardar")`);
    expect(await texts(page, `${manager} .sm-msg`)).toEqual(['?']);
    expect(host.commands('save_snippet')).toEqual([]);
    await send.click();
    expect(await page.locator(manager).count()).toBe(0);
    const written = (await host.waitFor('ssh_write')).map((r) => r.args);
    expect(written).toEqual([{ chanId: 'chan-1', data: Buffer.from('echo a\necho b\r').toString('base64') }]);

    // A double click selects the row, then runs the stored command, not the edited text.
    await openSnippets();
    await page.fill(`${manager} textarea`, 'not this');
    await page.dblclick(`${manager} .lt-row`);
    expect(await page.locator(manager).count()).toBe(0);
    expect((await host.waitFor('ssh_write', 2))[1].args).toEqual({ chanId: 'chan-1', data: Buffer.from('df -h\r').toString('base64') });
  } finally {
    await close();
  }
}, 60_000);
