// The update prompt's work, apart from its drawing (UpdatePrompt.tsx).
//
// startUpdatePrompt asks the host for a newer version at once and then every
// 15,000 ms; each answer that arrives replaces the offered update (a Manifest,
// or null), a failed check changes nothing. offer(manifest, from) asks the
// user (title "brenvik-clone", kind "warning"; from the badge the buttons read
// "Sí" and "No" in every language, from the menu they are the dialog's own);
// on yes it sets installing at once, so the overlay covers the window, and
// calls updateApply with that manifest without waiting. The host ends the
// program once the new version is in place. A failed installation ("update:
// failed" from the host, or a rejected updateApply) ends installing, keeps
// the offer, and shows the host's text in a message box (`update_failed`).
// Checks are not serialized: answers apply in the order they arrive.
import {
  CommandApi,
  ask,
  listen,
  message,
  type AskOptions,
  type Manifest,
  type MessageOptions,
  type UnlistenFn,
} from '../bridge';
import type { Translate } from '../i18n/useTranslate';
import { failureText, ignoreFailure } from '../util/failureText';

export const CHECK_INTERVAL_MS = 15_000;
export const DIALOG_TITLE = 'brenvik-clone';

// What the prompt needs of the host (the bridge in the page, stand-ins in tests).
export interface UpdateHost {
  updateCheck(): Promise<Manifest | null>;
  updateApply(man: Manifest): Promise<unknown>;
  ask(text: string, options: AskOptions): Promise<boolean>;
  message(text: string, options: MessageOptions): Promise<void>;
  onUpdateFailed(handler: (text: string) => void): Promise<UnlistenFn>;
}

// The host as the page reaches it: the bridge.
export const bridgeUpdateHost: UpdateHost = {
  updateCheck: CommandApi.updateCheck,
  updateApply: CommandApi.updateApply,
  ask,
  message,
  onUpdateFailed: (handler) => listen('update:failed', (event) => handler(event.payload.text)),
};

export interface UpdateView {
  offered: Manifest | null;
  installing: boolean;
}

export interface UpdatePrompt {
  offer(manifest: Manifest, from: 'badge' | 'menu'): Promise<void>;
  stop(): void;
}

// `texts` gives the translate function of the moment (the language may
// change); `show` receives every new view.
export function startUpdatePrompt(
  host: UpdateHost,
  texts: () => Translate,
  show: (view: UpdateView) => void,
): UpdatePrompt {
  let view: UpdateView = { offered: null, installing: false };
  let stopped = false;
  const update = (change: Partial<UpdateView>) => {
    if (stopped) return;
    view = { ...view, ...change };
    show(view);
  };

  const check = () => {
    host.updateCheck().then((offered) => update({ offered }), ignoreFailure);
  };
  check();
  const timer = setInterval(check, CHECK_INTERVAL_MS);

  const failed = (text: string) => {
    if (stopped) return;
    update({ installing: false });
    host.message(texts()('update_failed', { e: text }), { title: DIALOG_TITLE, kind: 'error' }).catch(ignoreFailure);
  };
  const unlisten = host.onUpdateFailed(failed);
  unlisten.catch(ignoreFailure);

  return {
    async offer(manifest, from) {
      const buttons = from === 'badge' ? { okLabel: 'Sí', cancelLabel: 'No' } : {};
      const text = texts()('update_confirm', { v: manifest.version });
      const yes = await host.ask(text, { title: DIALOG_TITLE, kind: 'warning', ...buttons }).catch(() => false);
      if (!yes || stopped) return;
      update({ installing: true });
      host.updateApply(manifest).catch((reason) => failed(failureText(reason)));
    },
    stop() {
      stopped = true;
      clearInterval(timer);
      unlisten.then((release) => release(), ignoreFailure);
    },
  };
}
