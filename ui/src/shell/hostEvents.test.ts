import { afterEach, describe, expect, it } from 'vitest';
import { setHostChannel, type Host } from '../bridge';
import { resetEventsForTests } from '../bridge/events';
import { TestChannel } from '../bridge/testChannel';
import { createMainStore, type MainStore } from '../store/mainStore';
import { StandInCommands, quietSync, settle } from '../testing/standInCommands';
import { MemoryStorage } from '../util/storage';
import { SHELL_EVENTS, releaseSubscriptions, subscribeShellEvents } from './hostEvents';

const host = { id: 'h', label: 'web', hostname: 'web.lan', port: 22, username: 'u' } as Host;

// A store with: home, ssh A (conn-a/chan-a), ssh B (conn-a/chan-b), local L (pty-l),
// ssh C still connecting.
async function storeWithTabs(): Promise<MainStore> {
  const commands = new StandInCommands();
  const connIds = ['conn-a', 'conn-a'];
  const chanIds = ['chan-a', 'chan-b'];
  commands.answers.sshConnect = () => connIds.shift()!;
  commands.answers.sshShell = () => chanIds.shift()!;
  commands.answers.ptyOpen = () => 'pty-l';
  let n = 0;
  const store = createMainStore({
    api: commands.api,
    sync: quietSync,
    storage: new MemoryStorage(),
    newId: () => `t${++n}`,
    timeOfDay: () => 'now',
  });
  await store.getState().connectTo({ ...host, label: 'A' });
  await store.getState().connectTo({ ...host, label: 'B' });
  await store.getState().openLocalTab();
  commands.hold('sshConnect');
  void store.getState().connectTo({ ...host, label: 'C' });
  store.setState({ log: [] });
  return store;
}

const statuses = (store: MainStore) => store.getState().tabs.map((tab) => `${tab.label || 'home'}:${tab.status}`);
const logLines = (store: MainStore) => store.getState().log.map((e) => `${e.level}: ${e.text}`);

afterEach(() => {
  setHostChannel(null);
  resetEventsForTests();
});

async function deliver(store: MainStore, events: Array<[string, unknown]>) {
  const channel = new TestChannel().install();
  const subscriptions = subscribeShellEvents(store);
  await Promise.all(subscriptions);
  channel.push(events);
  return { channel, subscriptions };
}

describe('host events in the shell', () => {
  it('subscribes to the five events in order and releases them', async () => {
    const store = await storeWithTabs();
    const { channel, subscriptions } = await deliver(store, []);
    releaseSubscriptions(subscriptions);
    await settle();
    expect(channel.sent.map((r) => `${r.op} ${r.args.event}`)).toEqual([
      ...SHELL_EVENTS.map((e) => `event.listen ${e}`),
      ...SHELL_EVENTS.map((e) => `event.unlisten ${e}`),
    ]);
  });

  it.each([
    [
      'ssh:connclosed marks every tab of the connection and logs once',
      [['ssh:connclosed', { connId: 'conn-a', reason: 'keepalive failed' }]],
      ['home:connected', 'A:closed', 'B:closed', 'local:connected', 'C:connecting'],
      ['error: Conexión cerrada: keepalive failed'],
    ],
    [
      'ssh:connclosed without a tab still logs',
      [['ssh:connclosed', { connId: 'gone', reason: 'disconnected by server: bye' }]],
      ['home:connected', 'A:connected', 'B:connected', 'local:connected', 'C:connecting'],
      ['error: Conexión cerrada: disconnected by server: bye'],
    ],
    [
      'ssh:closed marks the tab of the channel',
      [['ssh:closed', { id: 'chan-b' }]],
      ['home:connected', 'A:connected', 'B:closed', 'local:connected', 'C:connecting'],
      ['info: Sesión de terminal cerrada.'],
    ],
    [
      'ssh:closed of an unknown channel writes nothing',
      [['ssh:closed', { id: 'pty-l' }]],
      ['home:connected', 'A:connected', 'B:connected', 'local:connected', 'C:connecting'],
      [],
    ],
    [
      'pty:closed marks the local tab',
      [['pty:closed', { id: 'pty-l' }]],
      ['home:connected', 'A:connected', 'B:connected', 'local:closed', 'C:connecting'],
      ['info: Sesión de terminal cerrada.'],
    ],
    [
      'pty:closed of a channel id writes nothing',
      [['pty:closed', { id: 'chan-a' }]],
      ['home:connected', 'A:connected', 'B:connected', 'local:connected', 'C:connecting'],
      [],
    ],
    [
      'app:log keeps error, everything else is info',
      [
        ['app:log', { text: 'Connected to web.lan:22', level: 'info' }],
        ['app:log', { text: 'forward f: refused', level: 'error' }],
        ['app:log', { text: 'odd', level: 'warn' }],
      ],
      ['home:connected', 'A:connected', 'B:connected', 'local:connected', 'C:connecting'],
      ['info: Connected to web.lan:22', 'error: forward f: refused', 'info: odd'],
    ],
  ] as const)('%s', async (_name, events, expectedTabs, expectedLog) => {
    const store = await storeWithTabs();
    await deliver(store, events as unknown as Array<[string, unknown]>);
    expect(statuses(store)).toEqual(expectedTabs);
    expect(logLines(store)).toEqual(expectedLog);
  });

  it('reads the tabs and the language as they are when the event arrives', async () => {
    const store = await storeWithTabs();
    const { channel } = await deliver(store, []);
    await store.getState().closeTab(2); // B
    store.getState().setLang('en');
    store.setState({ log: [] });
    channel.push([
      ['ssh:closed', { id: 'chan-b' }],
      ['ssh:closed', { id: 'chan-a' }],
    ]);
    expect(statuses(store)).toEqual(['home:connected', 'A:closed', 'local:connected', 'C:connecting']);
    expect(logLines(store)).toEqual(['info: Terminal session closed.']);
  });

  it('puts a copy of each host-key question in the one slot', async () => {
    const store = await storeWithTabs();
    const first = { connId: 'c1', host: 'a', port: 22, keyType: 'ssh-ed25519', fingerprint: 'SHA256:x', changed: false };
    const second = { ...first, connId: 'c2', changed: true };
    await deliver(store, [
      ['ssh:hostkey', first],
      ['ssh:hostkey', second],
    ]);
    expect(store.getState().hostkeyPrompt).toEqual(second);
    expect(store.getState().hostkeyPrompt).not.toBe(second);
  });

  it('a refused subscription is no unhandled rejection and releases cleanly', async () => {
    const store = await storeWithTabs();
    const channel = new TestChannel().install();
    channel.answer = () => JSON.stringify({ ok: false, error: 'refused' });
    const subscriptions = subscribeShellEvents(store);
    releaseSubscriptions(subscriptions);
    await settle();
    expect(channel.sent).toHaveLength(5);
  });
});
