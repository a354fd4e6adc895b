// End to end: two installations, A and B, kept in step through the stand-in
// sync service, each the interface's real sync client over its own
// vlm-headless (own HOME, XDG directories and APPDATA). The checks read the
// files the hosts write.
//
//   node e2e_sync.mjs VLM_HEADLESS
//
// Prints one line per check and "N passed, M failed"; exit status 0 only when
// every check passed.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { start } from '../../ui/src/testing/syncService.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { Installation, readJsonFile, until } from './installation.mjs';

const [headless] = process.argv.slice(2);
if (!headless) {
  console.error('usage: node e2e_sync.mjs VLM_HEADLESS');
  process.exit(2);
}

const EMAIL = 'Ops@Example.org';
const PASS = 'a long passphrase';
const APP = 'brenvik';
const service = await start({ lifetimeMs: 5 * 60 * 1000 });
service.control('account', { email: EMAIL, pass: PASS });

let counter = 0;
const id = () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`;
const host = (fields) => ({
  id: id(), label: 'web', hostname: 'web.example.org', port: 22, username: 'deploy', group: null, tags: [], color: null,
  authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true, ...fields,
});
const identity = (label, privateKey) => ({
  id: id(), label, username: 'deploy', password: null, privateKey, publicKey: null, passphrase: null,
});
const byId = (list, wanted) => list.find((record) => record.id === wanted);
const serviceDoc = (docId) => service.control('docs', { email: EMAIL, app: APP }).find((doc) => doc.id === docId);
const online = (installation) => until(`${installation.name} online`, () => installation.status.online);

const a = new Installation('A', headless, service.base);
const b = new Installation('B', headless, service.base);
const c = new Installation('C', headless, service.base);
const ODD = 'odd@example.org';
// A host of its own server (no two replace each other as duplicates).
const server = (label) => host({ label, hostname: `${label}.example.org` });
const nested = (levels) => `${'['.repeat(levels)}${']'.repeat(levels)}`;

try {
  await check('(1) A signs in, B follows its saves and deletions; A signs out', async () => {
    await a.client.syncLogin(EMAIL.toLowerCase(), PASS);
    // Compared, never printed: test output carries no token.
    const session = readJsonFile(a.files.session);
    equal([session?.email, session?.token === a.token], [EMAIL, true], 'A session.json (e-mail, same token)');
    await b.client.syncLogin(EMAIL, PASS);
    await Promise.all([online(a), online(b)]);

    const web = host({ password: 'host secret' });
    const key = identity('deploy', 'KEY OF A');
    await a.save('hosts', web);
    await a.save('identities', key);
    await until('both records on B', () => byId(b.vaultFile().hosts, web.id) && byId(b.vaultFile().identities, key.id));
    const onB = await b.host.call('get_vault');
    equal(byId(onB.hosts, web.id).password, 'host secret', 'the host password on B');
    equal(byId(onB.identities, key.id).privateKey, 'KEY OF A', 'the private key on B');

    await a.remove('hosts', web.id);
    await until('the host gone from B', () => !byId(b.vaultFile().hosts, web.id));

    await a.client.syncLogout();
    await until('A session.json removed', () => !existsSync(a.files.session));
    equal(a.status, { online: false, email: '' }, 'A status');
    await a.client.syncLogin(EMAIL, PASS);
    await online(a);
  });

  await check('(2) both edit one host while the service answers 500; after it recovers, one record everywhere', async () => {
    const shared = host({ label: 'shared' });
    await a.save('hosts', shared);
    await until('the host on B', () => byId(b.vaultFile().hosts, shared.id));
    service.control('script', { method: 'PUT', answers: [{ status: 500 }, { status: 500 }] });
    await a.save('hosts', { ...shared, label: 'edited on A' });
    await b.save('hosts', { ...shared, label: 'edited on B', port: 2222 });
    equal([a.pending, b.pending], [[`hosts:${shared.id}`], [`hosts:${shared.id}`]], 'queued on both');

    service.control('dropSockets'); // each reopened socket flushes its queue
    await until('both queues sent', () => a.pending.length === 0 && b.pending.length === 0);
    const settled = await until('one record everywhere', () => {
      const onA = byId(a.vaultFile().hosts, shared.id);
      const onB = byId(b.vaultFile().hosts, shared.id);
      const onService = serviceDoc(`hosts:${shared.id}`).data;
      return JSON.stringify(onA) === JSON.stringify(onB) && onA.label === onService.label && onA.port === onService.port && onA;
    });
    expect(['edited on A', 'edited on B'].includes(settled.label), `label ${settled.label}`);
    equal(a.vaultFile().hosts.filter((h) => h.id === shared.id).length, 1, 'copies on A');
  });

  await check('(3) while A is offline, B changes a record and A pushes another: A gets B\'s change once back', async () => {
    await Promise.all([online(a), online(b)]);
    const fromB = host({ label: 'from B', hostname: 'b.example.org' });
    const fromA = host({ label: 'from A', hostname: 'a.example.org' });
    const closes = a.statuses.length;
    service.control('dropSockets', { token: a.token });
    await until('A offline', () => a.statuses.length > closes && !a.status.online);
    await b.save('hosts', fromB);
    await a.save('hosts', fromA); // answered with a change number above B's
    expect(!a.status.online, 'A came back too early');
    await until('B\'s change on A', () => byId(a.vaultFile().hosts, fromB.id));
    await until('A\'s change on B', () => byId(b.vaultFile().hosts, fromA.id));
  });

  await check('(4) B signs in holding an identity of A\'s label with another key: both kept', async () => {
    await b.client.syncLogout();
    const mine = identity('deploy', 'KEY OF B'); // saved while signed out
    await b.save('identities', mine);
    await b.client.syncLogin(EMAIL, PASS);
    const keys = async (installation) =>
      (await installation.host.call('get_vault')).identities.filter((i) => i.label === 'deploy').map((i) => i.privateKey).sort();
    equal(await keys(b), ['KEY OF A', 'KEY OF B'], 'identities on B');
    await until('both identities on A', async () => JSON.stringify(await keys(a)) === JSON.stringify(['KEY OF A', 'KEY OF B']));
  });

  await check('(5) known hosts seeded on the service (IPv4, IPv6) reach B; their tombstones remove them', async () => {
    await online(b);
    const key = await b.host.call('generate_key', { kind: 'ed25519' });
    const [keyType, keyData] = key.publicKey.split(' ');
    const entry = (address, port) => ({ host: address, port, keyType, key: `${keyType} ${keyData}`, fingerprint: key.fingerprint });
    service.control('put', { email: EMAIL, app: APP, id: 'known_hosts:10.20.30.40:22', data: entry('10.20.30.40', 22) });
    service.control('put', { email: EMAIL, app: APP, id: 'known_hosts:fe80::1:2222', data: entry('fe80::1', 2222) });
    const known = () => readJsonFile(b.files.knownHosts, []).map((k) => `${k.host} ${k.port}`).sort();
    await until('both keys on B', () => known().length === 2);
    equal(known(), ['10.20.30.40 22', 'fe80::1 2222'], 'known hosts on B');
    service.control('delete', { email: EMAIL, app: APP, id: 'known_hosts:fe80::1:2222' });
    await until('the IPv6 key gone', () => known().length === 1);
    service.control('delete', { email: EMAIL, app: APP, id: 'known_hosts:10.20.30.40:22' });
    await until('the IPv4 key gone', () => known().length === 0);
  });

  await check('(6) a revoked token signs B out; dropped sockets reconnect', async () => {
    await Promise.all([online(a), online(b)]);
    service.control('revoke', { token: b.token });
    await a.save('hosts', host({ label: 'noticed by B' })); // B pulls with its revoked token
    await until('B signed out', () => b.status.email === '' && !b.status.online && b.token === undefined);
    await until('B session.json removed', () => !existsSync(b.files.session));

    const opens = a.statuses.filter((s) => s.online).length;
    service.control('dropSockets');
    await until('A reconnected', () => a.statuses.filter((s) => s.online).length > opens && a.status.online);
    const late = host({ label: 'after the reconnect' });
    service.control('put', { email: EMAIL, app: APP, id: `hosts:${late.id}`, data: late });
    await until('the change on A', () => byId(a.vaultFile().hosts, late.id));
  });
  await check('(7) a new installation signs in to an account holding docs the host refuses: each skipped, the rest applied', async () => {
    service.control('account', { email: ODD, pass: PASS });
    const put = (docId, data) => service.control('put', { email: ODD, app: APP, id: docId, data });
    const refused = [
      ['hosts:port70000', host({ port: 70000 })],
      ['hosts:port22text', host({ port: '22' })],
      ['hosts:portword', host({ port: 'twenty-two' })],
      ['hosts:hostname5', host({ hostname: 5 })],
      ['known_hosts:10.9.9.9:22', { host: '10.9.9.9', port: 22, key: 'ssh-ed25519 AAAA', fingerprint: '' }],
    ];
    for (const [docId, data] of refused) put(docId, data);
    const g2 = server('g2');
    const g3 = server('g3');
    put(`hosts:${g2.id}`, g2);
    put(`hosts:${g3.id}`, g3);
    // Two docs nested deeper than any JSON.stringify goes, in the first answer only.
    const docs = service.control('docs', { email: ODD, app: APP });
    const seq = docs.at(-1).seq;
    const answer = JSON.stringify({
      docs: [
        ...docs.slice(0, 2),
        { id: 'hosts:deeprev', rev: '@rev@', seq, data: server('deep-rev') },
        { id: 'hosts:deepdata', rev: 'd1', seq, data: { ...server('deep-data'), tags: '@data@' } },
        ...docs.slice(2),
      ],
      seq,
    }).replace('"@rev@"', nested(20000)).replace('"@data@"', nested(5000));
    service.control('script', { method: 'GET', path: '/apps/', answers: [{ status: 200, body: answer }] });

    await c.client.syncLogin(ODD, PASS);
    await online(c);
    equal(c.vaultFile().hosts.map((h) => h.label), ['g2', 'g3'], 'hosts on C');
    equal(readJsonFile(c.files.knownHosts, []), [], 'known hosts on C');
    equal(c.skips.map((s) => `${s.id} ${s.reason}`).sort(), [
      ...refused.map(([docId]) => `${docId} refused`), 'hosts:deepdata nesting', 'hosts:deeprev nesting',
    ].sort(), 'skipped on C');
    expect(c.cursor >= seq, `C cursor ${c.cursor} below ${seq}`); // its push of g2 and g3 may have raised it since
  });

  await check('(8) a damaged vault stops C\'s pulls at their first doc; no notice lifts the cursor past it; mended, every doc arrives', async () => {
    // C in step first: its pulls after the sign-in have all ended.
    const lastSeq = () => Math.max(...service.control('docs', { email: ODD, app: APP }).map((doc) => doc.seq));
    await until('C in step', () => c.cursor === lastSeq());
    const cursor = c.cursor;
    const good = readFileSync(c.files.vault);
    const damaged = '{"hosts": [';
    writeFileSync(c.files.vault, damaged);
    const later = ['g4', 'g5', 'g6'].map(server);
    const pullsOfC = () => service.control('log').filter((e) => e.method === 'GET' && e.path.startsWith('/apps/') && e.headers.authorization === `Bearer ${c.token}`).length;
    for (const record of later) {
      const pulls = pullsOfC();
      service.control('put', { email: ODD, app: APP, id: `hosts:${record.id}`, data: record });
      await until('the pull of its notice', () => pullsOfC() > pulls);
    }
    await new Promise((resolve) => setTimeout(resolve, 300)); // the last pull meets the damaged vault
    equal(c.cursor, cursor, 'C cursor while the vault is damaged');
    equal(readFileSync(c.files.vault, 'utf8'), damaged, 'the damaged vault left as it is');
    writeFileSync(c.files.vault, good);
    const g7 = server('g7');
    service.control('put', { email: ODD, app: APP, id: `hosts:${g7.id}`, data: g7 });
    await until('every doc on C', () => c.vaultFile().hosts.map((h) => h.label).join() === 'g2,g3,g4,g5,g6,g7');
    await until('C cursor past them', () => c.cursor === cursor + 4);
  });
} catch (error) {
  setupFailed(error);
} finally {
  await Promise.all([a.stop(), b.stop(), c.stop()]).catch(setupFailed);
  await service.close();
}

finish();
