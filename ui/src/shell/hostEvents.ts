// The application shell's handling of five host events: tab states and log
// lines. ("ssh:data" and "pty:data" belong to the terminal views.)
//
// Handlers read the store when the event arrives, so they act on the tabs as
// they are then, not as they were drawn.
import { listen, type HostEventName, type HostEvents, type UnlistenFn } from '../bridge';
import { translate } from '../i18n/translate';
import type { MainStore } from '../store/mainStore';
import { ignoreFailure } from '../util/failureText';

// In the order they are subscribed.
export const SHELL_EVENTS = ['ssh:hostkey', 'ssh:connclosed', 'ssh:closed', 'pty:closed', 'app:log'] as const;
export type ShellEventName = (typeof SHELL_EVENTS)[number];

type Handlers = { [K in ShellEventName]: (store: MainStore, payload: HostEvents[K]) => void };

export const SHELL_EVENT_HANDLERS: Handlers = {
  'ssh:hostkey': (store, question) => {
    // One slot: a newer question replaces one still waiting.
    store.getState().setHostkeyPrompt({ ...question });
  },
  'ssh:connclosed': (store, { connId, reason }) => {
    const state = store.getState();
    state.pushLog(translate(state.lang, 'conn_closed', { r: reason }), 'error');
    for (const tab of state.tabs) {
      if (tab.kind === 'ssh' && tab.connId === connId) store.getState().markTab(tab.tabId, { status: 'closed' });
    }
  },
  'ssh:closed': (store, { id }) => {
    for (const tab of store.getState().tabs) {
      if (tab.kind !== 'ssh' || tab.chanId !== id) continue;
      const state = store.getState();
      state.markTab(tab.tabId, { status: 'closed' });
      state.pushLog(translate(state.lang, 'shell_closed'));
    }
  },
  'pty:closed': (store, { id }) => {
    for (const tab of store.getState().tabs) {
      if (tab.kind !== 'local' || tab.ptyId !== id) continue;
      const state = store.getState();
      state.markTab(tab.tabId, { status: 'closed' });
      state.pushLog(translate(state.lang, 'shell_closed'));
    }
  },
  'app:log': (store, { text, level }) => {
    store.getState().pushLog(text, level === 'error' ? 'error' : 'info');
  },
};

export type ListenFn = <K extends HostEventName>(
  event: K,
  handler: (event: { payload: HostEvents[K] }) => void,
) => Promise<UnlistenFn>;

// Asks for the five subscriptions in order without waiting; a refused one is
// ignored. Returns the pending subscriptions for releaseSubscriptions.
export function subscribeShellEvents(store: MainStore, listenFn: ListenFn = listen): Array<Promise<UnlistenFn>> {
  return SHELL_EVENTS.map(<K extends ShellEventName>(name: K) => {
    const handler = SHELL_EVENT_HANDLERS[name] as (store: MainStore, payload: HostEvents[K]) => void;
    const subscription = listenFn(name, (event) => handler(store, event.payload));
    subscription.catch(ignoreFailure);
    return subscription;
  });
}

// Releases each subscription once it has been confirmed.
export function releaseSubscriptions(subscriptions: Array<Promise<UnlistenFn>>): void {
  for (const subscription of subscriptions) subscription.then((unlisten) => unlisten(), ignoreFailure);
}
