// A pull in the real page (headless Chromium) beside the user's own edits:
// the stand-in host answers the vault's commands in arrival order and holds
// chosen answers; the stand-in sync service on loopback serves the docs,
// seeded before the page opens, so that the pull at the socket's opening is
// the only one until a case asks for another. The user's edits go through
// the page's store, as the editors save them.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { MemoryHost } from '../testing/memoryHost';
import { OrderedVault, type Held } from '../testing/orderedVault';
import { pageTests } from '../testing/pageHarness';
import { start, type SyncService } from '../testing/syncService.mjs';

const openPage = pageTests();
const APP = 'brenvik';
const NO_SPACE = 'write vault.json: No space left on device (os error 28)';
let service: SyncService;

beforeAll(async () => {
  service = await start({ lifetimeMs: 300_000 });
});
afterAll(() => service.close());

const SERVER = { hostname: 'srv.example.org', port: 22, username: 'me' };
const host = (id: string, label = id, fields: Record<string, unknown> = {}) =>
  MemoryHost.record('hosts', { id, label, hostname: `${id}.example.org`, username: 'me', ...fields });
const knownHost = { host: '10.1.1.1', port: 22, keyType: 'ssh-ed25519', key: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:k' };

// One page signed in to its own account.
interface Session {
  vault: OrderedVault;
  // Saves a host through the page's store, without waiting for it.
  edit(record: Record<string, unknown>): Promise<void>;
  // Once the page has sent nothing for a while: all it does waits on a hold.
  quiet(): Promise<void>;
  storageKey(key: string): Promise<string | null>;
  // A change notice on the socket: the page pulls since its cursor.
  notice(): void;
}

interface Case {
  name: string;
  hosts: Record<string, unknown>[];
  knownHosts?: (typeof knownHost)[];
  // Docs of the account before the page opens: data, or null for a deletion.
  docs: Array<[string, Record<string, unknown> | null]>;
  // Before the page opens: holds and refusals.
  // `pulled`: whether the page has asked for the docs.
  arrange?(vault: OrderedVault, pulled: () => boolean): Record<string, Held>;
  act(session: Session, held: Record<string, Held>): Promise<void>;
  expected: { hosts: string[]; knownHosts?: string[]; service: Record<string, string> };
}

const CASES: Case[] = [
  {
    name: 'the user edits a local duplicate while its twin is saved: the edit is kept beside it, nothing is deleted on the service',
    // R moves to another server: a doc bringing B again replaces nothing.
    hosts: [host('r', 'mine', SERVER)],
    docs: [['hosts:b', host('b', 'theirs', SERVER)]],
    arrange: (vault) => ({ twin: vault.hold('save_host', ({ item }) => (item as { id: string }).id === 'b') }),
    async act(session, { twin }) {
      await twin.reached;
      await session.edit(host('r', 'edited'));
      twin.release();
    },
    expected: { hosts: ['r edited', 'b theirs'], service: { 'hosts:b': 'theirs', 'hosts:r': 'edited' } },
  },
  {
    name: 'the user edits the doc\'s own record while the doc waits for the vault: the doc is left for the push',
    hosts: [host('x', 'mine')],
    docs: [['hosts:x', host('x', 'theirs')]],
    arrange: (vault, pulled) => ({ read: vault.hold('get_vault', pulled) }),
    async act(session, { read }) {
      await read.reached;
      await session.edit(host('x', 'edited'));
      read.release();
    },
    expected: { hosts: ['x edited'], service: { 'hosts:x': 'edited' } },
  },
  {
    name: 'the vault is read again while a duplicate\'s deletion waits: the end is that of one doc after another',
    // D is replaced by A, then A by B; an edit of U makes the pull read the
    // vault again while A's save, and so D's deletion, waits. C comes last,
    // so that the pull after U's push brings only C again, not B.
    hosts: [host('d', 'd', SERVER), host('u')],
    docs: [['hosts:a', host('a', 'a', SERVER)], ['hosts:b', host('b', 'b', SERVER)], ['hosts:c', host('c')]],
    arrange: (vault, pulled) => ({
      read: vault.hold('get_vault', pulled),
      saveA: vault.hold('save_host', ({ item }) => (item as { id: string }).id === 'a'),
    }),
    async act(session, { read, saveA }) {
      await read.reached;
      await session.edit(host('u', 'edited'));
      read.release();
      await saveA.reached;
      await session.quiet();
      saveA.release();
    },
    expected: { hosts: ['u edited', 'b b', 'c c'], service: { 'hosts:a': 'a', 'hosts:b': 'b', 'hosts:c': 'c', 'hosts:u': 'edited' } },
  },
  ...[
    { what: 'a host', docId: 'hosts:z', data: host('z'), refuse: 'delete_host' },
    { what: 'a known host', docId: 'known_hosts:10.1.1.1:22', data: knownHost, refuse: 'forget_known_host' },
  ].map(({ what, docId, data, refuse }): Case => ({
    name: `the deletion of ${what} meets a full disk: the pull stops, the cursor stays; mended, the deletion is applied`,
    hosts: [host('z')],
    knownHosts: [knownHost],
    docs: [[docId, data], [docId, null], ['hosts:n', host('n')]],
    arrange(vault) {
      vault.memory.refuse[refuse] = NO_SPACE;
      return {};
    },
    async act(session) {
      // The pull's end writes the revisions it noted, the failed doc's among them.
      await expect.poll(() => session.storageKey('vlmid.revs'), { timeout: 20_000 }).toContain(docId);
      expect(await session.storageKey('vlmid.cursor')).toBe('0');
      delete session.vault.memory.refuse[refuse];
      session.notice();
    },
    expected: {
      hosts: docId === 'hosts:z' ? ['n n'] : ['z z', 'n n'],
      knownHosts: docId === 'hosts:z' ? ['10.1.1.1:22'] : [],
      service: { [docId]: 'deleted', 'hosts:n': 'n' },
    },
  })),
];

let accounts = 0;

it.each(CASES.map((one) => [one.name, one] as const))('%s', async (_name, { hosts, knownHosts = [], docs, arrange, act, expected }) => {
  const email = `user${++accounts}@example.org`;
  service.control('account', { email, pass: 'pw' });
  for (const [id, data] of docs) {
    if (data) service.control('put', { email, app: APP, id, data });
    else service.control('delete', { email, app: APP, id });
  }
  const token = service.control('token', { email });
  const ofThisAccount = () => service.control('log').filter((request) => request.headers.authorization === `Bearer ${token}`);
  const pulled = () => ofThisAccount().some((request) => request.method === 'GET' && request.path.startsWith('/apps/'));

  const vault = new OrderedVault();
  vault.memory.vault.hosts.push(...hosts);
  vault.memory.knownHosts.push(...knownHosts);
  const held = arrange?.(vault, pulled) ?? {};
  const { page, host: fake, close } = await openPage(
    async (fake) => {
      vault.install(fake);
      fake.answers['storage.get'] = ({ key }) => (key === 'vlmid.token' ? token : null);
      // A page driven from outside is handed the store (main.tsx).
      await fake.page.addInitScript(() => {
        (window as unknown as { __vlmBridge: object }).__vlmBridge = {};
      });
    },
    { passOrigins: [service.base], storage: { 'vlmid.base': service.base, 'vlmid.email': email, 'ui.lang': 'en' } },
  );
  try {
    const session: Session = {
      vault,
      async edit(record) {
        await page.evaluate((item) => {
          const { store } = (window as unknown as { __vlmBridge: { store: { getState(): { saveHost(h: unknown): Promise<void> } } } }).__vlmBridge;
          store.getState().saveHost(item).catch(() => {});
        }, record);
        await expect
          .poll(() => fake.requests.some((r) => r.cmd === 'save_host' && JSON.stringify(r.args.item) === JSON.stringify(record)))
          .toBe(true);
      },
      async quiet() {
        let seen = -1;
        while (seen !== fake.requests.length) {
          seen = fake.requests.length;
          await new Promise((resolve) => setTimeout(resolve, 300));
        }
      },
      storageKey: (key) => page.evaluate((name) => localStorage.getItem(name), key),
      notice: () => service.control('frame', { email, data: JSON.stringify({ t: 'change', app: APP, seq: 1 }) }),
    };
    await act(session, held);

    // A host doc by its label, a known host's by its host.
    const labelOf = ({ deleted, data }: { deleted?: true; data?: unknown }) =>
      deleted ? 'deleted' : ((data as { label?: string }).label ?? (data as { host?: string }).host);
    const state = async () => ({
      hosts: vault.memory.vault.hosts.map((record) => `${record.id} ${record.label}`),
      knownHosts: vault.memory.knownHosts.map((entry) => `${entry.host}:${entry.port}`),
      service: Object.fromEntries(service.control('docs', { email, app: APP }).map((doc) => [doc.id, labelOf(doc)])),
      pending: JSON.parse((await session.storageKey('vlmid.pending')) ?? '[]'),
      deletionsSent: ofThisAccount().filter((request) => request.method === 'DELETE').map((request) => request.path),
    });
    await expect
      .poll(state, { timeout: 20_000 })
      .toEqual({ knownHosts: [], ...expected, pending: [], deletionsSent: [] });
  } finally {
    await close();
  }
}, 60_000);
