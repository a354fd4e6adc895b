// The places in the application shell that other views fill: the terminal
// pane of each terminal tab, the six dialogs of the dialog slot, the host-key
// prompt, the log panel and the update prompt.
//
// Each slot is one export with a fixed signature (slotProps.ts), filled by a
// re-export of its view.

// The content of an "ssh" or "local" tab's pane; mounted for the tab's life.
export { TerminalView } from '../terminal/TerminalView';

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

// The update prompt's parts (slotProps.ts; `closeMenu` hides the menu). It
// starts its checks when the shell mounts.
export { useUpdatePrompt } from '../update/UpdatePrompt';
