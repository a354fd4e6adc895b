// End to end: secrets go nowhere they must not. Markers, new each run, serve
// as a host's password, an identity's password, private key and passphrase,
// the passwords of keyboard-interactive and of a failed sign-in, the
// password and key passphrase named by an imported export file, the key
// generate_key makes and the account token. vlm-headless saves them,
// connects with them to real sshds (password; keyboard-interactive through
// PAM; a key with its passphrase; a wrong password), imports them, writes
// the account-session file and runs a local terminal. Then each marker, also
// in hex and Base64, is looked for in every answer, error text, "app:log"
// line and event payload, in the driver's stderr, in every file under its
// HOME, XDG directories and TMPDIR, and in the environment and arguments of
// its child processes (sampled throughout). Only the answers meant to return
// secrets (get_vault, generate_key, vlm_shared_read) and the account-session
// file (the token, in its plain form) may hold them.
//
// With PROGRAM (a test build of the window), the real window under Xvfb
// signs in to the stand-in account service through its dialog (the account
// password a marker, the token it is given another), saves a host with a
// password through the interface's store and connects with it; then the
// markers are looked for in the page's console (the program's output), in
// the events the page received, in every file under the window's HOME, XDG
// directories and TMPDIR (web view storage included) and in the environment
// and arguments of the web view's processes.
//
// The harness is seen to find a marker planted in a real "app:log" line
// (the path of a damaged vault, which the host logs) and one the page writes
// to its console.
//
//   node e2e_secrets.mjs VLM_HEADLESS VLM_TEST_SSHD [PROGRAM]
//
// Prints one line per check, "FIGURE secrets headless|window ..." with the
// hits per place, and "N passed, M failed"; exit status 0 only when every
// check passed, 77 when no sshd can run here.
import { spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { reportFigures } from '../support/figures.mjs';
import { HeadlessHost } from '../support/headless.mjs';
import { startTestSshd, startTestSshdOrSkip } from '../support/test_sshd.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, callInPage, freePort, pollUntil, startXvfb, tempHome } from '../window/driver.mjs';
import { start as startSyncService } from '../../ui/src/testing/syncService.mjs';
import { SecretScan, newMarker } from './secret_scan.mjs';

const [headless, sshdProgram, program] = process.argv.slice(2);
if (!headless || !sshdProgram) {
  console.error('usage: node e2e_secrets.mjs VLM_HEADLESS VLM_TEST_SSHD [PROGRAM]');
  process.exit(2);
}

const PLACES = ['answers', 'errors', 'app:log', 'events', 'stderr', 'files', 'processes'];
const WINDOW_PLACES = ['console', 'app:log', 'events', 'files', 'processes'];
const EVENTS = ['app:log', 'ssh:data', 'ssh:closed', 'ssh:connclosed', 'ssh:hostkey', 'pty:data', 'pty:closed'];
// Answers that exist to return secrets.
const REVEALING = new Set(['get_vault', 'generate_key', 'vlm_shared_read']);

const M = Object.fromEntries(['hostPassword', 'kbdPassword', 'wrongPassword', 'identityPassword', 'passphrase',
  'importPassword', 'importPassphrase', 'token'].map((name) => [name, newMarker(name)]));

// The private part of an OpenSSH private key (openssh-key-v1): the
// encrypted section of a key with a passphrase, the Ed25519 seed of one
// without.
function privateKeyBytes(keyText) {
  const body = keyText.replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
  const bytes = Buffer.from(body, 'base64');
  let at = 'openssh-key-v1\0'.length;
  const string = (from = bytes) => {
    const length = from.readUInt32BE(at);
    const value = from.subarray(at + 4, at + 4 + length);
    at += 4 + length;
    return value;
  };
  const cipher = string().toString();
  string();  // kdf name
  string();  // kdf options
  const keys = bytes.readUInt32BE(at);
  at += 4;
  for (let i = 0; i < keys; i++) string();  // public keys
  const section = string();
  if (cipher !== 'none') return section;
  at = 8;  // check numbers
  string(section);  // key type
  string(section);  // public key
  return string(section).subarray(0, 32);  // seed, then the public key again
}

function makeKey(file, passphrase) {
  const made = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-C', 'secrets', '-f', file]);
  if (made.status !== 0) throw new Error(`ssh-keygen: ${made.stderr}`);
  return { privateKey: readFileSync(file, 'utf8'), publicKey: readFileSync(`${file}.pub`, 'utf8').trim() };
}

const host = (id, sshd, fields) => ({
  id, label: id, hostname: sshd.host, port: sshd.port, username: sshd.user, group: null, tags: [], color: null,
  authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true, ...fields,
});
const knownHost = (sshd) => ({
  host: sshd.host, port: sshd.port, keyType: sshd.hostKey.split(' ')[0], key: sshd.hostKey,
  fingerprint: sshd.hostKeyFingerprint,
});

// Sorts one driver's transcript into the places searched: answers (but the
// revealing ones), error texts, "app:log" lines, other events.
function lookInTranscript(scan, transcript) {
  const commands = new Map();
  for (const { from, line } of transcript) {
    const message = JSON.parse(line);
    if (from === 'test') {
      commands.set(message.id, message.cmd);
    } else if ('event' in message) {
      scan.look(message.event === 'app:log' ? 'app:log' : 'events', `event ${message.event}`, JSON.stringify(message.payload));
    } else if (!message.ok) {
      scan.look('errors', `error of ${commands.get(message.id)}`, message.error);
    } else if (!REVEALING.has(commands.get(message.id))) {
      scan.look('answers', `answer of ${commands.get(message.id)}`, JSON.stringify(message.value));
    }
  }
}

// The check that no marker was found anywhere `scan` searched, in at least
// `leastProcesses` processes; prints what was searched and reports the figures.
async function checkNothingFound(prefix, part, scan, leastProcesses, fewProcesses) {
  await check(`${prefix}no marker in any place searched`, async () => {
    for (const line of scan.coverage()) console.log(`    searched ${line}`);
    console.log(`    searched ${scan.processesSeen.size} processes`);
    expect(scan.processesSeen.size >= leastProcesses, fewProcesses);
    equal(scan.describeHits(), [], 'markers found');
  });
  reportFigures('secrets', part, `${scan.figures()} markers=${scan.markers.size} processes=${scan.processesSeen.size}`);
}

// A driver whose transcript and stderr are kept for the scan.
function startHost(env) {
  const transcript = [];
  const driver = new HeadlessHost(headless, env, { stderr: 'pipe', transcript });
  const stderr = [];
  driver.child.stderr.on('data', (chunk) => stderr.push(chunk));
  return { driver, transcript, stderr: () => Buffer.concat(stderr) };
}

// A private HOME and XDG directories with a TMPDIR and an APPDATA (the
// account-session file's directory) of their own.
function privateHome() {
  const home = tempHome();
  const tmp = path.join(home.root, 'tmp');
  const appdata = path.join(home.root, 'appdata');
  for (const dir of [tmp, appdata]) mkdirSync(dir, { mode: 0o700 });
  return { home, env: { ...home.env, TMPDIR: tmp, APPDATA: appdata }, sessionFile: path.join(appdata, 'vlm-id', 'session.json') };
}

const sshdA = await startTestSshdOrSkip(sshdProgram, ['--password', M.hostPassword]);
const sshdB = await startTestSshd(sshdProgram, ['--password', M.kbdPassword, '--config', 'PasswordAuthentication no']);
// The test's own inputs (key files, the export) live apart from the host's
// directories, which are searched whole.
const inputs = mkdtempSync(path.join(os.tmpdir(), 'vlm-secrets-inputs-'));
const { home, env, sessionFile } = privateHome();
const scan = new SecretScan(PLACES);
for (const [name, value] of Object.entries(M)) scan.add(name, value);

const userKey = makeKey(path.join(inputs, 'user_key'), M.passphrase);
scan.add('privateKey', privateKeyBytes(userKey.privateKey));
appendFileSync(sshdA.authorizedKeysPath, `${userKey.publicKey}\n`);
const importDir = path.join(inputs, 'export');
mkdirSync(importDir);
const importKey = makeKey(path.join(importDir, 'work_key'), M.importPassphrase);
scan.add('importKey', privateKeyBytes(importKey.privateKey));
writeFileSync(path.join(importDir, 'export.json'), JSON.stringify({
  hosts: [{ alias: 'imported', address: '127.0.0.1', port: sshdA.port, username: 'me', password: M.importPassword },
    { alias: 'imported-key', address: '127.0.0.1', port: sshdA.port, username: 'me-too', identity_file: 'work_key', auth: 'publicKey' }],
  keys: [{ label: 'work', file: 'work_key', passphrase: M.importPassphrase }],
}));

const run = startHost(env);
const { driver } = run;
const stopSampling = scan.sampleProcesses('processes', driver.child.pid);

try {
  await check('secrets are saved and come back through get_vault', async () => {
    await driver.call('save_identity', { item: { id: 'id-key', label: 'key', username: sshdA.user, password: M.identityPassword,
      privateKey: userKey.privateKey, publicKey: userKey.publicKey, passphrase: M.passphrase } });
    await driver.call('save_host', { item: host('h-password', sshdA, { password: M.hostPassword }) });
    await driver.call('save_host', { item: host('h-kbd', sshdB, { password: M.kbdPassword }) });
    await driver.call('save_host', { item: host('h-key', sshdA, { authKind: 'identity', identityId: 'id-key' }) });
    await driver.call('save_host', { item: host('h-wrong', sshdA, { password: M.wrongPassword }) });
    await driver.call('knownhost_add', { item: knownHost(sshdA) });
    await driver.call('knownhost_add', { item: knownHost(sshdB) });
    const vault = await driver.call('get_vault');
    equal(vault.hosts.map((h) => h.password), [M.hostPassword, M.kbdPassword, null, M.wrongPassword], 'host passwords');
    const identity = vault.identities[0];
    equal([identity.password, identity.privateKey, identity.passphrase], [M.identityPassword, userKey.privateKey, M.passphrase],
      'identity secrets');
  });

  await check('connects with a password, keyboard-interactive and a key with its passphrase; a shell runs', async () => {
    const vault = await driver.call('get_vault');
    const connIds = [];
    for (const id of ['h-password', 'h-kbd', 'h-key']) {
      connIds.push(await driver.call('ssh_connect', { host: vault.hosts.find((h) => h.id === id) }));
    }
    // sshd may write its log line after the client is already in.
    const methods = ['Accepted password', 'Accepted keyboard-interactive/pam', 'Accepted publickey'];
    await pollUntil(() => readFileSync(sshdA.logPath, 'utf8') + readFileSync(sshdB.logPath, 'utf8'),
      (logs) => methods.every((method) => logs.includes(method)), `the sshds' logs to show ${methods.join(', ')}`);
    const chanId = await driver.call('ssh_shell', { connId: connIds[0], cols: 80, rows: 24 });
    await driver.call('ssh_write', { chanId, data: Buffer.from('echo shell-$((6*7)); exit\n').toString('base64') });
    await driver.waitForEvent('ssh:closed', (p) => p.id === chanId);
    const output = driver.events.filter((e) => e.event === 'ssh:data' && e.payload.id === chanId)
      .map((e) => Buffer.from(e.payload.data, 'base64').toString()).join('');
    expect(output.includes('shell-42'), `shell output: ${JSON.stringify(output)}`);
    for (const connId of connIds) await driver.call('ssh_disconnect', { connId });
  });

  await check('a failed sign-in answers without the password', async () => {
    const vault = await driver.call('get_vault');
    const failed = await driver.call('ssh_connect', { host: vault.hosts.find((h) => h.id === 'h-wrong') }).then(
      () => 'connected', (error) => error.hostError);
    equal(failed, `authentication failed for ${sshdA.user}@${sshdA.host}:${sshdA.port}`, 'answer');
  });

  await check('a generated key is saved as an identity', async () => {
    const generated = await driver.call('generate_key', { kind: 'ed25519', comment: 'made here' });
    scan.add('generatedKey', privateKeyBytes(generated.privateKey));
    await driver.call('save_identity', { item: { id: 'id-generated', label: 'generated', username: null, password: null,
      privateKey: generated.privateKey, publicKey: generated.publicKey, passphrase: null } });
  });

  await check('an import naming a password, a key and its passphrase', async () => {
    const summary = await driver.call('import_brenvik', { path: path.join(importDir, 'export.json') });
    equal([summary.hostsAdded, summary.identitiesAdded, summary.skipped], [2, 1, []], 'summary');
    const vault = await driver.call('get_vault');
    equal(vault.hosts.some((h) => h.password === M.importPassword), true, 'the imported password');
    const work = vault.identities.find((i) => i.label === 'work');
    equal([work?.privateKey, work?.passphrase], [importKey.privateKey, M.importPassphrase], 'the imported key');
  });

  await check('the account-session file keeps the token', async () => {
    await driver.call('vlm_shared_write', { token: M.token, email: 'me@example.org' });
    equal(await driver.call('vlm_shared_read'), { email: 'me@example.org', token: M.token }, 'vlm_shared_read');
    equal(JSON.parse(readFileSync(sessionFile, 'utf8')).token, M.token, 'session.json');
  });

  await check('a local terminal runs (a child process to look at)', async () => {
    const id = await driver.call('pty_open', { shell: '/bin/sh', cols: 80, rows: 24 });
    scan.lookInProcesses('processes', driver.child.pid);
    await driver.call('pty_write', { id, data: Buffer.from('echo pty-$((6*7)); exit\n').toString('base64') });
    await driver.waitForEvent('pty:closed', (p) => p.id === id);
  });

  await driver.end();
  stopSampling();
  lookInTranscript(scan, run.transcript);
  scan.look('stderr', 'stderr', run.stderr());
  scan.lookInTree('files', home.root, { allowed: { [sessionFile]: ['token'] } });

  await checkNothingFound('', 'headless', scan, 1, 'no child process was seen');

  await check('the harness finds a marker planted in an "app:log" line, and in hex and Base64', async () => {
    const planted = newMarker('planted');
    const plantedScan = new SecretScan(PLACES);
    plantedScan.add('planted', planted);
    // The host logs the path of a vault it cannot use when a connect needs it.
    const { home: plantedHome, env: plantedEnv } = privateHome();
    const configHome = path.join(plantedHome.root, `config-${planted}`);
    mkdirSync(path.join(configHome, 'com.orvandelkast.desktop'), { recursive: true });
    writeFileSync(path.join(configHome, 'com.orvandelkast.desktop', 'vault.json'), '{');
    const plantedRun = startHost({ ...plantedEnv, XDG_CONFIG_HOME: configHome });
    const closedPort = await freePort();
    await plantedRun.driver.call('ssh_connect', { host: host('h', { host: '127.0.0.1', port: closedPort, user: 'me' }, {}) })
      .catch(() => {});
    await plantedRun.driver.end();
    lookInTranscript(plantedScan, plantedRun.transcript);
    await plantedHome.remove();
    equal(plantedScan.hitsIn('app:log').map((hit) => hit.form), ['plain'], 'hits in app:log');
    const bytes = Buffer.from(planted);
    for (const [form, text] of [['hex', bytes.toString('hex')], ['HEX', bytes.toString('hex').toUpperCase()],
      ['base64', Buffer.concat([Buffer.from('x'), bytes]).toString('base64')],
      ['base64', Buffer.concat([Buffer.from('xy'), bytes, Buffer.from('z')]).toString('base64url')]]) {
      const before = plantedScan.hits.length;
      plantedScan.look('events', form, `{"text":"${text}"}`);
      equal(plantedScan.hits.slice(before).map((hit) => hit.form), [form], `found in ${form}`);
    }
  });
  if (program) await windowPart();
} catch (error) {
  setupFailed(error);
} finally {
  stopSampling();
  await driver.kill();
  await sshdA.stop();
  await sshdB.stop();
  rmSync(inputs, { recursive: true, force: true });
  await home.remove();
}

finish();

// The real window signs in to the stand-in account service, saves a host
// with a password and connects with it.
async function windowPart() {
  // The host's password is the test sshd's, a marker of the headless part.
  const W = { accountPassword: newMarker('accountPassword'), hostPassword: M.hostPassword };
  const EMAIL = 'secrets@example.org';
  const windowScan = new SecretScan(WINDOW_PLACES);
  for (const [name, value] of Object.entries(W)) windowScan.add(name, value);
  const service = await startSyncService({ lifetimeMs: 5 * 60 * 1000 });
  service.control('account', { email: EMAIL, pass: W.accountPassword });
  const { home: windowHome, env: windowEnv, sessionFile: windowSession } = privateHome();
  const xvfb = await startXvfb();
  const output = [];
  let browser = null;
  let stopWindowSampling = () => {};
  const inPage = async (name, args = {}) => {
    const answer = await browser.execAsync(callInPage, ['cmd', name, args]);
    if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
    return answer.value;
  };
  try {
    browser = await WebDriver.start({ ...windowEnv, DISPLAY: xvfb.display }, { onOutput: (chunk) => output.push(chunk) });
    stopWindowSampling = windowScan.sampleProcesses('processes', browser.child.pid);
    await browser.newSession(program);
    await browser.exec(`localStorage.setItem('vlmid.base', arguments[0]); localStorage.setItem('ui.lang', 'en');
      window.__leaving = true; location.reload(); return true;`, [service.base]);
    await browser.waitFor(`return !window.__leaving && !!window.__vlmBridge && !!document.querySelector('.acct-btn');`);
    // Every event the page hears, for the scan.
    await browser.execAsync(`const [names, done] = arguments; window.__heard = [];
      Promise.all(names.map((name) => window.__vlmBridge.listen(name, (payload) => window.__heard.push([name, payload]))))
        .then(() => done(true));`, [EVENTS]);

    await check('window: signs in through the account dialog; the token is kept protected', async () => {
      await browser.click('.acct-btn');
      await browser.waitFor(`return !!document.querySelector('.modal.account-modal input[type=email]');`);
      await browser.typeInto('.account-modal input[type=email]', EMAIL);
      await browser.typeInto('.account-modal input[type=password]', W.accountPassword);
      await browser.click('.account-modal .vlm-actions button.primary');
      await browser.waitFor(`const b = document.querySelector('.acct-btn');
        return !document.querySelector('.account-modal') && b && b.title === arguments[0] && !!b.querySelector('.sync-dot.on');`,
      20000, [EMAIL]);
      const token = (await browser.execAsync(callInPage, ['op', 'storage.get', { key: 'vlmid.token' }])).value;
      expect(typeof token === 'string' && token.length > 20, 'no protected token');
      windowScan.add('accountToken', token);
      equal(JSON.parse(readFileSync(windowSession, 'utf8')).token === token, true, 'session.json holds the token');
    });

    await check('window: a host saved with a password reaches the service, and connects with it', async () => {
      const saved = host('w-host', sshdA, { password: W.hostPassword });
      const done = await browser.execAsync(`const [item, done] = arguments;
        window.__vlmBridge.store.getState().saveHost(item).then(() => done(true), (e) => done(String(e)));`, [saved]);
      equal(done, true, 'saveHost');
      await until(() => service.control('docs', { email: EMAIL, app: 'brenvik' }).some((d) => d.id === 'hosts:w-host'));
      await inPage('knownhost_add', { item: knownHost(sshdA) });
      const vault = await inPage('get_vault');
      const connId = await inPage('ssh_connect', { host: vault.hosts.find((h) => h.id === 'w-host') });
      await inPage('ssh_disconnect', { connId });
    });

    const planted = newMarker('planted');
    await browser.exec(`console.log('planted', arguments[0]); return true;`, [planted]);
    const heard = await browser.exec(`return JSON.stringify(window.__heard);`);
    await browser.endSession();
    for (const [name, payload] of JSON.parse(heard)) {
      windowScan.look(name === 'app:log' ? 'app:log' : 'events', `event ${name}`, JSON.stringify(payload));
    }
    await browser.stop();
    browser = null;
    stopWindowSampling();
    const consoleText = Buffer.concat(output);
    windowScan.look('console', 'the program\'s output', consoleText);
    windowScan.lookInTree('files', windowHome.root, { allowed: { [windowSession]: ['accountToken'] } });

    await checkNothingFound('window: ', 'window', windowScan, 2, 'the web view\'s processes were not seen');

    await check('window: the harness finds a marker the page wrote to its console', async () => {
      const plantedScan = new SecretScan(['console']);
      plantedScan.add('planted', planted);
      plantedScan.look('console', 'the program\'s output', consoleText);
      equal(plantedScan.hitsIn('console').map((hit) => hit.form), ['plain'], 'hits in the console');
    });
  } finally {
    stopWindowSampling();
    await browser?.stop();
    await xvfb.stop();
    await service.close();
    await windowHome.remove();
  }
}

// Polls `condition` every 50 ms for up to 20 s.
async function until(condition) {
  for (const end = Date.now() + 20000; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 50))) {
    if (await condition()) return;
  }
  throw new Error(`timed out waiting for ${condition}`);
}
