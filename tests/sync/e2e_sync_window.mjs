// End to end: the real window (test build, under Xvfb, driven through
// WebKitWebDriver) signs in to the stand-in sync service through the account
// dialog and stays in step with installation B (the interface's sync client
// in Node over vlm-headless); a pull holding an odd doc goes on and logs it;
// it resumes after a restart, takes over a token left in plain local storage,
// and signs out. The token and the synced
// password are in no file of the window's HOME but session.json.
//
//   node e2e_sync_window.mjs PROGRAM VLM_HEADLESS ARTIFACTS_DIR
//
// Prints one line per check and "N passed, M failed"; exit status 0 only when
// every check passed. Keeps screenshots of the dialog's two views and of the
// log line of a skipped doc in ARTIFACTS_DIR.
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { start } from '../../ui/src/testing/syncService.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, callInPage, startXvfb } from '../window/driver.mjs';
import { Installation, installationHome, readJsonFile, until } from './installation.mjs';

const [program, headless, artifacts] = process.argv.slice(2);
if (!program || !headless || !artifacts) {
  console.error('usage: node e2e_sync_window.mjs PROGRAM VLM_HEADLESS ARTIFACTS_DIR');
  process.exit(2);
}

const EMAIL = 'ops@example.org';
const PASS = 'window passphrase';
const B_PASSWORD = 'password saved on B';
const service = await start({ lifetimeMs: 5 * 60 * 1000 });
service.control('account', { email: EMAIL, pass: PASS });

const home = installationHome();
const b = new Installation('B', headless, service.base);
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
let driver = null;

const host = (id, fields) => ({
  id, label: id, hostname: `${id}.example.org`, port: 22, username: 'me', group: null, tags: [], color: null,
  authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true, ...fields,
});
const inPage = async (kind, name, args = {}) => {
  const answer = await driver.execAsync(callInPage, [kind, name, args]);
  if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
  return answer.value;
};
const signedInAndOnline = () =>
  driver.waitFor(`const b = document.querySelector('.acct-btn'); return b && b.title === arguments[0] && !!b.querySelector('.sync-dot.on');`,
    20000, [EMAIL]);

// Every file under `dir` holding one of `needles`, as paths relative to it.
function filesHolding(dir, needles) {
  const found = [];
  const walk = (current) => {
    for (const entry of readdirSync(current, { withFileTypes: true })) {
      const file = path.join(current, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile()) {
        const bytes = readFileSync(file);
        if (needles.some((needle) => bytes.includes(needle))) found.push(path.relative(dir, file));
      }
    }
  };
  walk(dir);
  return found.sort();
}

// Keeps a picture of the window once the dialog's entrance has ended.
async function screenshot(name) {
  await driver.waitFor(`return document.getAnimations().every((a) => a.playState !== 'running');`);
  await driver.saveScreenshot(artifacts, name);
}

async function restart() {
  await driver.endSession();
  await driver.newSession(program);
}

