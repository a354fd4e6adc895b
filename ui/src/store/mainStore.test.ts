import { describe, expect, it } from 'vitest';
import { base64ToBytes, type ForwardRule, type Host } from '../bridge';
import { StandInCommands, emptyVaultAnswer, settle } from '../testing/standInCommands';
import { MemoryStorage } from '../util/storage';
import { createMainStore, type MainStore } from './mainStore';
import type { SshTab, Tab } from './types';

function host(fields: Partial<Host> = {}): Host {
  return {
    id: 'h1',
    label: 'web',
    hostname: 'example.org',
    port: 22,
    username: 'root',
    group: null,
    tags: [],
    color: null,
    authKind: 'password',
    password: null,
    identityId: null,
    startupCommand: null,
    keepalive: true,
    ...fields,
  };
}

function rule(fields: Partial<ForwardRule>): ForwardRule {
  return {
    id: 'r1',
    label: '',
    hostId: 'h1',
    kind: 'local',
    bindAddr: '127.0.0.1',
    bindPort: 8080,
    targetHost: 'db',
    targetPort: 5432,
    autoStart: true,
    ...fields,
  };
}

interface Harness {
  store: MainStore;
  host: StandInCommands;
  storage: MemoryStorage;
  synced: string[];
}

function harness(stored: Record<string, string> = {}): Harness {
  const commands = new StandInCommands();
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
  const synced: string[] = [];
  let ids = 0;
  const store = createMainStore({
    api: commands.api,
    sync: {
      // Records when the change began (host calls so far) and ended.
      beginLocalChange: (docId) => {
        synced.push(`begin ${docId} after ${commands.calls.length} calls`);
        return () => void synced.push(`end ${docId}`);
      },
      pushDoc: async (docId) => void synced.push(`push ${docId}`),
      deleteDoc: async (docId) => void synced.push(`delete ${docId}`),
    },
    storage,
    newId: () => `tab-${++ids}`,
    timeOfDay: () => '12:00:00',
  });
  return { store, host: commands, storage, synced };
}

const labels = (store: MainStore) => store.getState().tabs.map((tab) => tab.label || tab.kind);
const logTexts = (store: MainStore) => store.getState().log.map((entry) => `${entry.level}: ${entry.text}`);
const decode = (data: unknown) => new TextDecoder().decode(base64ToBytes(data as string));

describe('initial values from local storage', () => {
  it.each([
    [{}, 'es', 14, ''],
    [{ 'ui.lang': '', 'term.fontSize': '', 'term.localShell': '' }, 'es', 14, ''],
    [{ 'ui.lang': 'en', 'term.fontSize': '9', 'term.localShell': '/bin/zsh' }, 'en', 9, '/bin/zsh'],
    [{ 'ui.lang': 'fr', 'term.fontSize': 'abc' }, 'fr', 14, ''],
    [{ 'term.fontSize': '0' }, 'es', 14, ''],
    [{ 'term.fontSize': '40' }, 'es', 40, ''],
  ])('%j -> %s, %i, %j', (stored, lang, fontSize, localShell) => {
    const { store } = harness(stored);
    expect(store.getState()).toMatchObject({ lang, termFontSize: fontSize, localShell, activeTab: 0, hostkeyPrompt: null });
    expect(store.getState().tabs).toEqual([{ kind: 'home', tabId: 'home', label: '', status: 'connected' }]);
  });

  it('settings actions store their values', () => {
    const { store, storage } = harness();
    store.getState().setLang('en');
    store.getState().setTermFontSize(18);
    store.getState().setLocalShell('/usr/bin/fish');
    expect(store.getState()).toMatchObject({ lang: 'en', termFontSize: 18, localShell: '/usr/bin/fish' });
    expect(Object.fromEntries(storage.values)).toEqual({
      'ui.lang': 'en',
      'term.fontSize': '18',
      'term.localShell': '/usr/bin/fish',
    });
  });
});

