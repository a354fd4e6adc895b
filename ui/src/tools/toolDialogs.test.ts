import { describe, expect, it } from 'vitest';
import type { ActiveForward, ForwardRule, Host } from '../bridge';
import { createMainStore } from '../store/mainStore';
import { fontSizeFromText } from '../store/settings';
import type { SshTab, Tab } from '../store/types';
import { HOME_TAB } from '../store/types';
import { StandInCommands, emptyVaultAnswer, quietSync } from '../testing/standInCommands';
import { MemoryStorage } from '../util/storage';
import {
  bindPortFromEntry,
  connectionFor,
  newForwardRule,
  ruleText,
  ruleTooltip,
  runningForwardOf,
  saveRefused,
  targetPortFromEntry,
} from './forwardRules';
import { forwardRunner } from './forwardRunner';

const rule = (fields: Partial<ForwardRule> = {}): ForwardRule => ({ ...newForwardRule({ hosts: [] }, 'r1'), hostId: 'h1', ...fields });

function sshTab(tabId: string, hostId: string, fields: Partial<SshTab> = {}): SshTab {
  return { kind: 'ssh', tabId, hostId, host: { id: hostId } as Host, label: tabId, status: 'connected', connId: `c-${tabId}`, ...fields };
}

const active = (id: string, ruleId: string): ActiveForward => ({ id, ruleId, connId: 'c', kind: 'local', bindAddr: '127.0.0.1', bindPort: 1 });

describe('a new rule', () => {
  it.each([
    ['without hosts', [], ''],
    ['with hosts: the first one', [{ id: 'h1' }, { id: 'h2' }], 'h1'],
  ])('%s', (_name, hosts, hostId) => {
    expect(newForwardRule({ hosts: hosts as Host[] }, 'id-1')).toEqual({
      id: 'id-1', label: '', hostId, kind: 'local', bindAddr: '127.0.0.1', bindPort: 8080, targetHost: 'localhost',
      targetPort: 80, autoStart: false,
    });
  });
});

describe('the port fields', () => {
  it.each([
    ['', 0, null],
    ['0', 0, null],
    ['2222', 2222, 2222],
    ['-1', -1, -1], // no range check here: the host refuses it
    ['12.5', 12.5, 12.5],
    ['70000', 70000, 70000],
    ['abc', 0, null],
  ])('%j: bind port %j, target port %j', (text, bind, target) => {
    expect(bindPortFromEntry(text)).toBe(bind);
    expect(targetPortFromEntry(text)).toBe(target);
  });
});

describe("Save's check", () => {
  it.each([
    ['a complete local rule', {}, false],
    ['no bind port', { bindPort: 0 }, true],
    ['no target host', { targetHost: null }, true],
    ['an empty target host', { targetHost: '' }, true],
    ['no target port', { targetPort: null }, true],
    ['target port 0', { targetPort: 0 }, true],
    ['dynamic without target', { kind: 'dynamic', targetHost: null, targetPort: null }, false],
    ['dynamic without bind port', { kind: 'dynamic', bindPort: 0 }, true],
    ['another kind counts as local', { kind: 'remote', targetHost: '' }, true],
    ['no host, label or bind address is fine', { hostId: '', label: '', bindAddr: '' }, false],
  ])('%s', (_name, fields, refused) => {
    expect(saveRefused(rule(fields as Partial<ForwardRule>))).toBe(refused);
  });
});

describe('a row', () => {
  it.each([
    ['a new rule', {}, 'local:8080', '127.0.0.1:8080 → localhost:80'],
    ['a label', { label: 'db tunnel' }, 'db tunnel', '127.0.0.1:8080 → localhost:80'],
    ['dynamic keeps its target', { kind: 'dynamic', bindPort: 1080 }, 'dynamic:1080', '127.0.0.1:1080 → localhost:80'],
    ['null target parts', { targetHost: null, targetPort: null }, 'local:8080', '127.0.0.1:8080 → :'],
  ])('%s', (_name, fields, text, tooltip) => {
    const shown = rule(fields);
    expect([ruleText(shown), ruleTooltip(shown)]).toEqual([text, tooltip]);
  });

  it('is marked by the first running forward of its rule', () => {
    const list = [active('f0', 'other'), active('f1', 'r1'), active('f2', 'r1')];
    expect(runningForwardOf(list, 'r1')?.id).toBe('f1');
    expect(runningForwardOf(list, 'r2')).toBeUndefined();
  });
});

