// MainStore: the page's one application store.
//
// One state object (settings, the vault as last read, tabs, the log, the
// pending host-key question, the sync status) replaced by every action through
// a shallow merge; the actions are the only place that call the host for
// records, connections and terminals. A vault reload keeps every record it
// did not change as the same object.
//
// Ordering: actions run on the page's single script thread and interleave
// only where they wait for the host. Everything an action does after a wait
// reads the current state again and changes tabs by `tabId` (markTab), never
// by an index or a copy taken before the wait.
//
// Sync: a record action tells the sync client that a change of the doc
// begins before sending its command, hands it the change (pushDoc or
// deleteDoc, not awaited) once the command succeeded, and only then ends
// the mark, so a pull running meanwhile never overwrites or deletes the
// record (see the rules in syncClient.ts).
//
// Errors: record actions reject with the host's error text and then end the
// sync client's mark without handing it a change, and do not reload the
// vault; every other action catches its failures and reports them in the log
// (or ignores them, for closing calls, writes and the connection
// bookkeeping). No action leaves a promise rejection unhandled.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { textToBase64, type CommandApiType, type ForwardRule, type Group, type Host, type HostKeyEvent, type Identity, type Snippet, type Vault } from '../bridge';
import { translate } from '../i18n/translate';
import { failureText, ignoreFailure } from '../util/failureText';
import { writeText, type KeyValueStorage } from '../util/storage';
import { keepUnchangedVault } from './keepUnchanged';
import { STORAGE_KEYS, initialLang, initialLocalShell, initialTermFontSize, noteConnection } from './settings';
import { HOME_TAB, type LocalTab, type LogEntry, type LogLevel, type SshTab, type SyncStatus, type Tab, type TabFields } from './types';
import type { SyncClient } from '../sync/syncClient';

export const LOG_LIMIT = 1000;
export const SHELL_COLS = 120;
export const SHELL_ROWS = 32;

export interface MainState {
  lang: string;
  vault: Vault;
  tabs: Tab[];
  activeTab: number;
  hostkeyPrompt: HostKeyEvent | null;
  syncOnline: boolean;
  syncEmail: string;
  termFontSize: number;
  localShell: string;
  log: LogEntry[];

  setLang(lang: string): void;
  reloadVault(): Promise<void>;
  saveHost(host: Host): Promise<void>;
  deleteHost(id: string): Promise<void>;
  saveGroup(group: Group): Promise<void>;
  deleteGroup(id: string): Promise<void>;
  saveIdentity(identity: Identity): Promise<void>;
  deleteIdentity(id: string): Promise<void>;
  saveSnippet(snippet: Snippet): Promise<void>;
  deleteSnippet(id: string): Promise<void>;
  saveForward(rule: ForwardRule): Promise<void>;
  deleteForward(id: string): Promise<void>;
  activateTab(index: number): void;
  closeTab(index: number): Promise<void>;
  setHostkeyPrompt(question: HostKeyEvent | null): void;
  setSync(status: SyncStatus): void;
  setTermFontSize(size: number): void;
  setLocalShell(shell: string): void;
  pushLog(text: string, level?: LogLevel): void;
  markTab(tabId: string, fields: TabFields): void;
  connectTo(host: Host): Promise<void>;
  reconnectTab(tabId: string): Promise<void>;
  openLocalTab(): Promise<void>;
  sendToTab(tabId: string, text: string): void;
}

export type MainStore = StoreApi<MainState>;

// The host commands the store calls.
export type StoreCommands = Pick<
  CommandApiType,
  | 'getVault'
  | 'saveHost'
  | 'deleteHost'
  | 'saveGroup'
  | 'deleteGroup'
  | 'saveIdentity'
  | 'deleteIdentity'
  | 'saveSnippet'
  | 'deleteSnippet'
  | 'saveForward'
  | 'deleteForward'
  | 'sshConnect'
  | 'sshShell'
  | 'sshWrite'
  | 'sshCloseChan'
  | 'sshDisconnect'
  | 'forwardStart'
  | 'ptyOpen'
  | 'ptyWrite'
  | 'ptyClose'
>;

export interface MainStoreDeps {
  api: StoreCommands;
  sync: Pick<SyncClient, 'beginLocalChange' | 'pushDoc' | 'deleteDoc'>;
  storage: KeyValueStorage;
  newId: () => string; // random UUID v4, lower-case hyphenated
  timeOfDay: () => string; // the local time of day as shown in the log
}

export function emptyVault(): Vault {
  return { hosts: [], groups: [], identities: [], snippets: [], forwards: [] };
}