describe('connectTo', () => {
  it.each([
    [{ label: 'web' }, 'web'],
    [{ label: '', username: 'deploy', hostname: '10.0.0.5' }, 'deploy@10.0.0.5'],
    [{ label: '', username: '', hostname: 'box' }, '@box'],
  ])('labels the tab of %j as %s', async (fields, label) => {
    const { store } = harness();
    await store.getState().connectTo(host(fields));
    expect(store.getState().tabs[1].label).toBe(label);
  });

  it('opens the tab at once, connects, opens the shell, starts auto forwards and sends the start-up command', async () => {
    const { store, host: cmds } = harness();
    cmds.hold('sshConnect');
    const target = host({ startupCommand: 'tmux attach', port: 2222 });
    store.setState({
      vault: {
        ...emptyVaultAnswer(),
        forwards: [
          rule({ id: 'r1', kind: 'local', bindPort: 8080 }),
          rule({ id: 'r2', autoStart: false }),
          rule({ id: 'r3', hostId: 'other' }),
          rule({ id: 'r4', kind: 'dynamic', bindPort: 1080 }),
        ],
      },
    });
    const done = store.getState().connectTo(target);

    // Shown at once, still connecting.
    expect(store.getState().activeTab).toBe(1);
    expect(store.getState().tabs[1]).toMatchObject({ kind: 'ssh', tabId: 'tab-1', hostId: 'h1', status: 'connecting' });
    expect((store.getState().tabs[1] as SshTab).host).toBe(target);

    cmds.answer('sshConnect', 'c-9');
    await done;
    expect(store.getState().tabs[1]).toMatchObject({ connId: 'c-9', chanId: 'chan-1', status: 'connected' });
    expect(cmds.calls.slice(0, 2)).toEqual([
      { cmd: 'sshConnect', args: [target] },
      { cmd: 'sshShell', args: ['c-9', 120, 32] },
    ]);
    const forwards = cmds.calls.filter((call) => call.cmd === 'forwardStart');
    expect(forwards.map((call) => [call.args[0], (call.args[1] as ForwardRule).id])).toEqual([
      ['c-9', 'r1'],
      ['c-9', 'r4'],
    ]);
    const write = cmds.calls.find((call) => call.cmd === 'sshWrite')!;
    expect(write.args[0]).toBe('chan-1');
    expect(decode(write.args[1])).toBe('tmux attach\r');

    await settle();
    expect(logTexts(store)).toEqual([
      'info: Conectando a example.org:2222…',
      'info: Conectado a example.org:2222',
      'info: Redirección local en 127.0.0.1:8080',
      'info: Redirección dynamic en 127.0.0.1:1080',
    ]);
  });

  it('writes its lines in the language it started with', async () => {
    const { store, host: cmds } = harness();
    cmds.hold('sshConnect');
    const done = store.getState().connectTo(host());
    store.getState().setLang('en');
    cmds.answer('sshConnect', 'c');
    await done;
    expect(logTexts(store)).toEqual(['info: Conectando a example.org:22…', 'info: Conectado a example.org:22']);
  });

  it.each([
    ['connect', 'sshConnect', 'auth failed', undefined],
    ['shell', 'sshShell', 'request_pty: refused', 'conn-1'],
  ] as const)('a failing %s leaves the tab in error with one log line', async (_step, cmd, text, connId) => {
    const { store, host: cmds } = harness();
    cmds.answers[cmd] = () => {
      throw text;
    };
    await store.getState().connectTo(host());
    const tab = store.getState().tabs[1] as SshTab;
    expect(tab.status).toBe('error');
    expect(tab.connId).toBe(connId);
    expect(tab.chanId).toBeUndefined();
    expect(logTexts(store)).toEqual(['info: Conectando a example.org:22…', `error: Error de conexión: ${text}`]);
    expect(cmds.names()).not.toContain('forwardStart');
  });

  it('a failing auto forward logs its text alone; a failing start-up write is silent', async () => {
    const { store, host: cmds } = harness({ 'ui.lang': 'en' });
    store.setState({ vault: { ...emptyVaultAnswer(), forwards: [rule({})] } });
    cmds.answers.forwardStart = () => {
      throw 'bind 127.0.0.1:8080: Address already in use';
    };
    cmds.answers.sshWrite = () => {
      throw 'channel not found';
    };
    await store.getState().connectTo(host({ startupCommand: 'ls' }));
    await settle();
    expect(logTexts(store)).toEqual([
      'info: Connecting to example.org:22…',
      'info: Connected to example.org:22',
      'error: bind 127.0.0.1:8080: Address already in use',
    ]);
    expect(store.getState().tabs[1].status).toBe('connected');
  });

  it.each([
    ['first connect', [], ['a'], { a: 1 }],
    ['already first', ['a', 'b'], ['a', 'b'], { a: 1 }],
    ['moves to the front', ['b', 'a', 'c'], ['a', 'b', 'c'], { a: 1 }],
    ['ninth distinct host', ['1', '2', '3', '4', '5', '6', '7', '8'], ['a', '1', '2', '3', '4', '5', '6', '7'], { a: 1 }],
  ])('recent hosts and use counts: %s', async (_name, recent, expectedRecent, expectedCounts) => {
    const { store, storage } = harness({ 'vault.recent': JSON.stringify(recent) });
    await store.getState().connectTo(host({ id: 'a' }));
    expect(JSON.parse(storage.getItem('vault.recent')!)).toEqual(expectedRecent);
    expect(JSON.parse(storage.getItem('vault.useCount')!)).toEqual(expectedCounts);
  });

  it.each([
    ['use count not JSON', { 'vault.useCount': '{nope', 'vault.recent': '["x"]' }, '{nope', '["x"]'],
    ['use count an array', { 'vault.useCount': '[1]', 'vault.recent': '["x"]' }, '[1]', '["x"]'],
    ['recent not JSON', { 'vault.useCount': '{"a":2}', 'vault.recent': 'oops' }, '{"a":3}', 'oops'],
    ['recent an object', { 'vault.recent': '{}' }, '{"a":1}', '{}'],
  ])('bad stored bookkeeping (%s) is skipped silently and connecting goes on', async (_name, stored, counts, recent) => {
    const { store, storage } = harness(stored);
    await store.getState().connectTo(host({ id: 'a' }));
    expect(storage.getItem('vault.useCount')).toBe(counts);
    expect(storage.getItem('vault.recent')).toBe(recent);
    expect(store.getState().tabs[1].status).toBe('connected');
  });

  it('counts every connect and reconnect', async () => {
    const { store, storage } = harness();
    await store.getState().connectTo(host({ id: 'a' }));
    await store.getState().connectTo(host({ id: 'a' }));
    await store.getState().reconnectTab(store.getState().tabs[1].tabId);
    expect(JSON.parse(storage.getItem('vault.useCount')!)).toEqual({ a: 3 });
  });
});

