// The places in the application shell that other views fill: the terminal
// pane of each terminal tab, the six dialogs of the dialog slot, the host-key
// prompt, the log panel and the update prompt.
//
// Each slot is one export with a fixed signature. The terminal view, the
// host-key prompt and the log panel fill theirs by re-export. Until the other
// views exist, a stand-in keeps the shell whole: a dialog shows its title and
// closes, the update prompt shows nothing. A view takes its slot by replacing
// the stand-in with a re-export of itself.
import type { ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import type { TextKey } from '../i18n/strings';
import { DialogFrame } from './DialogFrame';

// The content of an "ssh" or "local" tab's pane; mounted for the tab's life.
export { TerminalView } from '../terminal/TerminalView';

export interface DialogProps {
  onClose: () => void;
}

function StandInDialog({ titleKey, onClose }: DialogProps & { titleKey: TextKey }) {
  const t = useTranslate();
  return (
    <DialogFrame className="modal" onClose={onClose}>
      <div className="modal-title">{t(titleKey)}</div>
      <div className="modal-actions">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </DialogFrame>
  );
}

// The host editor, for the host `hostId`, or a new host when it is null.
export { HostEditor } from '../hosteditor/HostEditor';

export { SnippetsDialog } from '../snippets/SnippetsDialog';

export function ForwardsDialog({ onClose }: DialogProps) {
  return <StandInDialog titleKey="forwards" onClose={onClose} />;
}

export function KnownHostsDialog({ onClose }: DialogProps) {
  return <StandInDialog titleKey="known_hosts" onClose={onClose} />;
}

export function SettingsDialog({ onClose }: DialogProps) {
  return <StandInDialog titleKey="settings" onClose={onClose} />;
}

export { AccountDialog } from '../sync/AccountDialog';

// Always mounted; draws the store's pending host-key question, if any.
export { HostKeyPrompt } from '../hostkey/HostKeyPrompt';

// Below the tab panes while the user shows the log; `height` in pixels.
export { LogPanel } from '../log/LogPanel';

// What the update prompt adds to the shell: the tab bar's badge, the main
// menu's first entry with its separator (`closeMenu` hides the menu), and the
// overlay while installing. It starts its checks when the shell mounts.
export interface UpdatePromptParts {
  badge: ReactNode;
  menuEntry: ReactNode;
  overlay: ReactNode;
}

export function useUpdatePrompt(_closeMenu: () => void): UpdatePromptParts {
  return { badge: null, menuEntry: null, overlay: null };
}