// The five lists, whatever the answer left out.
function vaultFrom(answer: Partial<Vault> | null | undefined): Vault {
  return {
    hosts: answer?.hosts ?? [],
    groups: answer?.groups ?? [],
    identities: answer?.identities ?? [],
    snippets: answer?.snippets ?? [],
    forwards: answer?.forwards ?? [],
  };
}

export function sshTabLabel(host: Host): string {
  return host.label || `${host.username}@${host.hostname}`;
}

type Collection = keyof Vault;

export function createMainStore(deps: MainStoreDeps): MainStore {
  const { api, sync, storage } = deps;
  let lastLogId = 0;
  // Tabs whose closing has begun: a connection that completes for one of them
  // is ended instead of being attached.
  const closing = new Set<string>();

  return createStore<MainState>()((set, get) => {
    const tabIsOpen = (tabId: string) => !closing.has(tabId) && get().tabs.some((tab) => tab.tabId === tabId);

    const appendTab = (tab: Tab) => set((state) => ({ tabs: [...state.tabs, tab], activeTab: state.tabs.length }));

    async function changeRecord(docId: string, command: () => Promise<unknown>, tell: () => Promise<void>) {
      const end = sync.beginLocalChange(docId);
      try {
        await command();
        tell().catch(ignoreFailure);
      } finally {
        end();
      }
      await get().reloadVault();
    }

    function saveRecord(collection: Collection, save: () => Promise<unknown>, record: { id: string }) {
      const docId = `${collection}:${record.id}`;
      return changeRecord(docId, save, () => sync.pushDoc(docId, record));
    }

    function deleteRecord(collection: Collection, remove: () => Promise<unknown>, id: string) {
      const docId = `${collection}:${id}`;
      return changeRecord(docId, remove, () => sync.deleteDoc(docId));
    }

    // The host's automatic forwards, each started without waiting.
    function startAutoForwards(host: Host, connId: string, lang: string) {
      for (const rule of get().vault.forwards) {
        if (rule.hostId !== host.id || rule.autoStart !== true) continue;
        api.forwardStart(connId, rule).then(
          (active) =>
            get().pushLog(translate(lang, 'fwd_started', { k: rule.kind, a: active.bindAddr, p: active.bindPort })),
          (reason) => get().pushLog(failureText(reason), 'error'),
        );
      }
    }

    return {
      lang: initialLang(storage),
      vault: emptyVault(),
      tabs: [HOME_TAB],
      activeTab: 0,
      hostkeyPrompt: null,
      syncOnline: false,
      syncEmail: '',
      termFontSize: initialTermFontSize(storage),
      localShell: initialLocalShell(storage),
      log: [],

      setLang(lang) {
        writeText(storage, STORAGE_KEYS.lang, lang);
        set({ lang });
      },

      async reloadVault() {
        let vault: Vault;
        try {
          vault = vaultFrom(await api.getVault());
        } catch {
          vault = emptyVault();
        }
        // Unchanged records stay the same objects (keepUnchanged.ts).
        set({ vault: keepUnchangedVault(get().vault, vault) });
      },

      saveHost: (host) => saveRecord('hosts', () => api.saveHost(host), host),
      deleteHost: (id) => deleteRecord('hosts', () => api.deleteHost(id), id),
      saveGroup: (group) => saveRecord('groups', () => api.saveGroup(group), group),
      deleteGroup: (id) => deleteRecord('groups', () => api.deleteGroup(id), id),
      saveIdentity: (identity) => saveRecord('identities', () => api.saveIdentity(identity), identity),
      deleteIdentity: (id) => deleteRecord('identities', () => api.deleteIdentity(id), id),
      saveSnippet: (snippet) => saveRecord('snippets', () => api.saveSnippet(snippet), snippet),
      deleteSnippet: (id) => deleteRecord('snippets', () => api.deleteSnippet(id), id),
      saveForward: (rule) => saveRecord('forwards', () => api.saveForward(rule), rule),
      deleteForward: (id) => deleteRecord('forwards', () => api.deleteForward(id), id),

      activateTab(index) {
        set({ activeTab: index });
      },

      async closeTab(index) {
        const tab = get().tabs[index];
        if (!tab || tab.kind === 'home') return;
        closing.add(tab.tabId);
        if (tab.kind === 'ssh') {
          if (tab.chanId) await api.sshCloseChan(tab.chanId).catch(ignoreFailure);
          if (tab.connId) await api.sshDisconnect(tab.connId).catch(ignoreFailure);
        } else if (tab.ptyId) {
          await api.ptyClose(tab.ptyId).catch(ignoreFailure);
        }
        set((state) => {
          const tabs = state.tabs.filter((other) => other.tabId !== tab.tabId);
          return { tabs, activeTab: Math.min(state.activeTab, tabs.length - 1) };
        });
        closing.delete(tab.tabId);
      },

      setHostkeyPrompt(question) {
        set({ hostkeyPrompt: question });
      },

      setSync(status) {
        set({ syncOnline: status.online, syncEmail: status.email });
      },

      setTermFontSize(size) {
        writeText(storage, STORAGE_KEYS.termFontSize, String(size));
        set({ termFontSize: size });
      },

      setLocalShell(shell) {
        writeText(storage, STORAGE_KEYS.localShell, shell);
        set({ localShell: shell });
      },

      pushLog(text, level = 'info') {
        const entry: LogEntry = { id: ++lastLogId, time: deps.timeOfDay(), text, level };
        set((state) => ({ log: [...state.log.slice(-(LOG_LIMIT - 1)), entry] }));
      },

      markTab(tabId, fields) {
        const { tabs } = get();
        if (!tabs.some((tab) => tab.tabId === tabId)) return;
        set({ tabs: tabs.map((tab) => (tab.tabId === tabId ? ({ ...tab, ...fields } as Tab) : tab)) });
      },

      async connectTo(host) {
        const lang = get().lang;
        noteConnection(storage, host.id);
        const tabId = deps.newId();
        const address = `${host.hostname}:${host.port}`;
        get().pushLog(translate(lang, 'connecting_to', { h: address }));
        const tab: SshTab = { kind: 'ssh', tabId, hostId: host.id, host, label: sshTabLabel(host), status: 'connecting' };
        appendTab(tab);

        let connId: string;
        let chanId: string;
        try {
          connId = await api.sshConnect(host);
          if (!tabIsOpen(tabId)) {
            // The tab was closed while connecting: end what it would have held.
            api.sshDisconnect(connId).catch(ignoreFailure);
            return;
          }
          get().markTab(tabId, { connId });
          chanId = await api.sshShell(connId, SHELL_COLS, SHELL_ROWS);
          if (!tabIsOpen(tabId)) {
            // Closing has disconnected, or is disconnecting, this connection.
            api.sshCloseChan(chanId).catch(ignoreFailure);
            return;
          }
          get().markTab(tabId, { chanId, status: 'connected' });
        } catch (reason) {
          get().markTab(tabId, { status: 'error' });
          get().pushLog(translate(lang, 'connection_error', { e: failureText(reason) }), 'error');
          return;
        }

        get().pushLog(translate(lang, 'connected', { h: address }));
        startAutoForwards(host, connId, lang);
        if (host.startupCommand) {
          await api.sshWrite(chanId, textToBase64(`${host.startupCommand}\r`)).catch(ignoreFailure);
        }
      },

      async reconnectTab(tabId) {
        const index = get().tabs.findIndex((tab) => tab.tabId === tabId);
        const tab = get().tabs[index];
        if (!tab || tab.kind !== 'ssh') return;
        await get().closeTab(index);
        await get().connectTo(tab.host);
      },

      async openLocalTab() {
        const lang = get().lang;
        const shell = get().localShell;
        const tabId = deps.newId();
        const tab: LocalTab = { kind: 'local', tabId, label: translate(lang, 'local'), status: 'connecting' };
        appendTab(tab);
        let ptyId: string;
        try {
          ptyId = await api.ptyOpen(shell || null, SHELL_COLS, SHELL_ROWS);
        } catch (reason) {
          get().markTab(tabId, { status: 'error' });
          get().pushLog(failureText(reason), 'error');
          return;
        }
        if (!tabIsOpen(tabId)) {
          // Closed while opening: no terminal stays open without its tab.
          api.ptyClose(ptyId).catch(ignoreFailure);
          return;
        }
        get().markTab(tabId, { ptyId, status: 'connected', label: shell || translate(lang, 'local') });
      },

      sendToTab(tabId, text) {
        const tab = get().tabs.find((other) => other.tabId === tabId);
        if (tab?.kind === 'ssh' && tab.chanId) {
          api.sshWrite(tab.chanId, textToBase64(text)).catch(ignoreFailure);
        } else if (tab?.kind === 'local' && tab.ptyId) {
          api.ptyWrite(tab.ptyId, textToBase64(text)).catch(ignoreFailure);
        }
      },
    };
  });
}