describe('closeTab', () => {
  async function withTabs(names: string[], active: number) {
    const h = harness();
    for (const name of names) await h.store.getState().connectTo(host({ id: name, label: name }));
    h.store.getState().activateTab(active);
    h.host.calls.length = 0;
    return h;
  }

  it.each([
    ['C shown, close A', 3, 1, ['home', 'B', 'C'], 2, 'C'],
    ['B shown, close A', 2, 1, ['home', 'B', 'C'], 2, 'C'],
    ['A shown, close C', 1, 3, ['home', 'A', 'B'], 1, 'A'],
    ['C shown, close C', 3, 3, ['home', 'A', 'B'], 2, 'B'],
    ['home shown, close B', 0, 2, ['home', 'A', 'C'], 0, 'home'],
    ['home tab', 1, 0, ['home', 'A', 'B', 'C'], 1, 'A'],
    ['past the end', 1, 4, ['home', 'A', 'B', 'C'], 1, 'A'],
    ['negative index', 1, -1, ['home', 'A', 'B', 'C'], 1, 'A'],
  ])('%s', async (_name, active, index, remaining, activeAfter, shown) => {
    const { store } = await withTabs(['A', 'B', 'C'], active);
    await store.getState().closeTab(index);
    expect(labels(store)).toEqual(remaining);
    expect(store.getState().activeTab).toBe(activeAfter);
    expect(labels(store)[activeAfter]).toBe(shown);
  });

  it('closes the shell, then the connection; a tab without a shell only disconnects; failures are ignored', async () => {
    const { store, host: cmds } = await withTabs(['A'], 1);
    cmds.answers.sshCloseChan = () => {
      throw 'gone';
    };
    await store.getState().closeTab(1);
    expect(cmds.calls).toEqual([
      { cmd: 'sshCloseChan', args: ['chan-1'] },
      { cmd: 'sshDisconnect', args: ['conn-1'] },
    ]);

    cmds.calls.length = 0;
    cmds.answers.sshShell = () => {
      throw 'channel open: refused';
    };
    await store.getState().connectTo(host());
    cmds.calls.length = 0;
    await store.getState().closeTab(1);
    expect(cmds.calls).toEqual([{ cmd: 'sshDisconnect', args: ['conn-1'] }]);
    expect(labels(store)).toEqual(['home']);
  });

  it('removes the tab from the list as it is after the host calls, keeping changes made meanwhile', async () => {
    const { store, host: cmds } = await withTabs(['A', 'B'], 2);
    cmds.hold('sshDisconnect');
    const closing = store.getState().closeTab(1);
    await settle();
    store.getState().markTab(store.getState().tabs[2].tabId, { status: 'closed' });
    const opening = store.getState().openLocalTab();
    cmds.answer('sshDisconnect', null);
    await Promise.all([closing, opening]);
    expect(labels(store)).toEqual(['home', 'B', 'local']);
    expect(store.getState().tabs[1].status).toBe('closed');
    expect(store.getState().activeTab).toBe(2);
  });
});

