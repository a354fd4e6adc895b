// The places in the application shell that other views fill: the terminal
// pane of each terminal tab, the six dialogs of the dialog slot, the host-key
// prompt, the log panel and the update prompt.
//
// Each slot is one export with a fixed signature, filled by a re-export of
// its view. Until the update prompt exists, its stand-in shows nothing; it
// takes its slot by replacing the stand-in with a re-export of itself.
import type { ReactNode } from 'react';

// The content of an "ssh" or "local" tab's pane; mounted for the tab's life.
export { TerminalView } from '../terminal/TerminalView';

export interface DialogProps {
  onClose: () => void;
}

// The host editor, for the host `hostId`, or a new host when it is null.
export { HostEditor } from '../hosteditor/HostEditor';

export { SnippetsDialog } from '../snippets/SnippetsDialog';

export { ForwardsDialog } from '../tools/ForwardsDialog';
export { KnownHostsDialog } from '../tools/KnownHostsDialog';
export { SettingsDialog } from '../tools/SettingsDialog';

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
