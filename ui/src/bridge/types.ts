// The host's records, results and event payloads, as JSON.

export interface Host {
  id: string;
  label: string;
  hostname: string;
  port: number;
  username: string;
  group: string | null;
  tags: string[];
  color: string | null;
  authKind: string;
  password: string | null;
  identityId: string | null;
  startupCommand: string | null;
  keepalive: boolean;
}

export interface Group {
  id: string;
  label: string;
  parent: string | null;
}

export interface Identity {
  id: string;
  label: string;
  username: string | null;
  password: string | null;
  privateKey: string | null;
  publicKey: string | null;
  passphrase: string | null;
}

export interface Snippet {
  id: string;
  label: string;
  command: string;
}

export interface ForwardRule {
  id: string;
  label: string;
  hostId: string;
  kind: string;
  bindAddr: string;
  bindPort: number;
  targetHost: string | null;
  targetPort: number | null;
  autoStart: boolean;
}

export interface Vault {
  hosts: Host[];
  groups: Group[];
  identities: Identity[];
  snippets: Snippet[];
  forwards: ForwardRule[];
}

export interface KnownHost {
  host: string;
  port: number;
  keyType: string;
  key: string;
  fingerprint: string;
}

export interface GeneratedKey {
  privateKey: string;
  publicKey: string;
  fingerprint: string;
}

export interface ImportResult {
  hostsAdded: number;
  hostsUpdated: number;
  identitiesAdded: number;
  groupsAdded: number;
  forwardsAdded: number;
  knownHostsAdded: number;
  skipped: string[];
}

export interface SftpEntry {
  name: string;
  path: string;
  isDir: boolean;
  isSymlink: boolean;
  size: number;
  permissions: number | null;
  modified: number | null;
  owner: string | null;
  group: string | null;
}

export interface ActiveForward {
  id: string;
  ruleId: string;
  connId: string;
  kind: string;
  bindAddr: string;
  bindPort: number;
}

// The update server's manifest: `sig` is the release's signature, handed
// back to the host unchanged.
export interface Manifest {
  version: string;
  url: string;
  sig: string;
}

// Event payloads.
export interface DataEvent {
  id: string;
  data: string; // Base64
}
export type PtyDataEvent = DataEvent;
export interface IdEvent {
  id: string;
}
export interface ConnClosedEvent {
  connId: string;
  reason: string;
}
export interface HostKeyEvent {
  connId: string;
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  changed: boolean;
}
export interface LogEvent {
  text: string;
  level: 'info' | 'error';
}
export interface UpdateFailedEvent {
  text: string;
}

// Every event the host pushes, by name.
export interface HostEvents {
  'ssh:data': DataEvent;
  'ssh:closed': IdEvent;
  'ssh:connclosed': ConnClosedEvent;
  'ssh:hostkey': HostKeyEvent;
  'app:log': LogEvent;
  'pty:data': PtyDataEvent;
  'pty:closed': IdEvent;
  'update:failed': UpdateFailedEvent;
}
export type HostEventName = keyof HostEvents;