describe('a tab closed while its connection is being made', () => {
  it('disconnects the connection when ssh_connect answers and goes no further', async () => {
    const { store, host: cmds } = harness();
    store.setState({ vault: { ...emptyVaultAnswer(), forwards: [rule({})] } });
    cmds.hold('sshConnect');
    const connecting = store.getState().connectTo(host({ startupCommand: 'ls' }));
    await store.getState().closeTab(1);
    expect(labels(store)).toEqual(['home']);
    expect(cmds.names()).toEqual(['sshConnect']); // nothing to close yet

    cmds.answer('sshConnect', 'late-conn');
    await connecting;
    await settle();
    expect(cmds.calls.slice(1)).toEqual([{ cmd: 'sshDisconnect', args: ['late-conn'] }]);
    expect(labels(store)).toEqual(['home']);
    expect(logTexts(store)).toEqual(['info: Conectando a example.org:22…']);
  });

  it('closes the shell when ssh_shell answers after the tab began closing', async () => {
    const { store, host: cmds } = harness();
    store.setState({ vault: { ...emptyVaultAnswer(), forwards: [rule({})] } });
    cmds.hold('sshShell');
    const connecting = store.getState().connectTo(host({ startupCommand: 'ls' }));
    await settle();
    const closing = store.getState().closeTab(1);
    cmds.answer('sshShell', 'late-chan');
    await Promise.all([connecting, closing]);
    await settle();
    expect(cmds.names().sort()).toEqual(['sshCloseChan', 'sshConnect', 'sshDisconnect', 'sshShell']);
    expect(cmds.calls.find((call) => call.cmd === 'sshCloseChan')!.args).toEqual(['late-chan']);
    expect(labels(store)).toEqual(['home']);
  });

  it('keeps the other tabs, and the ids they receive meanwhile', async () => {
    const { store, host: cmds } = harness();
    cmds.hold('sshConnect');
    const first = store.getState().connectTo(host({ id: 'a', label: 'A' }));
    const second = store.getState().connectTo(host({ id: 'b', label: 'B' }));
    await store.getState().closeTab(1);
    cmds.answer('sshConnect', 'conn-a');
    cmds.answer('sshConnect', 'conn-b');
    await Promise.all([first, second]);
    expect(labels(store)).toEqual(['home', 'B']);
    expect(store.getState().tabs[1]).toMatchObject({ connId: 'conn-b', chanId: 'chan-1', status: 'connected' });
    expect(cmds.calls.filter((call) => call.cmd === 'sshDisconnect')).toEqual([{ cmd: 'sshDisconnect', args: ['conn-a'] }]);
  });
});

describe('reconnectTab', () => {
  it('closes the tab and connects its own host record again in a new tab', async () => {
    const { store, host: cmds } = harness();
    const original = host({ label: 'old' });
    await store.getState().connectTo(original);
    await store.getState().connectTo(host({ id: 'h2', label: 'other' }));
    store.setState({ vault: { ...emptyVaultAnswer(), hosts: [host({ label: 'renamed' })] } });
    cmds.calls.length = 0;
    await store.getState().reconnectTab('tab-1');
    expect(labels(store)).toEqual(['home', 'other', 'old']);
    expect(store.getState().activeTab).toBe(2);
    expect(cmds.calls[2]).toEqual({ cmd: 'sshConnect', args: [original] });
  });

  it.each([['home'], ['unknown']])('does nothing for the tab id %s', async (tabId) => {
    const { store, host: cmds } = harness();
    await store.getState().reconnectTab(tabId);
    expect(cmds.calls).toEqual([]);
  });
});

