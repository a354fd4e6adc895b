// CommandApi: one wrapper per host command the views and the store call.
//
// Each wrapper sends its parameters as the command's arguments, one key per
// parameter in the order given, values unchanged; a parameter left undefined
// is left out of the arguments. It resolves with the command's JSON result
// (null for commands without one) and rejects with one error text. Nothing is
// retried, timed out, cached or translated here.
//
// The account-session commands (vlm_shared_write, vlm_shared_read,
// vlm_shared_clear) have no wrapper: the sync client calls them through
// `invoke` directly.
import { invoke } from './transport';
import type {
  ActiveForward,
  ForwardRule,
  GeneratedKey,
  Group,
  Host,
  Identity,
  ImportResult,
  KnownHost,
  Manifest,
  SftpEntry,
  Snippet,
  Vault,
} from './types';

// The arguments object: undefined values are left out.
function args(entries: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(entries)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function call<T>(cmd: string, entries: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args(entries));
}

export const CommandApi = {
  getVault: () => call<Vault>('get_vault'),
  saveHost: (item: Host) => call<null>('save_host', { item }),
  deleteHost: (id: string) => call<null>('delete_host', { id }),
  saveGroup: (item: Group) => call<null>('save_group', { item }),
  deleteGroup: (id: string) => call<null>('delete_group', { id }),
  saveIdentity: (item: Identity) => call<null>('save_identity', { item }),
  deleteIdentity: (id: string) => call<null>('delete_identity', { id }),
  saveSnippet: (item: Snippet) => call<null>('save_snippet', { item }),
  deleteSnippet: (id: string) => call<null>('delete_snippet', { id }),
  saveForward: (item: ForwardRule) => call<null>('save_forward', { item }),
  deleteForward: (id: string) => call<null>('delete_forward', { id }),
  generateKey: (kind: string, comment?: string) => call<GeneratedKey>('generate_key', { kind, comment }),
  importBrenvik: (path: string) => call<ImportResult>('import_brenvik', { path }),
  updateCheck: () => call<Manifest | null>('update_check'),
  updateApply: (man: Manifest) => call<null>('update_apply', { man }),
  listKnownHosts: () => call<KnownHost[]>('list_known_hosts'),
  saveKnownHost: (item: KnownHost) => call<null>('knownhost_add', { item }),
  forgetKnownHost: (host: string, port: number, keyType: string) =>
    call<null>('forget_known_host', { host, port, keyType }),
  sshConnect: (host: Host) => call<string>('ssh_connect', { host }),
  sshConfirmHostkey: (connId: string, accept: boolean) => call<null>('ssh_confirm_hostkey', { connId, accept }),
  sshShell: (connId: string, cols: number, rows: number) => call<string>('ssh_shell', { connId, cols, rows }),
  sshWrite: (chanId: string, data: string) => call<null>('ssh_write', { chanId, data }),
  sshResize: (chanId: string, cols: number, rows: number) => call<null>('ssh_resize', { chanId, cols, rows }),
  sshCloseChan: (chanId: string) => call<null>('ssh_close_chan', { chanId }),
  sshDisconnect: (connId: string) => call<null>('ssh_disconnect', { connId }),
  sftpList: (connId: string, path: string) => call<SftpEntry[]>('sftp_list', { connId, path }),
  sftpCanonicalize: (connId: string, path: string) => call<string>('sftp_canonicalize', { connId, path }),
  sftpMkdir: (connId: string, path: string) => call<null>('sftp_mkdir', { connId, path }),
  sftpRemove: (connId: string, path: string, isDir: boolean) => call<null>('sftp_remove', { connId, path, isDir }),
  sftpRename: (connId: string, from: string, to: string) => call<null>('sftp_rename', { connId, from, to }),
  // Source before target in both transfers.
  sftpDownload: (connId: string, remote: string, local: string) =>
    call<number>('sftp_download', { connId, remote, local }),
  sftpUpload: (connId: string, local: string, remote: string) => call<number>('sftp_upload', { connId, local, remote }),
  forwardStart: (connId: string, rule: ForwardRule) => call<ActiveForward>('forward_start', { connId, rule }),
  forwardStop: (id: string) => call<boolean>('forward_stop', { id }),
  forwardActive: () => call<ActiveForward[]>('forward_active'),
  ptyOpen: (shell: string | null, cols: number, rows: number) => call<string>('pty_open', { shell, cols, rows }),
  ptyWrite: (id: string, data: string) => call<null>('pty_write', { id, data }),
  ptyResize: (id: string, cols: number, rows: number) => call<null>('pty_resize', { id, cols, rows }),
  ptyClose: (id: string) => call<null>('pty_close', { id }),
} as const;

export type CommandApiType = typeof CommandApi;
