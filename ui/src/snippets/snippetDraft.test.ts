import { describe, expect, it } from 'vitest';
import { newHost } from '../hosteditor/hostDraft';
import { createMainStore } from '../store/mainStore';
import { HOME_TAB, type Tab } from '../store/types';
import { StandInCommands, quietSync, settle } from '../testing/standInCommands';
import { MemoryStorage } from '../util/storage';
import { runSnippet, snippetIncomplete } from './snippetDraft';

const host = newHost('h1');
const sshTab = (chanId?: string): Tab => ({ kind: 'ssh', tabId: 't-ssh', label: 'web', status: 'connected', hostId: 'h1', host, chanId });
const localTab = (ptyId?: string): Tab => ({ kind: 'local', tabId: 't-local', label: 'sh', status: 'connected', ptyId });

// The page's store with `tab` as the active tab.
function storeShowing(tab: Tab, commands: StandInCommands) {
  const store = createMainStore({
    api: commands.api,
    sync: quietSync,
    storage: new MemoryStorage(),
    newId: () => 'id',
    timeOfDay: () => '',
  });
  store.setState(tab.kind === 'home' ? { tabs: [HOME_TAB], activeTab: 0 } : { tabs: [HOME_TAB, tab], activeTab: 1 });
  return store;
}

describe('runSnippet', () => {
  it.each<[string, Tab, string, Array<[string, unknown[]]>]>([
    ['an SSH tab', sshTab('chan-7'), 'ls -la', [['sshWrite', ['chan-7', 'bHMgLWxhDQ==']]]],
    ['a local tab', localTab('pty-3'), 'ls -la', [['ptyWrite', ['pty-3', 'bHMgLWxhDQ==']]]],
    ['two lines keep their LF and gain one CR', sshTab('c'), 'echo a\necho b', [['sshWrite', ['c', 'ZWNobyBhCmVjaG8gYg0=']]]],
    ['blanks are sent as they are', localTab('p'), '  ', [['ptyWrite', ['p', 'ICAN']]]],
    ['UTF-8 text', sshTab('c'), 'echo ñ', [['sshWrite', ['c', 'ZWNobyDDsQ0=']]]],
    ['the home tab', HOME_TAB, 'ls', []],
    ['an SSH tab still opening', sshTab(), 'ls', []],
    ['a local tab still opening', localTab(), 'ls', []],
  ])('%s', async (_name, tab, command, written) => {
    const commands = new StandInCommands();
    const store = storeShowing(tab, commands);
    runSnippet(command, store.getState());
    await settle();
    expect(commands.calls.map((call) => [call.cmd, call.args])).toEqual(written);
  });

  it('a failed write shows nothing', async () => {
    const commands = new StandInCommands();
    commands.answers.sshWrite = () => {
      throw 'channel closed';
    };
    const store = storeShowing(sshTab('gone'), commands);
    runSnippet('ls', store.getState());
    await settle();
    expect(commands.names()).toEqual(['sshWrite']);
    expect(store.getState().log).toEqual([]);
  });
});

describe('saving needs a label and a command', () => {
  it.each([
    ['', 'ls', '?'],
    ['list', '', '?'],
    ['  ', 'ls', '?'],
    ['list', ' \n ', '?'],
    [' list ', ' ls ', null],
  ])('label %j, command %j: %j', (label, command, message) => {
    expect(snippetIncomplete({ id: 's', label, command })).toBe(message);
  });
});