describe('local terminal tabs', () => {
  it.each([
    ['', null, 'local'],
    ['/bin/zsh', '/bin/zsh', '/bin/zsh'],
  ])('setting %j opens %j and labels the tab %s', async (setting, shell, label) => {
    const { store, host: cmds } = harness({ 'term.localShell': setting });
    cmds.hold('ptyOpen');
    const opening = store.getState().openLocalTab();
    expect(store.getState().tabs[1]).toMatchObject({ kind: 'local', label: 'local', status: 'connecting' });
    expect(store.getState().activeTab).toBe(1);
    cmds.answer('ptyOpen', 'p-1');
    await opening;
    expect(cmds.calls).toEqual([{ cmd: 'ptyOpen', args: [shell, 120, 32] }]);
    expect(store.getState().tabs[1]).toMatchObject({ ptyId: 'p-1', status: 'connected', label });
  });

  it('a failing pty_open leaves the tab in error with the text alone in the log', async () => {
    const { store, host: cmds } = harness();
    cmds.answers.ptyOpen = () => {
      throw 'spawn shell: No such file or directory (os error 2)';
    };
    await store.getState().openLocalTab();
    expect(store.getState().tabs[1].status).toBe('error');
    expect(logTexts(store)).toEqual(['error: spawn shell: No such file or directory (os error 2)']);
  });

  it('closing sends pty_close; a tab closed while opening closes its terminal when it opens', async () => {
    const { store, host: cmds } = harness();
    await store.getState().openLocalTab();
    await store.getState().closeTab(1);
    expect(cmds.calls.at(-1)).toEqual({ cmd: 'ptyClose', args: ['pty-1'] });

    cmds.hold('ptyOpen');
    const opening = store.getState().openLocalTab();
    await store.getState().closeTab(1);
    cmds.answer('ptyOpen', 'p-late');
    await opening;
    expect(cmds.calls.at(-1)).toEqual({ cmd: 'ptyClose', args: ['p-late'] });
    expect(labels(store)).toEqual(['home']);
  });
});

describe('sendToTab', () => {
  it('writes to the tab shell or terminal without waiting, and sends nothing for tabs without one', async () => {
    const { store, host: cmds } = harness();
    cmds.answers.sshWrite = () => {
      throw 'channel not found'; // ignored: no unhandled rejection
    };
    await store.getState().connectTo(host());
    await store.getState().openLocalTab();
    cmds.hold('sshConnect');
    void store.getState().connectTo(host()); // tab-3, still connecting
    cmds.calls.length = 0;

    for (const tabId of ['tab-1', 'tab-2', 'tab-3', 'home', 'nope']) store.getState().sendToTab(tabId, 'ls -l\r');
    await settle();
    expect(cmds.calls.map((call) => [call.cmd, call.args[0], decode(call.args[1])])).toEqual([
      ['sshWrite', 'chan-1', 'ls -l\r'],
      ['ptyWrite', 'pty-1', 'ls -l\r'],
    ]);
  });
});