let token;
try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  // The page reads `vlmid.base` at every request; set before the page loads.
  await driver.exec(`localStorage.setItem('vlmid.base', arguments[0]); localStorage.setItem('ui.lang', 'en');
    window.__leaving = true; location.reload(); return true;`, [service.base]);
  await until('the page loaded again', () =>
    driver.exec(`return !window.__leaving && !!window.__vlmBridge && !!document.querySelector('.acct-btn');`));

  await check('signs in through the account dialog; the service sees the page\'s preflights from app://main', async () => {
    await driver.click('.acct-btn');
    await driver.waitFor(`return !!document.querySelector('.modal.account-modal input[type=email]');`);
    await driver.typeInto('.account-modal input[type=email]', EMAIL);
    await driver.typeInto('.account-modal input[type=password]', PASS);
    await screenshot('account-sign-in.png');
    await driver.click('.account-modal .vlm-actions button.primary');
    await driver.waitFor(`return !document.querySelector('.account-modal');`);
    await signedInAndOnline();
    const preflights = service.control('log').filter((r) => r.method === 'OPTIONS');
    expect(preflights.length > 0, 'no preflight');
    equal([...new Set(preflights.map((r) => r.headers.origin))], ['app://main'], 'preflight origins');
    token = (await inPage('op', 'storage.get', { key: 'vlmid.token' }));
    // Compared, never printed: test output carries no token.
    expect(typeof token === 'string' && token.length > 20, 'no protected token');
    const session = readJsonFile(home.files.session);
    equal([session?.email, session?.token === token], [EMAIL, true], 'session.json (e-mail, same token)');
  });

  await check('a host saved in the window reaches B; one with a password saved on B reaches the window', async () => {
    await b.client.syncLogin(EMAIL, PASS);
    await until('B online', () => b.status.online);
    // Through the store's own action, as the host editor saves.
    const saved = await driver.execAsync(`const [item, done] = arguments;
      window.__vlmBridge.store.getState().saveHost(item).then(() => done(true), (e) => done(String(e)));`, [host('from-window')]);
    equal(saved, true, 'saveHost');
    await until('the window\'s host on B', () => b.vaultFile().hosts.some((h) => h.id === 'from-window'));
    await b.save('hosts', host('from-b', { password: B_PASSWORD }));
    await driver.waitFor(`return [...document.querySelectorAll('.host-card')].some((c) => c.textContent.includes('from-b'));`);
    const fromB = (await inPage('cmd', 'get_vault')).hosts.find((h) => h.id === 'from-b');
    equal(fromB.password, B_PASSWORD, 'the password in the window\'s vault');
  });

  await check('a pull holding an odd doc applies the rest and logs one line naming it, never its data; the session stays', async () => {
    await b.client.syncLogout(); // so that only the window pulls the scripted answer
    const seq = Math.max(...service.control('docs', { email: EMAIL, app: 'brenvik' }).map((doc) => doc.seq));
    const docs = [
      { id: 'hosts:odd', rev: { n: 1 }, seq, data: 'odd data' },
      { id: 'hosts:after-odd', rev: 'w1', seq, data: host('after-odd') },
    ];
    service.control('script', { method: 'GET', path: '/apps/', answers: [{ status: 200, body: JSON.stringify({ docs, seq }) }] });
    service.control('frame', { email: EMAIL, data: JSON.stringify({ t: 'change', app: 'brenvik', seq }) });
    await driver.waitFor(`return [...document.querySelectorAll('.host-card')].some((c) => c.textContent.includes('after-odd'));`);
    await driver.click('.sb-btn[title="Log"]');
    await driver.waitFor(`return !!document.querySelector('.log-panel');`);
    const lines = await driver.exec(`return [...document.querySelectorAll('.log-line')]
      .filter((l) => l.textContent.includes('vlm-id:')).map((l) => [l.className, l.querySelector('.log-text').textContent]);`);
    equal(lines, [['log-line log-error', 'vlm-id: skipped doc hosts:odd: its data is not an object.']], 'the log');
    await signedInAndOnline();
    await driver.saveScreenshot(artifacts, 'sync-skipped-doc.png');
  });

  await check('the token and the synced password are in no file of the window\'s HOME but session.json', async () => {
    await driver.endSession();
    equal(filesHolding(home.root, [token, B_PASSWORD]), [path.relative(home.root, home.files.session)], 'files holding them');
  });

  await check('a restart resumes the session (session.json written again)', async () => {
    rmSync(home.files.session);
    await driver.newSession(program);
    await signedInAndOnline();
    await until('session.json written again', () => readJsonFile(home.files.session)?.token === token);
  });

  await check('a token in plain local storage moves to protected storage', async () => {
    const legacy = service.control('token', { email: EMAIL });
    await inPage('op', 'storage.remove', { key: 'vlmid.token' });
    await driver.exec(`localStorage.setItem('vlmid.token', arguments[0]); return true;`, [legacy]);
    await restart();
    await signedInAndOnline();
    equal(await driver.exec(`return localStorage.getItem('vlmid.token');`), null, 'the plain token');
    equal(await inPage('op', 'storage.get', { key: 'vlmid.token' }) === legacy, true, 'the protected token is the moved one');
    equal(service.control('log').filter((r) => r.path.startsWith('/ws?')).at(-1).path === `/ws?token=${legacy}`, true,
      'the socket\'s token is the moved one');
  });

  await check('signs out through the dialog: session.json removed, the sign-in form shown', async () => {
    await driver.click('.acct-btn');
    await driver.waitFor(`return !!document.querySelector('.account-modal .vlm-actions button.danger');`);
    await screenshot('account-signed-in.png');
    await driver.click('.account-modal .vlm-actions button.danger');
    await driver.waitFor(`return !!document.querySelector('.account-modal input[type=email]');`);
    await until('session.json removed', () => !existsSync(home.files.session));
    equal(await inPage('op', 'storage.get', { key: 'vlmid.token' }), null, 'the protected token');
    equal(await driver.exec(`return document.querySelector('.acct-btn').title;`), 'vlm-id', 'the account button');
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  await b.stop().catch(setupFailed);
  await service.close();
  await home.remove();
}

finish();
