// End to end: the real program (test build) with its vault's key in a desktop
// keyring, under Xvfb, driven through WebKitWebDriver. The keyring is GNOME
// Keyring on a private session bus (vlm-test-keyring); its own prompt
// (gcr-prompter) shows on the test's display and is answered with xdotool.
//
//   node e2e_keyring.mjs PROGRAM VLM_TEST_KEYRING
//
// Prints one line per case and closes with "N passed, M failed"; the exit
// status is 0 only when every case passed.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { startTestKeyring } from '../support/test_keyring.mjs';
import { check, equal, expect, finish, setupFailed } from './checks.mjs';
import { WebDriver, callInPage, sleep, startXvfb, tempHome, waitForExit } from './driver.mjs';
import { focus, key, typeText, visibleWindows } from './xdo.mjs';

const [program, keyringProgram] = process.argv.slice(2);
if (!program || !keyringProgram) {
  console.error('usage: node e2e_keyring.mjs PROGRAM VLM_TEST_KEYRING');
  process.exit(2);
}

const home = tempHome();
const configDir = path.join(home.XDG_CONFIG_HOME, 'com.orvandelkast.desktop');
const host = {
  id: 'host-1', label: 'db', hostname: '127.0.0.1', port: 2222, username: 'ci', group: null, tags: [],
  color: null, authKind: 'password', password: 'host-secret', identityId: null, startupCommand: null,
  keepalive: true,
};
const xvfb = await startXvfb();
let keyring = null;
let driver = null;
let env = null;
const call = (kind, name, args = {}) => driver.execAsync(callInPage, [kind, name, args]);

// Starts a command in the page without waiting for it (WebDriver runs one
// script at a time); `settled` resolves with its { ok, value | error }.
async function startCommand(name, args = {}) {
  const slot = `__pending_${name}_${Date.now()}`;
  await driver.exec(`window[arguments[0]] = window.__vlmBridge.invoke(arguments[1], arguments[2])
    .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })); return true;`, [slot, name, args]);
  return { settled: () => driver.execAsync(`window[arguments[0]].then(arguments[1]);`, [slot]) };
}

// The keyring's prompt ("Unlock Login Keyring"): a named window on the
// display that is not ours.
async function waitForPrompt() {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    const prompt = visibleWindows(env).find((w) => w.name && w.name !== 'Velmoran SSH Client');
    if (prompt) return prompt;
    await sleep(100);
  }
  throw new Error('no prompt from the keyring');
}

async function promptGone(prompt) {
  const until = Date.now() + 10000;
  while (visibleWindows(env).some((w) => w.id === prompt.id)) {
    if (Date.now() > until) throw new Error('the prompt stays');
    await sleep(100);
  }
}

async function restartProgram() {
  const pid = (await call('op', 'test.pid')).value;
  await driver.endSession();
  await waitForExit(pid);
  await driver.newSession(program);
}

const storedKey = () => JSON.parse(readFileSync(path.join(configDir, 'vault.json'), 'utf8')).hosts[0].password.key;

try {
  keyring = await startTestKeyring(keyringProgram, home, xvfb.display);
  env = { ...home.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: keyring.busAddress };
  driver = await WebDriver.start(env);
  await driver.newSession(program);

  await check('a saved password and the account token share one key, kept in the keyring only', async () => {
    // With a token the page resumes its account session after each start:
    // against a loopback port that refuses, never the real service.
    await driver.exec(`localStorage.setItem('vlmid.base', 'http://127.0.0.1:9'); return true;`);
    equal(await call('cmd', 'save_host', { item: host }), { ok: true, value: null }, 'save_host');
    equal(await call('op', 'storage.set', { key: 'vlmid.token', value: 'account-token' }), { ok: true, value: null },
      'storage.set');
    // No key file beside the vault (the lock file of its saves holds nothing).
    equal(readdirSync(configDir).sort(), ['protected_storage.json', 'vault.json', 'vault.json.lock'], 'files');
    const name = storedKey();
    expect(name.startsWith('keyring:'), `the vault's key ${name}`);
    const token = JSON.parse(Object.values(JSON.parse(readFileSync(path.join(configDir, 'protected_storage.json'), 'utf8')))[0]);
    equal(token.key, name, "the token's key");
    equal((await keyring.command('items')).items.length, 1, 'keyring items');
  });

  await check('a locked keyring asks through its own prompt while the window goes on; refusing fails the command', async () => {
    equal(await keyring.command('lock'), { ok: true }, 'lock');
    const before = readFileSync(path.join(configDir, 'vault.json'), 'utf8');
    // A new process asks the keyring again; the page's own get_vault waits at the prompt.
    await restartProgram();
    const pagesOwn = await waitForPrompt();
    // The main thread answers and draws while the prompt still waits.
    equal(await call('op', 'window.title'), { ok: true, value: 'Velmoran SSH Client' }, 'an operation meanwhile');
    equal(await driver.execAsync(`requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));`), true,
      'frames drawn meanwhile');
    expect(visibleWindows(env).some((w) => w.id === pagesOwn.id), 'the prompt went away before the window answered');
    focus(env, pagesOwn.id);
    key(env, 'Escape');
    await promptGone(pagesOwn);

    const vault = await startCommand('get_vault');
    const prompt = await waitForPrompt();
    focus(env, prompt.id);
    key(env, 'Escape');
    const refused = await vault.settled();
    expect(!refused.ok && refused.error.startsWith(`cannot use the vault file ${path.join(configDir, 'vault.json')} (kept unchanged): `) &&
      refused.error.endsWith('cannot reveal `password`: desktop keyring: it is locked, and the prompt to unlock it was dismissed'),
      `get_vault: ${JSON.stringify(refused)}`);
    equal(readFileSync(path.join(configDir, 'vault.json'), 'utf8'), before, 'the vault file');
  });

  await check('unlocking at the prompt lets the command go on', async () => {
    const vault = await startCommand('get_vault');
    const prompt = await waitForPrompt();
    focus(env, prompt.id);
    typeText(env, keyring.password);
    key(env, 'Return');
    const answer = await vault.settled();
    equal(answer.ok && answer.value.hosts[0].password, 'host-secret', `get_vault ${JSON.stringify(answer)}`);
    equal(await call('op', 'storage.get', { key: 'vlmid.token' }), { ok: true, value: 'account-token' }, 'token');
  });

  await check('a keyring locked since it started asks as well, and unlocking there lets the page go on', async () => {
    // As after a desktop login that did not unlock it: the key was not even
    // found then, and no prompt showed.
    equal(await keyring.command('restart-locked'), { ok: true }, 'restart-locked');
    await restartProgram();
    const prompt = await waitForPrompt();
    focus(env, prompt.id);
    typeText(env, keyring.password);
    key(env, 'Return');
    await promptGone(prompt);
    const answer = await call('cmd', 'get_vault');
    equal(answer.ok && answer.value.hosts[0].password, 'host-secret', `get_vault ${JSON.stringify(answer)}`);
    equal(await call('op', 'storage.get', { key: 'vlmid.token' }), { ok: true, value: 'account-token' }, 'token');
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await keyring?.stop();
  await xvfb.stop();
  await home.remove();
}

finish();