describe('record actions', () => {
  const group = { id: 'g1', label: 'G', parent: null };
  const identity = { id: 'i1', label: 'I', username: null, password: null, privateKey: null, publicKey: null, passphrase: null };
  const snippet = { id: 's1', label: 'S', command: 'uptime' };
  const cases = [
    ['saveHost', host(), 'saveHost', 'push hosts:h1'],
    ['deleteHost', 'h1', 'deleteHost', 'delete hosts:h1'],
    ['saveGroup', group, 'saveGroup', 'push groups:g1'],
    ['deleteGroup', 'g1', 'deleteGroup', 'delete groups:g1'],
    ['saveIdentity', identity, 'saveIdentity', 'push identities:i1'],
    ['deleteIdentity', 'i1', 'deleteIdentity', 'delete identities:i1'],
    ['saveSnippet', snippet, 'saveSnippet', 'push snippets:s1'],
    ['deleteSnippet', 's1', 'deleteSnippet', 'delete snippets:s1'],
    ['saveForward', rule({}), 'saveForward', 'push forwards:r1'],
    ['deleteForward', 'r1', 'deleteForward', 'delete forwards:r1'],
  ] as const;

  it.each(cases)('%s marks the change, calls the host, tells the sync client, ends the mark, then reads the vault', async (action, arg, cmd, synced) => {
    const h = harness();
    const saved = { ...emptyVaultAnswer(), hosts: [host({ label: 'from host' })] };
    h.host.answers.getVault = () => saved;
    await (h.store.getState()[action] as (a: unknown) => Promise<void>)(arg);
    expect(h.host.calls).toEqual([
      { cmd, args: [arg] },
      { cmd: 'getVault', args: [] },
    ]);
    const docId = synced.split(' ')[1];
    expect(h.synced).toEqual([`begin ${docId} after 0 calls`, synced, `end ${docId}`]);
    expect(h.store.getState().vault).toEqual(saved);
  });

  it.each(cases)('a failing %s rejects with the host text; the mark ends, no sync, no reload', async (action, arg, cmd, synced) => {
    const h = harness();
    h.host.answers[cmd] = () => {
      throw 'write vault.json: No space left on device (os error 28)';
    };
    await expect((h.store.getState()[action] as (a: unknown) => Promise<void>)(arg)).rejects.toBe(
      'write vault.json: No space left on device (os error 28)',
    );
    expect(h.host.names()).toEqual([cmd]);
    const docId = synced.split(' ')[1];
    expect(h.synced).toEqual([`begin ${docId} after 0 calls`, `end ${docId}`]);
  });

  it('a reload keeps unchanged records as the same objects, in new lists', async () => {
    const h = harness();
    let answer = { ...emptyVaultAnswer(), hosts: [host({ id: 'a' }), host({ id: 'b', tags: ['x'] }), host({ id: 'c' })], groups: [group] };
    // Every read answers new objects, as text from the host does.
    h.host.answers.getVault = () => structuredClone(answer);
    await h.store.getState().reloadVault();
    const first = h.store.getState().vault;

    // b's tag changed, a moved behind it, d is new.
    answer = { ...answer, hosts: [host({ id: 'b', tags: ['y'] }), host({ id: 'a' }), host({ id: 'c' }), host({ id: 'd' })] };
    await h.store.getState().reloadVault();
    const next = h.store.getState().vault;
    expect(next.hosts).toEqual(answer.hosts);
    expect(next.hosts[0]).not.toBe(first.hosts[1]);
    expect(next.hosts[1]).toBe(first.hosts[0]);
    expect(next.hosts[2]).toBe(first.hosts[2]);
    expect(next.groups[0]).toBe(first.groups[0]);
    // The lists are new, as after every reload.
    expect(next.groups).not.toBe(first.groups);

    // A host removed: the others stay.
    answer = { ...answer, hosts: answer.hosts.slice(1) };
    await h.store.getState().reloadVault();
    expect(h.store.getState().vault.hosts).toEqual(answer.hosts);
    expect(h.store.getState().vault.hosts.every((record, index) => record === next.hosts[index + 1])).toBe(true);
  });

  it('a failing vault read shows the empty vault', async () => {
    const { store, host: cmds } = harness();
    store.setState({ vault: { ...emptyVaultAnswer(), hosts: [host()] } });
    cmds.answers.getVault = () => {
      throw 'Command get_vault not found';
    };
    await store.getState().reloadVault();
    expect(store.getState().vault).toEqual(emptyVaultAnswer());
  });
});

describe('the log', () => {
  it('keeps the last 1,000 lines; ids go on counting', () => {
    const { store } = harness();
    for (let i = 1; i <= 1001; i++) store.getState().pushLog(`line ${i}`, i === 1001 ? 'error' : undefined);
    const log = store.getState().log;
    expect(log).toHaveLength(1000);
    expect(log[0]).toEqual({ id: 2, time: '12:00:00', text: 'line 2', level: 'info' });
    expect(log[999]).toEqual({ id: 1001, time: '12:00:00', text: 'line 1001', level: 'error' });
  });
});

describe('small actions', () => {
  it('markTab merges fields into one tab; an unknown id changes nothing', async () => {
    const { store } = harness();
    await store.getState().openLocalTab();
    const before = store.getState().tabs;
    store.getState().markTab('nope', { status: 'closed' });
    expect(store.getState().tabs).toBe(before);
    store.getState().markTab('tab-1', { status: 'closed' });
    expect(store.getState().tabs[0]).toBe(before[0]);
    expect(store.getState().tabs[1]).toEqual({ ...before[1], status: 'closed' } as Tab);
  });

  it('one host-key slot: a newer question replaces the waiting one', () => {
    const { store } = harness();
    const question = (connId: string) => ({ connId, host: 'h', port: 22, keyType: 'ssh-ed25519', fingerprint: 'SHA256:x', changed: false });
    store.getState().setHostkeyPrompt(question('a'));
    store.getState().setHostkeyPrompt(question('b'));
    expect(store.getState().hostkeyPrompt?.connId).toBe('b');
    store.getState().setHostkeyPrompt(null);
    expect(store.getState().hostkeyPrompt).toBeNull();
  });

  it('setSync shows the sync report', () => {
    const { store } = harness();
    store.getState().setSync({ online: true, email: 'me@example.org' });
    expect(store.getState()).toMatchObject({ syncOnline: true, syncEmail: 'me@example.org' });
  });
});
