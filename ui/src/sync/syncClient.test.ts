// The sync client against the stand-in service on loopback (real fetch, the
// ws package's WebSocket), over a vault host in memory. Socket timing runs on
// stand-in sockets and timers.
import { afterEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
import type { SyncStatus } from '../store/types';
import { MemoryHost } from '../testing/memoryHost';
import { start, type SyncService } from '../testing/syncService.mjs';
import { MemoryStorage } from '../util/storage';
import type { SocketLike, Timers } from './changeSocket';
import type { CommandCall } from './applyDoc';
import { createSyncClient, type Fetch, type SecretStore, type SkippedDoc, type SyncClientDeps } from './syncClient';

// Waits for what the client does on its own (a flush, a reconnect); a busy
// machine can take more than vitest's default second for it.
const settled = <T>(check: () => T) => vi.waitFor(check, { timeout: 10_000 });

const EMAIL = 'Ana@Example.org';
const PASS = 'correct horse';
const APP = 'brenvik';

class MemorySecrets implements SecretStore {
  values = new Map<string, string>();
  refuse: string | null = null;
  gets = 0;
  async get(key: string) {
    this.gets += 1;
    return this.values.get(key) ?? null;
  }
  async set(key: string, value: string) {
    if (this.refuse) throw this.refuse;
    this.values.set(key, value);
  }
  async remove(key: string) {
    this.values.delete(key);
  }
}

// Sockets that the test opens and closes; timers that the test runs.
class StandInSockets {
  readonly opened: Array<SocketLike & { url: string; sent: string[]; closed: boolean }> = [];
  readonly open = (url: string) => {
    const socket = {
      url, sent: [] as string[], closed: false,
      onopen: null, onmessage: null, onclose: null, onerror: null,
      send(data: string) {
        socket.sent.push(data);
      },
      close() {
        socket.closed = true;
      },
    } as SocketLike & { url: string; sent: string[]; closed: boolean };
    this.opened.push(socket);
    return socket;
  };
  get last() {
    return this.opened[this.opened.length - 1];
  }
}

class StandInTimers implements Timers {
  scheduled = new Map<number, { run: () => void; ms: number }>();
  private next = 1;
  setTimeout(run: () => void, ms: number) {
    this.scheduled.set(this.next, { run, ms });
    return this.next++;
  }
  clearTimeout(handle: unknown) {
    this.scheduled.delete(handle as number);
  }
  delays() {
    return [...this.scheduled.values()].map((timer) => timer.ms);
  }
  runAll() {
    const due = [...this.scheduled.values()];
    this.scheduled.clear();
    for (const timer of due) timer.run();
  }
}

let services: SyncService[] = [];
const sockets: WebSocket[] = [];
afterEach(async () => {
  for (const socket of sockets.splice(0)) socket.terminate();
  await Promise.all(services.splice(0).map((service) => service.close()));
});

async function service() {
  const started = await start({ lifetimeMs: 60_000 });
  services.push(started);
  started.control('account', { email: EMAIL, pass: PASS });
  return started;
}

function realSocket(url: string): SocketLike {
  const socket = new WebSocket(url);
  sockets.push(socket);
  return socket as unknown as SocketLike;
}

interface RigOptions extends Partial<SyncClientDeps> {
  service?: SyncService;
}

async function rig(options: RigOptions = {}) {
  const svc = options.service ?? (await service());
  const host = new MemoryHost();
  const storage = (options.storage as MemoryStorage) ?? new MemoryStorage();
  storage.setItem('vlmid.base', svc.base);
  const secrets = (options.secrets as MemorySecrets) ?? new MemorySecrets();
  const fetched: string[] = [];
  const fetch: Fetch = (url, init) => {
    fetched.push(`${init.method} ${url.slice(svc.base.length)}`);
    return globalThis.fetch(url, init);
  };
  const client = createSyncClient({
    fetch,
    openSocket: realSocket,
    storage,
    secrets,
    // Real timers, a hundred times quicker: a reconnect takes 20 ms.
    timers: { setTimeout: (run, ms) => setTimeout(run, ms / 100), clearTimeout: (handle) => clearTimeout(handle as NodeJS.Timeout) },
    call: host.call,
    platform: 'Linux x86_64',
    defaultBase: 'https://id.example.org',
    ...options,
  });
  const statuses: SyncStatus[] = [];
  const skips: SkippedDoc[] = [];
  let changes = 0;
  client.setStatusListener((status) => statuses.push(status));
  client.setChangeListener(() => void (changes += 1));
  client.setSkipListener((skipped) => skips.push(skipped));
  return {
    service: svc, host, storage, secrets, client, statuses, fetched, skips,
    changes: () => changes,
    // What reached the service, preflights left out.
    requests: () => svc.control('log').filter((r) => r.method !== 'OPTIONS').map((r) => `${r.method} ${r.path}`),
    subscribed: () => settled(() => expect(svc.control('subscribers', { email: EMAIL, app: APP })).toBe(1)),
  };
}
type Rig = Awaited<ReturnType<typeof rig>>;

const host = (id: string, fields: Record<string, unknown> = {}) =>
  MemoryHost.record('hosts', { id, label: id, hostname: `${id}.example.org`, username: 'me', ...fields });

async function signedIn(options: RigOptions = {}): Promise<Rig> {
  const r = await rig(options);
  await r.client.syncLogin(EMAIL.toLowerCase(), PASS);
  return r;
}

const docsOnService = (r: Rig) => r.service.control('docs', { email: EMAIL, app: APP });
const revs = (r: Rig) => JSON.parse(r.storage.getItem('vlmid.revs')!);

describe('sign-in, pulls and pushes', () => {
  it('signs in: keeps the answered e-mail and a protected token, pulls every doc, pushes every record, opens the socket', async () => {
    const svc = await service();
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:remote', data: host('remote') });
    const r = await rig({ service: svc });
    r.storage.setItem('vlmid.cursor', '1'); // a sign-in pulls every doc whatever the cursor
    r.host.vault.snippets.push(MemoryHost.record('snippets', { id: 's1', label: 'ls', command: 'ls' }));
    svc.control('clearLog');

    await r.client.syncLogin('ana@example.org', PASS);
    const login = svc.control('log').find((entry) => entry.path === '/auth/login')!;
    expect(JSON.parse(login.body)).toEqual({ email: 'ana@example.org', pass: PASS, label: 'brenvik-linux x86_64' });
    expect(login.headers.authorization).toBeUndefined();
    const token = r.secrets.values.get('vlmid.token')!;
    expect(token).toMatch(/.{20}/);
    expect([...r.storage.values.keys()].some((key) => r.storage.getItem(key)!.includes(token))).toBe(false);
    expect(r.storage.getItem('vlmid.email')).toBe(EMAIL);
    expect(r.host.sharedFile).toEqual({ email: EMAIL, token });
    expect(r.host.vault.hosts.map((h) => h.id)).toEqual(['remote']);
    expect(docsOnService(r).map((doc) => doc.id)).toEqual(['hosts:remote', 'snippets:s1']);

    await r.subscribed();
    await settled(() => expect(r.statuses.at(-1)).toEqual({ online: true, email: EMAIL }));
    expect(r.requests().slice(0, 4)).toEqual([
      'POST /auth/login',
      'GET /apps/brenvik/docs',
      'PUT /apps/brenvik/docs/hosts%3Aremote',
      'PUT /apps/brenvik/docs/snippets%3As1',
    ]);
    // Every request asks for no caching and carries both headers.
    for (const entry of svc.control('log').filter((e) => e.path.startsWith('/apps/'))) {
      expect(entry.headers).toMatchObject({ authorization: `Bearer ${token}`, 'content-type': 'application/json' });
    }
  });

  it.each([
    ['missing password', 'nope', 'Error: login 401: bad credentials'],
  ])('a refused sign-in (%s) fails with its status and body and signs nothing out', async (_case, pass, text) => {
    const r = await rig();
    await expect(r.client.syncLogin(EMAIL, pass).catch(String)).resolves.toBe(text);
    expect(r.requests()).toEqual(['POST /auth/login']);
    expect(r.host.calls).toEqual([]);
    expect(r.statuses).toEqual([]);
  });

  it('pulls since the cursor on change notices, applying each doc and raising the cursor to the answer', async () => {
    const svc = await service();
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:h1', data: host('h1') });
    const r = await signedIn({ service: svc });
    await r.subscribed();
    // The sign-in's push made h1's change 2; the socket's first pull brings it.
    await settled(() => expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(2));
    const cursor = 2;
    r.service.control('clearLog');
    const before = r.changes();

    const { seq } = r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h2', data: host('h2') });
    await settled(() => expect(r.host.vault.hosts.map((h) => h.id)).toEqual(['h1', 'h2']));
    r.service.control('delete', { email: EMAIL, app: APP, id: 'hosts:h2' });
    await settled(() => expect(r.host.vault.hosts.map((h) => h.id)).toEqual(['h1']));
    await settled(() => expect(r.changes()).toBe(before + 2));
    expect(seq).toBeGreaterThan(cursor);
    // Each notice pulls since the cursor, which only the answer raises.
    expect(r.requests()).toEqual([`GET /apps/brenvik/docs?since=${cursor}`, `GET /apps/brenvik/docs?since=${seq}`]);
    expect(JSON.parse(r.storage.getItem('vlmid.revs')!)['hosts:h2']).toBe(seq + 1); // a tombstone's revision: its seq
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(seq + 1);

    // Messages of another app, another kind, or not JSON: nothing pulled.
    r.service.control('clearLog');
    r.service.control('frame', { data: JSON.stringify({ t: 'change', app: 'other', seq: 99 }) });
    r.service.control('frame', { data: JSON.stringify({ t: 'hello', app: APP, seq: 99 }) });
    r.service.control('frame', { data: 'not json' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(r.requests()).toEqual([]);
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(seq + 1);
  });

  it('applies docs as their collection says; an unknown one or no colon only records the revision; a refused doc stops the pull', async () => {
    const svc = await service();
    const put = (id: string, data: unknown) => svc.control('put', { email: EMAIL, app: APP, id, data });
    const key = (host: string, keyType: string) => ({ host, port: 22, keyType, key: `${keyType} AAAA`, fingerprint: 'SHA256:x' });
    put('known_hosts:10.0.0.1:22', key('10.0.0.1', 'ssh-ed25519'));
    put('known_hosts:fe80::1:22', key('fe80::1', 'ssh-ed25519'));
    put('notes:n1', { text: 'kept nowhere' });
    put('nocolon', { id: 'x' });
    put('groups:g1', { label: 'ops' });
    const refused = put('hosts:bad', host('bad'));
    put('hosts:after', host('after'));

    const r = await rig({ service: svc });
    r.host.knownHosts.push({ host: 'fe80::1', port: 22, keyType: 'ssh-rsa', key: 'ssh-rsa BBBB', fingerprint: 'SHA256:y' });
    r.host.refuse.save_host = 'cannot use the vault file';
    await expect(r.client.syncLogin(EMAIL, PASS).catch(String)).resolves.toBe('cannot use the vault file');
    expect(r.host.knownHosts.map((k) => `${k.host} ${k.keyType}`)).toEqual(['fe80::1 ssh-rsa', '10.0.0.1 ssh-ed25519', 'fe80::1 ssh-ed25519']);
    expect(r.host.vault.groups).toEqual([MemoryHost.record('groups', { id: 'g1', label: 'ops' })]);
    const revs = JSON.parse(r.storage.getItem('vlmid.revs')!);
    expect(Object.keys(revs)).toEqual(['known_hosts:10.0.0.1:22', 'known_hosts:fe80::1:22', 'notes:n1', 'nocolon', 'groups:g1', 'hosts:bad']);
    expect(revs['hosts:bad']).toBe(refused.rev);
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(0);
    expect(r.changes()).toBe(0);

    // The tombstone of a known host removes every key of that host and port.
    delete r.host.refuse.save_host;
    await r.client.adoptSession(svc.control('token', { email: EMAIL }), EMAIL);
    svc.control('delete', { email: EMAIL, app: APP, id: 'known_hosts:fe80::1:22' });
    await settled(() => expect(r.host.knownHosts.map((k) => k.host)).toEqual(['10.0.0.1']));
    expect(r.host.named('forget_known_host').map((c) => c.args)).toEqual([
      { host: 'fe80::1', port: 22, keyType: 'ssh-rsa' },
      { host: 'fe80::1', port: 22, keyType: 'ssh-ed25519' },
    ]);
  });

  it('replaces a local host of another id that reaches the same server: only the first such', async () => {
    const svc = await service();
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:new', data: host('new', { hostname: 'srv', port: 22, username: 'u' }) });
    const r = await rig({ service: svc });
    r.host.vault.hosts.push(host('old1', { hostname: 'srv', port: 22, username: 'u' }), host('old2', { hostname: 'srv', port: 22, username: 'u' }));
    await r.client.syncLogin(EMAIL, PASS);
    expect(r.host.vault.hosts.map((h) => h.id)).toEqual(['old2', 'new']);
  });

  it('a 409 pulls every doc, then sends the same record once more on the revision now known', async () => {
    const r = await signedIn();
    const mine = host('h1', { label: 'mine' });
    await r.client.pushDoc('hosts:h1', mine);
    r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h1', data: host('h1', { label: 'theirs' }) });
    await settled(() => expect(r.host.vault.hosts[0]?.label).toBe('theirs'));
    // The revision of the service's copy is forgotten: the push conflicts.
    r.storage.setItem('vlmid.revs', '{}');
    const stale = createSyncClient({ ...depsOf(r), storage: r.storage });
    r.service.control('clearLog');
    await stale.pushDoc('hosts:h1', mine);
    expect(r.requests()).toEqual(['PUT /apps/brenvik/docs/hosts%3Ah1', 'GET /apps/brenvik/docs', 'PUT /apps/brenvik/docs/hosts%3Ah1']);
    const [doc] = docsOnService(r).filter((d) => d.id === 'hosts:h1');
    expect(doc.data).toEqual(mine);
    expect(JSON.parse(r.storage.getItem('vlmid.revs')!)['hosts:h1']).toBe(doc.rev);
  });

  it('deletions: a 404 counts as done; failures queue "del:"; a flush sends the queue in order, a gone record as a deletion', async () => {
    const r = await signedIn();
    await r.client.pushDoc('hosts:a', host('a'));
    await r.client.deleteDoc('hosts:a');
    await r.client.deleteDoc('hosts:a'); // 404 now
    expect(r.storage.getItem('vlmid.pending')).toBe('[]');
    expect(JSON.parse(r.storage.getItem('vlmid.revs')!)['hosts:a']).toBeUndefined();

    r.service.control('script', { method: 'PUT', answers: [{ status: 500 }, { status: 503 }] });
    r.service.control('script', { method: 'DELETE', answers: [{ status: 500 }] });
    r.host.vault.hosts.push(host('b'));
    await r.client.pushDoc('hosts:b', host('b'));
    await r.client.pushDoc('hosts:gone', host('gone'));
    await r.client.deleteDoc('hosts:b');
    expect(JSON.parse(r.storage.getItem('vlmid.pending')!)).toEqual(['hosts:b', 'hosts:gone', 'del:hosts:b']);

    // The socket's next open flushes: "hosts:b" exists and goes first, which settles "del:hosts:b" too.
    r.service.control('clearLog');
    r.service.control('dropSockets');
    await settled(() => expect(r.storage.getItem('vlmid.pending')).toBe('[]'));
    expect(r.requests().filter((line) => !line.startsWith('GET'))).toEqual([
      'PUT /apps/brenvik/docs/hosts%3Ab',
      'DELETE /apps/brenvik/docs/hosts%3Agone',
    ]);
  });

  it('a 401 signs out and fails with "sesión expirada"; the sign-out forgets the token, removes the file, reports offline', async () => {
    const r = await signedIn();
    await r.subscribed();
    r.service.control('revoke', { email: EMAIL });
    await r.client.pushDoc('hosts:x', host('x'));
    await settled(() => expect(r.statuses.at(-1)).toEqual({ online: false, email: '' }));
    expect(r.secrets.values.size).toBe(0);
    expect(r.host.sharedFile).toBeUndefined();
    expect(r.requests().slice(-2)).toEqual(['PUT /apps/brenvik/docs/hosts%3Ax', 'POST /auth/logout']);
    expect(JSON.parse(r.storage.getItem('vlmid.pending')!)).toContain('hosts:x');
    expect(r.storage.getItem('vlmid.email')).toBe(EMAIL); // kept for the next sign-in
  });

  it('an adopted token that the service refuses fails with "sesión expirada" before anything is pushed', async () => {
    const r = await rig();
    r.host.vault.hosts.push(host('local'));
    r.host.sharedFile = { email: EMAIL, token: 'stale' };
    const offered = await r.client.readSharedSession();
    expect(offered).toEqual({ email: EMAIL, token: 'stale' });
    await expect(r.client.adoptSession(offered!.token, offered!.email).catch(String)).resolves.toBe('Error: sesión expirada');
    expect(r.requests().filter((line) => line.startsWith('PUT'))).toEqual([]);
    await settled(() => expect(r.statuses.at(-1)).toEqual({ online: false, email: '' }));
    expect(r.secrets.values.size).toBe(0);
  });

  it('the token: read once from protected storage; a plain one moves there; kept plain while the store refuses it', async () => {
    const svc = await service();
    for (const refuse of [null, 'storage is broken']) {
      const token = svc.control('token', { email: EMAIL });
      const storage = new MemoryStorage();
      storage.setItem('vlmid.token', token);
      storage.setItem('vlmid.email', EMAIL);
      const secrets = new MemorySecrets();
      secrets.refuse = refuse;
      const r = await rig({ service: svc, storage, secrets });
      await r.client.resumeSession();
      await settled(() => expect(r.statuses.at(-1)).toEqual({ online: true, email: EMAIL }));
      expect([storage.getItem('vlmid.token'), secrets.values.get('vlmid.token')]).toEqual(refuse ? [token, undefined] : [null, token]);
      expect(r.host.sharedFile).toEqual({ email: EMAIL, token });
      await r.client.pushDoc('hosts:p', host('p'));
      await r.client.syncLogout();
      expect(storage.getItem('vlmid.token')).toBeNull();
    }
    const secrets = new MemorySecrets();
    const r = await rig({ service: svc, secrets });
    await r.client.resumeSession();
    await r.client.pushDoc('hosts:q', host('q'));
    await r.client.resumeSession();
    expect(secrets.gets).toBe(1);
    expect(r.fetched).toEqual([]); // signed out: nothing sent
  });

  it('a new token that protected storage refuses fails the sign-in with its error and is given back', async () => {
    const secrets = new MemorySecrets();
    secrets.refuse = 'protected storage is not available';
    const r = await rig({ secrets });
    await expect(r.client.syncLogin(EMAIL, PASS).catch(String)).resolves.toBe('protected storage is not available');
    await settled(() => expect(r.requests()).toEqual(['POST /auth/login', 'POST /auth/logout']));
    expect(r.host.sharedFile).toBeUndefined();
    await expect(r.client.adoptSession('t', EMAIL).catch(String)).resolves.toBe('protected storage is not available');
    expect(r.requests()).toEqual(['POST /auth/login', 'POST /auth/logout']);
  });

  it('refuses a base that is neither https nor loopback before any request, and opens no socket', async () => {
    const storage = new MemoryStorage();
    storage.setItem('vlmid.email', EMAIL);
    const secrets = new MemorySecrets();
    secrets.values.set('vlmid.token', 'tok');
    const fetch = vi.fn<Fetch>();
    const opened = new StandInSockets();
    const r = await rig({ storage, secrets, fetch, openSocket: opened.open });
    storage.setItem('vlmid.base', 'http://id.example.org');
    await r.client.resumeSession();
    await r.client.pushDoc('hosts:a', host('a'));
    await r.client.syncLogout();
    await expect(r.client.syncLogin(EMAIL, PASS).catch(String)).resolves.toBe('Error: sync service must use https');
    expect(fetch).not.toHaveBeenCalled();
    expect(opened.opened).toEqual([]);
  });
});

// The deps of a rig's client, for a second client over the same service.
function depsOf(r: Rig): SyncClientDeps {
  return {
    fetch: (url, init) => globalThis.fetch(url, init),
    openSocket: new StandInSockets().open,
    storage: r.storage,
    secrets: r.secrets,
    timers: new StandInTimers(),
    call: r.host.call,
    platform: 'Linux',
    defaultBase: 'https://id.example.org',
  };
}

describe('the change socket', () => {
  it('waits 2, 4, 8, 16, 30, 30 s between attempts, checks the session at the fifth close, and starts over after an open', async () => {
    const svc = await service();
    const token = svc.control('token', { email: EMAIL });
    const opened = new StandInSockets();
    const timers = new StandInTimers();
    const secrets = new MemorySecrets();
    secrets.values.set('vlmid.token', token);
    const r = await rig({ service: svc, secrets, openSocket: opened.open, timers });
    await r.client.resumeSession();
    await settled(() => expect(r.requests()).toEqual(['GET /auth/me']));
    expect(opened.last.url).toBe(`ws${svc.base.slice(4)}/ws?token=${encodeURIComponent(token)}`);

    const waits: number[] = [];
    for (let close = 1; close <= 6; close++) {
      opened.last.onclose!({});
      waits.push(...timers.delays());
      timers.runAll();
    }
    expect(waits).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
    await settled(() => expect(r.requests()).toEqual(['GET /auth/me', 'GET /auth/me']));
    expect(r.statuses.every((status) => !status.online)).toBe(true);

    opened.last.onopen!({});
    expect(opened.last.sent).toEqual([JSON.stringify({ t: 'sub', app: APP })]);
    expect(r.statuses.at(-1)).toEqual({ online: true, email: '' }); // no e-mail stored
    opened.last.onclose!({});
    expect(timers.delays()).toEqual([2000]);
  });

  it('sign-out closes the socket and cancels the attempt; a closed socket does nothing; a new session keeps one socket', async () => {
    const opened = new StandInSockets();
    const timers = new StandInTimers();
    const r = await signedIn({ openSocket: opened.open, timers });
    const first = opened.last;
    first.onopen!({});
    first.onclose!({});
    expect(timers.delays()).toEqual([2000]);
    timers.runAll();
    const second = opened.last;

    await r.client.syncLogout();
    expect([first.closed, second.closed, timers.delays()]).toEqual([false, true, []]);
    second.onclose!({}); // late: no attempt is scheduled
    expect(timers.delays()).toEqual([]);
    const statuses = r.statuses.length;

    await r.client.syncLogin(EMAIL, PASS);
    const third = opened.last;
    await r.client.adoptSession(r.secrets.values.get('vlmid.token')!, EMAIL);
    expect([third.closed, opened.last.closed, opened.opened.length]).toEqual([true, false, 4]);
    third.onclose!({});
    third.onopen!({});
    expect([timers.delays(), r.statuses.length]).toEqual([[], statuses]);
  });
});

describe('faults mended', () => {
  it('an identity sharing only a label with a received one is kept, with its key', async () => {
    const svc = await service();
    const theirs = { label: 'deploy', privateKey: 'KEY-OF-A', publicKey: 'ssh-ed25519 A' };
    svc.control('put', { email: EMAIL, app: APP, id: 'identities:a1', data: { id: 'a1', ...theirs } });
    svc.control('put', { email: EMAIL, app: APP, id: 'snippets:a2', data: { id: 'a2', label: 'ls', command: 'ls' } });
    const r = await rig({ service: svc });
    r.host.vault.identities.push(MemoryHost.record('identities', { id: 'b1', label: 'deploy', privateKey: 'KEY-OF-B' }));
    r.host.vault.snippets.push(MemoryHost.record('snippets', { id: 'b2', label: 'ls', command: 'ls' }));
    await r.client.syncLogin(EMAIL, PASS);
    expect(r.host.vault.identities.map((i) => [i.id, i.privateKey])).toEqual([['b1', 'KEY-OF-B'], ['a1', 'KEY-OF-A']]);
    // Equal in every field but the id: the local copy is the same record.
    expect(r.host.vault.snippets.map((s) => s.id)).toEqual(['a2']);
  });

  it('the answer to our own push leaves the cursor, so a change numbered below it is still pulled', async () => {
    const r = await signedIn({ openSocket: new StandInSockets().open, timers: new StandInTimers() });
    const other = r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:theirs', data: host('theirs') });
    await r.client.pushDoc('hosts:mine', host('mine'));
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBeLessThan(other.seq);
    // The notice of the other change arrives after our push was answered.
    const opened = new StandInSockets();
    const client = createSyncClient({ ...depsOf(r), openSocket: opened.open });
    await client.resumeSession();
    opened.last.onmessage!({ data: JSON.stringify({ t: 'change', app: APP, seq: other.seq }) });
    // Pulled since its number: the other change, then ours again.
    await settled(() => expect(r.host.vault.hosts.map((h) => h.id)).toEqual(['theirs', 'mine']));
  });

  it('a local change not yet sent survives a pull holding that doc, and goes out on the received revision', async () => {
    const r = await signedIn();
    await r.subscribed();
    await r.client.pushDoc('hosts:h', host('h', { label: 'v1' }));
    r.service.control('script', { method: 'PUT', answers: [{ status: 500 }] });
    r.host.vault.hosts = [host('h', { label: 'mine' })];
    await r.client.pushDoc('hosts:h', host('h', { label: 'mine' }));
    expect(JSON.parse(r.storage.getItem('vlmid.pending')!)).toEqual(['hosts:h']);

    const theirs = r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h', data: host('h', { label: 'theirs' }) });
    await settled(() => expect(JSON.parse(r.storage.getItem('vlmid.revs')!)['hosts:h']).toBe(theirs.rev));
    expect(r.host.vault.hosts.map((h) => h.label)).toEqual(['mine']);

    r.service.control('dropSockets'); // the next open flushes
    await settled(() => expect(docsOnService(r).find((d) => d.id === 'hosts:h')!.data).toMatchObject({ label: 'mine' }));
    expect(r.host.vault.hosts.map((h) => h.label)).toEqual(['mine']);

    // Saved while signed out: queued, not sent, and it wins at the next sign-in.
    await r.client.syncLogout();
    r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h', data: host('h', { label: 'theirs again' }) });
    r.host.vault.hosts = [host('h', { label: 'offline edit' })];
    r.service.control('clearLog');
    await r.client.pushDoc('hosts:h', host('h', { label: 'offline edit' }));
    expect(r.requests()).toEqual([]);
    await r.client.syncLogin(EMAIL, PASS);
    expect(r.host.vault.hosts.map((h) => h.label)).toEqual(['offline edit']);
    expect(docsOnService(r).find((d) => d.id === 'hosts:h')!.data).toMatchObject({ label: 'offline edit' });
  });

  it('one pull at a time: a newer answer is never overwritten by an older one', async () => {
    const r = await signedIn();
    await r.subscribed();
    const pulls = () => r.service.control('log').filter((e) => e.method === 'GET' && e.path.startsWith('/apps/brenvik/docs')).length;
    await settled(() => expect(pulls()).toBe(2)); // the sign-in's and the socket's first
    await new Promise((resolve) => setTimeout(resolve, 100));
    r.service.control('clearLog');
    r.service.control('hold', { method: 'GET', path: '/apps/' });
    r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h', data: host('h', { label: 'old' }) });
    await settled(() => expect(pulls()).toBe(1));
    r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h', data: host('h', { label: 'new' }) });
    r.service.control('put', { email: EMAIL, app: APP, id: 'hosts:h2', data: host('h2') });
    await new Promise((resolve) => setTimeout(resolve, 100));
    // The notices of the last two wait behind the held pull, as one.
    expect(pulls()).toBe(1);
    r.service.control('release');
    await settled(() => expect(r.host.vault.hosts.map((h) => `${h.id} ${h.label}`)).toEqual(['h new', 'h2 h2']));
    expect(pulls()).toBe(2);
  });

  it('a failed first pull undoes a sign-in (signed out) and an adoption (token forgotten, the file kept); later saves are not sent', async () => {
    const r = await rig();
    r.host.vault.hosts.push(host('secret', { password: 'hunter2' }));
    r.service.control('script', { method: 'GET', path: '/apps/', answers: [{ status: 500 }, { status: 502 }] });
    await expect(r.client.syncLogin(EMAIL, PASS).catch(String)).resolves.toBe('Error: pull 500');
    expect([r.secrets.values.size, r.host.sharedFile, r.statuses.at(-1)]).toEqual([0, undefined, { online: false, email: '' }]);
    expect(r.requests()).toEqual(['POST /auth/login', 'GET /apps/brenvik/docs', 'POST /auth/logout']);

    r.host.sharedFile = { email: EMAIL, token: r.service.control('token', { email: EMAIL }) };
    await expect(r.client.adoptSession((r.host.sharedFile as { token: string }).token, EMAIL).catch(String)).resolves.toBe('Error: pull 502');
    expect(r.secrets.values.size).toBe(0);
    expect(r.host.sharedFile).not.toBeUndefined();

    await r.client.pushDoc('hosts:secret', r.host.vault.hosts[0]);
    expect(r.requests().filter((line) => line.startsWith('PUT'))).toEqual([]);
    expect(docsOnService(r)).toEqual([]);
  });
});

// A value nested `levels` arrays deep, deeper than JSON.stringify can go:
// written as a marker, which deepText turns into the nesting.
const deep = (levels: number) => `@deep:${levels}@`;
const deepText = (json: string) => json.replace(/"@deep:(\d+)@"/g, (_, n) => `${'['.repeat(Number(n))}${']'.repeat(Number(n))}`);

describe('a pull that keeps going', () => {
  // The requests sent with a body, as [request, body].
  const bodies = (r: Rig) =>
    r.service.control('log').filter((entry) => entry.body && entry.method !== 'OPTIONS').map((entry) => [`${entry.method} ${entry.path}`, JSON.parse(entry.body)]);

  // Docs no pull may trip over; each skipped on its own, its revision kept where it gives one.
  const ODD: Record<string, { doc: unknown; skip?: SkippedDoc; rev?: [string, unknown] }> = {
    'not an object': { doc: ['hosts:x'], skip: { id: null, rev: undefined, reason: 'not_object' } },
    'no text id': { doc: { id: 5, rev: 'r5', data: {} }, skip: { id: null, rev: 'r5', reason: 'no_id' } },
    'a host whose data is not an object': {
      doc: { id: 'hosts:odd', rev: { n: 1 }, seq: 4, data: 'text' },
      skip: { id: 'hosts:odd', rev: { n: 1 }, reason: 'data' },
      rev: ['hosts:odd', { n: 1 }],
    },
    'a known host whose data is not an object': {
      doc: { id: 'known_hosts:10.0.0.1:22', rev: 'k1', seq: 5, data: null },
      skip: { id: 'known_hosts:10.0.0.1:22', rev: 'k1', reason: 'data' },
      rev: ['known_hosts:10.0.0.1:22', 'k1'],
    },
    'a known-hosts tombstone without a port': {
      doc: { id: 'known_hosts:example.org', rev: 'x', seq: 6, deleted: true },
      skip: { id: 'known_hosts:example.org', rev: 6, reason: 'known_host_id' },
      rev: ['known_hosts:example.org', 6],
    },
    'a doc of an unknown collection whose data is not an object': { doc: { id: 'notes:n1', rev: [1, 'n'], seq: 7, data: 5 }, rev: ['notes:n1', [1, 'n']] },
    'a revision nested 20,000 levels': {
      doc: { id: 'hosts:deep_rev', rev: deep(20_000), seq: 8, data: host('deep_rev') },
      skip: { id: 'hosts:deep_rev', rev: undefined, reason: 'nesting' },
    },
    'data nested 5,000 levels': {
      doc: { id: 'hosts:deep_data', rev: 'd1', seq: 8, data: { ...host('deep_data'), tags: deep(5_000) } },
      skip: { id: 'hosts:deep_data', rev: 'd1', reason: 'nesting' },
      rev: ['hosts:deep_data', 'd1'],
    },
    'a tombstone whose seq nests 20,000 levels': {
      doc: { id: 'hosts:deep_seq', seq: deep(20_000), deleted: true },
      skip: { id: 'hosts:deep_seq', rev: undefined, reason: 'nesting' },
    },
    ...Object.fromEntries(
      [
        ['port 70000', 'hosts:p1', host('p1', { port: 70000 })],
        ['port "22"', 'hosts:p2', host('p2', { port: '22' })],
        ['port "twenty-two"', 'hosts:p3', host('p3', { port: 'twenty-two' })],
        ['hostname 5', 'hosts:p4', host('p4', { hostname: 5 })],
        ['a known host without keyType', 'known_hosts:10.0.0.2:22', { host: '10.0.0.2', port: 22, key: 'ssh-ed25519 AAAA', fingerprint: '' }],
      ].map(([name, id, data]) => [
        `data the host refuses (${name})`,
        { doc: { id, rev: `r-${id}`, seq: 8, data }, skip: { id, rev: `r-${id}`, reason: 'refused' }, rev: [id, `r-${id}`] },
      ]),
    ),
  };
  const GOOD_FIRST = { id: 'hosts:first', rev: 'g1', seq: 2, data: host('first') };
  const GOOD_LAST = { id: 'groups:last', rev: { g: [2, null] }, seq: 9, data: { label: 'ops' } };

  it.each([...Object.entries(ODD).map(([name, odd]) => [name, [odd]] as const), ['all of them', Object.values(ODD)] as const])(
    'a pull holding %s among good docs applies the good ones, rises to its seq, stays signed in, and logs each odd one once',
    async (_case, odd) => {
      const r = await rig();
      r.host.knownHosts.push({ host: 'example.org', port: 22, keyType: 'ssh-ed25519', key: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:x' });
      const answer = deepText(JSON.stringify({ docs: [GOOD_FIRST, ...odd.map((o) => o.doc), GOOD_LAST], seq: 40 }));
      r.service.control('script', { method: 'GET', path: '/apps/', answers: [{ status: 200, body: answer }, { status: 200, body: answer }] });

      await r.client.syncLogin(EMAIL, PASS);
      expect([r.host.vault.hosts.map((h) => h.id), r.host.vault.groups.map((g) => g.id)]).toEqual([['first'], ['last']]);
      expect(r.host.knownHosts).toHaveLength(1);
      expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(40);
      expect(revs(r)).toMatchObject(Object.fromEntries(odd.flatMap((o) => (o.rev ? [o.rev] : []))));
      // The good docs' revisions went back as received with the sign-in's push of every record.
      expect(bodies(r).filter(([request]) => request.startsWith('PUT')).map(([, body]) => body.baseRev)).toEqual(['g1', { g: [2, null] }]);
      expect(r.skips).toEqual(odd.flatMap((o) => (o.skip ? [o.skip] : [])));
      expect(r.changes()).toBe(1);
      await r.subscribed();
      expect(r.requests()).not.toContain('POST /auth/logout');
      expect(r.secrets.values.has('vlmid.token')).toBe(true);

      // The same answer again (the socket's first pull): nothing logged twice.
      await settled(() => expect(r.service.control('log').filter((e) => e.path.startsWith('/apps/brenvik/docs?since=40'))).toHaveLength(1));
      await settled(() => expect(r.changes()).toBe(2));
      expect(r.skips).toHaveLength(odd.filter((o) => o.skip).length);
    },
  );

  it('revisions of any JSON form are kept as received and handed back as the base of the next push, also after a restart', async () => {
    const rev = { v: [1, 'a', { deep: null }], ok: true };
    const r = await rig();
    const pulled = { docs: [{ id: 'hosts:h', rev, seq: 3, data: host('h') }], seq: 3 };
    r.service.control('script', { method: 'GET', path: '/apps/', answers: [{ status: 200, body: JSON.stringify(pulled) }] });
    r.service.control('script', { method: 'PUT', answers: [{ status: 200, body: JSON.stringify({ rev: ['next', 2], seq: 4 }) }] });
    await r.client.syncLogin(EMAIL, PASS); // its push of "hosts:h" goes on the pulled revision
    expect(bodies(r).find(([request]) => request === 'PUT /apps/brenvik/docs/hosts%3Ah')![1].baseRev).toEqual(rev);

    // The push answers: a revision of any form is kept; none leaves none; no object fails (queued).
    const answers: Array<[string, unknown]> = [['{"rev":null,"seq":5}', null], ['{"seq":6}', undefined], ['not json', undefined]];
    let base: unknown = ['next', 2];
    for (const [answer, kept] of answers) {
      r.service.control('script', { method: 'PUT', answers: [{ status: 200, body: answer }] });
      r.service.control('clearLog');
      await r.client.pushDoc('hosts:h', host('h'));
      expect(bodies(r)).toEqual([['PUT /apps/brenvik/docs/hosts%3Ah', base === undefined ? { data: host('h') } : { data: host('h'), baseRev: base }]]);
      if (answer !== 'not json') base = kept;
      expect(revs(r)['hosts:h']).toEqual(base);
    }
    expect(JSON.parse(r.storage.getItem('vlmid.pending')!)).toEqual(['hosts:h']);

    // Another start over the same storage sends the stored revision as it was received.
    r.storage.setItem('vlmid.revs', JSON.stringify({ 'hosts:h': rev }));
    const restarted = createSyncClient({ ...depsOf(r), storage: r.storage });
    await restarted.resumeSession();
    r.service.control('script', { method: 'PUT', answers: [{ status: 200, body: '{"rev":"r9","seq":9}' }] });
    r.service.control('clearLog');
    await restarted.pushDoc('hosts:h', host('h'));
    expect(bodies(r)).toEqual([['PUT /apps/brenvik/docs/hosts%3Ah', { data: host('h'), baseRev: rev }]]);
  });
});

describe('a pull of many docs', () => {
  it('sends many commands at once, yet ends as one doc after another would: duplicates, deletions, one vault read', async () => {
    const svc = await service();
    const put = (id: string, data: unknown) => svc.control('put', { email: EMAIL, app: APP, id, data });
    for (let i = 0; i < 300; i++) put(`hosts:h${i}`, host(`h${i}`));
    put('hosts:x', host('x', { hostname: 'srv', port: 22, username: 'u' })); // replaces "mine"
    put('hosts:y', host('y', { hostname: 'srv', port: 22, username: 'u' })); // replaces x, still being saved
    put('groups:g', { label: 'ops' });
    svc.control('delete', { email: EMAIL, app: APP, id: 'hosts:h3' });
    put('hosts:h5', host('h5', { label: 'changed' }));
    put('hosts:a', host('a', { hostname: 'dup', port: 22, username: 'u' })); // replaces "old"...
    put('hosts:old', host('old', { label: 'back' })); // ...which comes back after it
    const memory = new MemoryHost();
    memory.vault.hosts.push(host('mine', { hostname: 'srv', port: 22, username: 'u' }), host('h3'), host('old', { hostname: 'dup', port: 22, username: 'u' }));
    let inFlight = 0;
    let most = 0;
    const call: CommandCall = async (cmd, args) => {
      most = Math.max(most, ++inFlight);
      await new Promise((resolve) => setTimeout(resolve, 0));
      try {
        return await memory.call(cmd, args);
      } finally {
        inFlight -= 1;
      }
    };
    const r = await rig({ service: svc, call });
    await r.client.syncLogin(EMAIL, PASS);
    const hosts = memory.vault.hosts.map((h) => `${h.id} ${h.label}`);
    expect(hosts).toEqual([
      ...Array.from({ length: 300 }, (_, i) => i).filter((i) => i !== 3 && i !== 5).map((i) => `h${i} h${i}`),
      'y y',
      'h5 changed', // its doc's change came after the others
      'a a',
      'old back',
    ]);
    expect(memory.vault.groups.map((g) => g.label)).toEqual(['ops']);
    expect(memory.named('get_vault')).toHaveLength(2); // the pull's, and the push of every record after it
    expect(most).toBeGreaterThan(100);
    expect(Object.keys(revs(r))).toHaveLength(305);
  }, 60_000); // some 300 pushes after the pull, each a request: seconds on a busy machine
});

describe('refusals that say nothing about the doc', () => {
  const put = (r: Rig, id: string) => r.service.control('put', { email: EMAIL, app: APP, id: `hosts:${id}`, data: host(id) });
  const ids = (r: Rig) => r.host.vault.hosts.map((h) => h.id);

  it.each([
    ['the vault cannot be written', 'vault.json: No space left on device'],
    ['the keyring is locked', 'the desktop keyring did not unlock the vault key'],
    ['the vault file is damaged', 'the vault file vault.json cannot be used: line 1 column 1: syntax error'],
    ['out of memory', 'out of memory'],
  ])('%s: the pull stops at the doc; no notice lifts the cursor past it; once mended, that doc and the ones after arrive', async (_case, text) => {
    const r = await signedIn();
    await r.subscribed();
    const cursor = Number(r.storage.getItem('vlmid.cursor'));
    r.host.refuse.save_host = text;
    r.service.control('clearLog');
    for (const id of ['g1', 'g2', 'g3']) {
      put(r, id);
      await settled(() => expect(r.requests().filter((line) => line.startsWith('GET'))).not.toHaveLength(0));
      await settled(() => expect(r.host.named('save_host').length).toBeGreaterThan(0));
      r.service.control('clearLog');
    }
    await new Promise((resolve) => setTimeout(resolve, 200)); // each notice's pull stops at g1
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(cursor);
    expect(ids(r)).toEqual([]);
    expect(r.skips).toEqual([]);

    delete r.host.refuse.save_host;
    put(r, 'g4');
    await settled(() => expect(ids(r)).toEqual(['g1', 'g2', 'g3', 'g4']));
    await settled(() => expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(cursor + 4));
    expect(r.statuses.at(-1)).toEqual({ online: true, email: EMAIL });
  });

  it('a first pull that stops so undoes the sign-in; one whose doc the host refuses as no record signs in', async () => {
    const svc = await service();
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:odd', data: host('odd', { port: 70000 }) });
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:g2', data: host('g2') });
    const r = await rig({ service: svc });
    r.host.refuse.save_host = 'vault.json: Read-only file system';
    await expect(r.client.syncLogin(EMAIL, PASS).catch(String)).resolves.toBe('vault.json: Read-only file system');
    expect(r.secrets.values.size).toBe(0);

    delete r.host.refuse.save_host;
    await r.client.syncLogin(EMAIL, PASS);
    expect(ids(r)).toEqual(['g2']);
    expect(r.skips).toEqual([{ id: 'hosts:odd', rev: revs(r)['hosts:odd'], reason: 'refused' }]);
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(2);
  });

  it('a refused doc takes nothing away: the local host it would have replaced stays', async () => {
    const svc = await service();
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:new', data: host('new', { hostname: 'srv', port: 22, username: 'u', tags: 'x' }) });
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:bad', data: host('bad', { hostname: 'srv', port: 70000, username: 'u' }) });
    const r = await rig({ service: svc });
    r.host.vault.hosts.push(host('mine', { hostname: 'srv', port: 22, username: 'u' }));
    r.host.refuse.save_host = 'invalid args `item` for command `save_host`: invalid type: string "x", expected a sequence';
    await r.client.syncLogin(EMAIL, PASS);
    expect(ids(r)).toEqual(['mine']);
    expect(r.skips.map((skip) => skip.id)).toEqual(['hosts:new', 'hosts:bad']);
  });
});

describe('the cursor and revisions of one account', () => {
  const OTHER = 'bo@example.org';
  const subscribers = (r: Rig, email: string) => r.service.control('subscribers', { email, app: APP });
  const sinceQueries = (r: Rig) => r.requests().filter((line) => line.startsWith('GET /apps/'));

  it('another account starts from no cursor: a change numbered below the one seen before arrives with its notice; back to the first, the same', async () => {
    const svc = await service();
    svc.control('account', { email: EMAIL, pass: PASS, counter: 23 });
    svc.control('account', { email: OTHER, pass: PASS, counter: 12 });
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:a1', data: host('a1') }); // 24
    svc.control('put', { email: OTHER, app: APP, id: 'hosts:b1', data: host('b1') }); // 13
    const r = await rig({ service: svc });
    await r.client.syncLogin(EMAIL, PASS);
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(24);

    // Saved while signed out: it goes to the account signed in next, once.
    await r.client.syncLogout();
    r.host.vault.hosts.push(host('offline'));
    await r.client.pushDoc('hosts:offline', host('offline'));
    svc.control('clearLog');
    await r.client.syncLogin(OTHER, PASS);
    await settled(() => expect(subscribers(r, OTHER)).toBe(1));
    expect(r.host.vault.hosts.map((h) => h.id).sort()).toEqual(['a1', 'b1', 'offline']);
    expect(Object.keys(revs(r)).sort()).toEqual(['hosts:a1', 'hosts:b1', 'hosts:offline']);
    expect(revs(r)['hosts:b1']).toBe(svc.control('docs', { email: OTHER, app: APP }).find((d) => d.id === 'hosts:b1')!.rev);

    const elsewhere = svc.control('put', { email: OTHER, app: APP, id: 'hosts:b2', data: host('b2') });
    expect(elsewhere.seq).toBeLessThan(24);
    await settled(() => expect(r.host.vault.hosts.map((h) => h.id)).toContain('b2'));
    await settled(() => expect(r.storage.getItem('vlmid.pending')).toBe('[]'));
    expect(r.requests().filter((line) => line === 'PUT /apps/brenvik/docs/hosts%3Aoffline')).toHaveLength(1);

    // The second account's numbers pass the first's; back to the first, its next change still arrives.
    svc.control('account', { email: OTHER, pass: PASS, counter: 100 });
    svc.control('put', { email: OTHER, app: APP, id: 'hosts:b3', data: host('b3') });
    await settled(() => expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(101));
    await r.client.syncLogout();
    await r.client.syncLogin(EMAIL, PASS);
    await r.subscribed();
    const next = svc.control('put', { email: EMAIL, app: APP, id: 'hosts:a2', data: host('a2') });
    expect(next.seq).toBeLessThan(101);
    await settled(() => expect(r.host.vault.hosts.map((h) => h.id)).toContain('a2'));
  });

  it.each([
    ['the same account and address', true, (base: string) => ({ base, email: EMAIL })],
    ['another e-mail', false, (base: string) => ({ base, email: OTHER })],
    ['another address', false, (base: string) => ({ base: `${base}/`, email: EMAIL })],
    ['no account recorded', false, () => undefined],
  ])('a resumed session over the cursor and revisions of %s keeps them: %s', async (_case, kept, recorded) => {
    const svc = await service();
    const storage = new MemoryStorage();
    const secrets = new MemorySecrets();
    secrets.values.set('vlmid.token', svc.control('token', { email: EMAIL }));
    storage.setItem('vlmid.email', EMAIL);
    storage.setItem('vlmid.cursor', '7');
    storage.setItem('vlmid.revs', '{"hosts:a":"r1"}');
    const account = recorded(svc.base);
    if (account) storage.setItem('vlmid.account', JSON.stringify(account));
    const r = await rig({ service: svc, storage, secrets });
    await r.client.resumeSession();
    await settled(() => expect(sinceQueries(r)).toHaveLength(1));
    expect(sinceQueries(r)).toEqual([kept ? 'GET /apps/brenvik/docs?since=7' : 'GET /apps/brenvik/docs']);
    expect(revs(r)).toEqual(kept ? { 'hosts:a': 'r1' } : {});
    expect(JSON.parse(storage.getItem('vlmid.account')!)).toEqual({ base: svc.base, email: EMAIL });
  });

  it('a pull answered for the account before the switch is dropped', async () => {
    const svc = await service();
    svc.control('account', { email: EMAIL, pass: PASS, counter: 30 });
    svc.control('account', { email: OTHER, pass: PASS });
    const r = await rig({ service: svc });
    await r.client.syncLogin(EMAIL, PASS);
    await r.subscribed();
    const pulls = () => svc.control('log').filter((e) => e.path.startsWith('/apps/brenvik/docs?'));
    await settled(() => expect(pulls()).toHaveLength(1)); // the socket's first, answered
    svc.control('hold', { method: 'GET', path: '/apps/' });
    svc.control('put', { email: EMAIL, app: APP, id: 'hosts:late', data: host('late') });
    await settled(() => expect(pulls()).toHaveLength(2)); // the notice's, held

    await r.client.syncLogout();
    const signIn = r.client.syncLogin(OTHER, PASS);
    await settled(() => expect(JSON.parse(r.storage.getItem('vlmid.account')!).email).toBe(OTHER));
    svc.control('release');
    await signIn;
    expect(r.host.vault.hosts.map((h) => h.id)).not.toContain('late');
    expect(revs(r)['hosts:late']).toBeUndefined();
    expect(Number(r.storage.getItem('vlmid.cursor'))).toBe(0);
  });
});
