// The records of the application store: tabs, log lines, the sync status.
import type { Host } from '../bridge';

export type TabStatus = 'connecting' | 'connected' | 'error' | 'closed';

// The fixed first tab, showing the home view.
export interface HomeTab {
  kind: 'home';
  tabId: 'home';
  label: '';
  status: 'connected';
}

// A terminal on a saved host. `connId` and `chanId` appear once the host has
// answered ssh_connect and ssh_shell.
export interface SshTab {
  kind: 'ssh';
  tabId: string;
  label: string;
  status: TabStatus;
  hostId: string;
  host: Host; // the record as connected, kept for reconnecting
  connId?: string;
  chanId?: string;
}

// A local terminal; `ptyId` appears once the host has answered pty_open.
export interface LocalTab {
  kind: 'local';
  tabId: string;
  label: string;
  status: TabStatus;
  ptyId?: string;
}

export type TerminalTab = SshTab | LocalTab;
export type Tab = HomeTab | TerminalTab;

// What markTab may change on a tab.
export type TabFields = Partial<Pick<SshTab, 'label' | 'status' | 'connId' | 'chanId'> & Pick<LocalTab, 'ptyId'>>;

export const HOME_TAB: HomeTab = { kind: 'home', tabId: 'home', label: '', status: 'connected' };

export type LogLevel = 'info' | 'error';

export interface LogEntry {
  id: number; // counts from 1 for the page's lifetime
  time: string; // local time of day
  text: string;
  level: LogLevel;
}

// The sync client's status report.
export interface SyncStatus {
  online: boolean;
  email: string;
}