describe('the connection a forward runs over', () => {
  const tabs = (...terminals: Tab[]): Tab[] => [HOME_TAB, ...terminals];
  it.each([
    ["the rule's host, leftmost", tabs(sshTab('a', 'h2'), sshTab('b', 'h1'), sshTab('c', 'h1')), 'c-b'],
    ['another host when the rule has none open', tabs(sshTab('a', 'h2'), sshTab('b', 'h3')), 'c-a'],
    [
      'only connected tabs with a connection id',
      tabs(
        sshTab('a', 'h1', { status: 'connecting', connId: undefined }),
        sshTab('b', 'h1', { status: 'error' }),
        sshTab('c', 'h1', { status: 'closed' }),
        sshTab('d', 'h1', { connId: '' }),
        { kind: 'local', tabId: 'l', label: 'sh', status: 'connected', ptyId: 'p' },
        sshTab('e', 'h2'),
      ),
      'c-e',
    ],
    ['none', tabs({ kind: 'local', tabId: 'l', label: 'sh', status: 'connected', ptyId: 'p' }), null],
  ])('%s', (_name, list, connId) => {
    expect(connectionFor(list, 'h1')).toBe(connId);
  });
});

describe('starting and stopping', () => {
  function harness(tabs: Tab[]) {
    const host = new StandInCommands();
    const store = createMainStore({
      api: host.api,
      sync: quietSync,
      storage: new MemoryStorage(),
      newId: () => 'id',
      timeOfDay: () => '12:00:00',
    });
    store.setState({ tabs, lang: 'en', vault: emptyVaultAnswer() });
    const shown = { active: [] as ActiveForward[], message: '' };
    const runner = forwardRunner({
      api: host.api,
      store,
      setActive: (list) => (shown.active = list),
      setMessage: (text) => (shown.message = text),
    });
    const log = () => store.getState().log.map((entry) => `${entry.level}: ${entry.text}`);
    return { host, store, runner, shown, log };
  }

  it('starts over the chosen connection, logs the raw kind and the bound port, then reads the running list', async () => {
    const { host, runner, shown, log } = harness([HOME_TAB, sshTab('a', 'h2'), sshTab('b', 'h1')]);
    const started = { ...active('f1', 'r1'), kind: 'dynamic', bindPort: 40123 };
    host.answers.forwardStart = () => started;
    host.answers.forwardActive = () => [started];
    const sent = rule({ kind: 'dynamic', bindPort: 0 });
    await runner.startRule(sent);
    expect(host.calls).toEqual([
      { cmd: 'forwardStart', args: ['c-b', sent] },
      { cmd: 'forwardActive', args: [] },
    ]);
    expect(log()).toEqual(['info: dynamic forward on 127.0.0.1:40123']);
    expect(shown).toEqual({ active: [started], message: '' });
  });

  it("a failed start logs the host's text and reads nothing", async () => {
    const { host, runner, shown, log } = harness([HOME_TAB, sshTab('a', 'h1')]);
    host.answers.forwardStart = () => {
      throw 'bind 127.0.0.1:8080: Address already in use';
    };
    await runner.startRule(rule());
    expect(host.names()).toEqual(['forwardStart']);
    expect(log()).toEqual(['error: bind 127.0.0.1:8080: Address already in use']);
    expect(shown.message).toBe('');
  });

  it('without an open connection only the message line speaks', async () => {
    const { host, runner, shown, log } = harness([HOME_TAB, sshTab('a', 'h1', { status: 'connecting' })]);
    await runner.startRule(rule());
    expect(host.calls).toEqual([]);
    expect(log()).toEqual([]);
    expect(shown.message).toBe('No open connections.');
  });

  it.each([
    ['the host knew it', () => true],
    ['the host no longer knew it', () => false],
    [
      'the call failed',
      () => {
        throw 'gone';
      },
    ],
  ])('stopping always logs and reads the list again: %s', async (_name, answer) => {
    const { host, runner, shown, log } = harness([HOME_TAB]);
    host.answers.forwardStop = answer;
    host.answers.forwardActive = () => [active('f2', 'r1')];
    await runner.stopForward('f1');
    expect(host.calls).toEqual([
      { cmd: 'forwardStop', args: ['f1'] },
      { cmd: 'forwardActive', args: [] },
    ]);
    expect(log()).toEqual(['info: Forward stopped.']);
    expect(shown.active).toEqual([active('f2', 'r1')]);
  });

  it('a failed read keeps the list', async () => {
    const { host, runner, shown } = harness([HOME_TAB]);
    shown.active = [active('f1', 'r1')];
    host.answers.forwardActive = () => {
      throw 'no';
    };
    await runner.refreshActive();
    expect(shown.active).toEqual([active('f1', 'r1')]);
  });
});

describe('the font size field', () => {
  it.each([
    ['', 14],
    ['abc', 14],
    ['0', 14],
    ['1', 1], // on the way to 12
    ['12', 12],
    ['5', 5],
    ['40', 40],
    ['12.5', 12.5],
  ])('%j gives %d', (text, size) => {
    expect(fontSizeFromText(text)).toBe(size);
  });
});
