// Starting and stopping forwards from the port-forward dialog, and its list of
// running forwards. The dialog calls the host's forward commands itself (not
// through the store); results go to the store's log, the dialog's running
// list and its message line.
//
// The running list is read at opening, after a start and after a stop, and
// at no other time: a forward that ends otherwise keeps its mark until then.
// None of the functions rejects.
import type { ActiveForward, CommandApiType, ForwardRule } from '../bridge';
import { translate } from '../i18n/translate';
import type { MainState, MainStore } from '../store/mainStore';
import { failureText, ignoreFailure } from '../util/failureText';
import { connectionFor } from './forwardRules';

export type ForwardCommands = Pick<CommandApiType, 'forwardStart' | 'forwardStop' | 'forwardActive'>;

export interface ForwardRunnerDeps {
  api: ForwardCommands;
  store: MainStore;
  setActive: (active: ActiveForward[]) => void;
  setMessage: (text: string) => void;
}

export interface ForwardRunner {
  refreshActive(): Promise<void>;
  startRule(rule: ForwardRule): Promise<void>;
  stopForward(id: string): Promise<void>;
}

export function forwardRunner({ api, store, setActive, setMessage }: ForwardRunnerDeps): ForwardRunner {
  const pushLog: MainState['pushLog'] = (text, level) => store.getState().pushLog(text, level);

  // A failure keeps the list as it was.
  const refreshActive = () => api.forwardActive().then(setActive, ignoreFailure);

  return {
    refreshActive,

    // Over the rule's host's leftmost open tab, else any host's; the rule is
    // sent as it is, unchecked.
    async startRule(rule) {
      const { tabs, lang } = store.getState();
      const connId = connectionFor(tabs, rule.hostId);
      if (connId === null) {
        setMessage(translate(lang, 'no_conns'));
        return;
      }
      let started: ActiveForward;
      try {
        started = await api.forwardStart(connId, rule);
      } catch (reason) {
        pushLog(failureText(reason), 'error');
        return;
      }
      pushLog(translate(lang, 'fwd_started', { k: rule.kind, a: started.bindAddr, p: started.bindPort }));
      await refreshActive();
    },

    // Whatever the host answers (the forward may be gone already).
    async stopForward(id) {
      await api.forwardStop(id).catch(ignoreFailure);
      pushLog(translate(store.getState().lang, 'fwd_stopped'));
      await refreshActive();
    },
  };
}
