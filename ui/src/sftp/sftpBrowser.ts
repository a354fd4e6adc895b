// SftpBrowser: the SFTP panel's state and everything it does, apart from the
// drawing. It lists one remote directory of one connection at a time and runs
// the panel's actions, reaching the host only through the seven SFTP
// commands, the native dialogs, the page's prompt and its log.
//
// Loads: `load(path)` canonicalizes the path (a failure lists it unchanged),
// then lists it. The path field shows the listed directory readably
// (displayPath); Enter on it unchanged loads that directory itself, whose
// path may hold bytes that no typed text names. Loads may overlap; each is numbered and only the newest one
// applies its listing or its error, so a slow older listing never replaces
// the directory asked for last. `busy` stays set until the newest load ends;
// a load overtaken before its listing asks for none.
//
// Actions (new folder, rename, delete, download, upload) never set `busy` and
// may run at once. A cancelled or failing dialog or prompt, a blank or an
// unchanged name end one without a call or a log line. A failed command logs
// one "sftp_error" line at level "error". After a successful upload, new
// folder, rename or deletion the current directory is loaded again, read when
// the command has answered; a download loads nothing.
//
// Lifetime: `start()` loads "."; `stop()` drops the answers of loads still on
// their way and the reloads of actions still running, while those actions'
// log lines still reach the log.
import type { CommandApiType, SftpEntry } from '../bridge';
import type { Placeholders } from '../i18n/translate';
import type { TextKey } from '../i18n/strings';
import type { LogLevel } from '../store/types';
import { failureText } from '../util/failureText';
import { displayPath, joinPath, parentPath, uploadName } from './sftpFormat';

export type SftpCommands = Pick<
  CommandApiType,
  'sftpCanonicalize' | 'sftpList' | 'sftpMkdir' | 'sftpRename' | 'sftpRemove' | 'sftpDownload' | 'sftpUpload'
>;

export interface SftpBrowserDeps {
  api: SftpCommands;
  // The web view's modal text prompt: the typed text, or null when cancelled.
  prompt: (message: string, defaultAnswer: string) => string | null;
  // The native OK/Cancel question: true for OK.
  confirm: (message: string) => Promise<boolean>;
  // The native open dialog for one file: its path, or null when cancelled.
  openFile: () => Promise<unknown>;
  // The native save dialog starting with `name`: the chosen path, or null.
  saveFile: (name: string) => Promise<unknown>;
  log: (text: string, level?: LogLevel) => void;
  text: (key: TextKey, placeholders?: Placeholders) => string;
}

export interface SftpPanelState {
  directory: string; // the listed directory, as the server names it
  pathField: string;
  entries: SftpEntry[];
  busy: boolean;
  error: string; // the last load's failure, empty when it succeeded
}

export const INITIAL_STATE: SftpPanelState = { directory: '.', pathField: '.', entries: [], busy: false, error: '' };

export class SftpBrowser {
  private state = INITIAL_STATE;
  private readonly listeners = new Set<() => void>();
  private newestLoad = 0;
  private stopped = false;

  constructor(
    private readonly connId: string,
    private readonly deps: SftpBrowserDeps,
  ) {}

  // For useSyncExternalStore: both keep their identity.
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getState = (): SftpPanelState => this.state;

  start(): void {
    this.stopped = false;
    void this.load('.');
  }

  stop(): void {
    this.stopped = true;
    this.newestLoad++;
  }

  setPathField(text: string): void {
    this.update({ pathField: text });
  }

  // Enter in the path field: its text, "/" when it is empty.
  goTo(text: string): Promise<void> {
    if (text === displayPath(this.state.directory)) return this.load(this.state.directory);
    return this.load(text === '' ? '/' : text);
  }

  up(): Promise<void> {
    return this.load(parentPath(this.state.directory));
  }

  refresh(): Promise<void> {
    return this.load(this.state.directory);
  }

  // A double-click: directories only (a link is never one, whatever it
  // points to).
  async open(entry: SftpEntry): Promise<void> {
    if (entry.isDir) await this.load(entry.path);
  }

  async load(path: string): Promise<void> {
    if (this.stopped) return;
    const load = ++this.newestLoad;
    const isNewest = () => load === this.newestLoad;
    this.update({ busy: true, error: '' });
    let target = path;
    try {
      target = await this.deps.api.sftpCanonicalize(this.connId, path);
    } catch {
      // Listed as given: the listing's own failure says what is wrong.
    }
    if (!isNewest()) return;
    try {
      const entries = await this.deps.api.sftpList(this.connId, target);
      if (isNewest()) this.update({ entries, directory: target, pathField: displayPath(target), busy: false });
    } catch (reason) {
      if (isNewest()) this.update({ error: failureText(reason), busy: false });
    }
  }

  async newFolder(): Promise<void> {
    const name = this.deps.prompt(this.deps.text('mkdir'), '')?.trim();
    if (!name) return;
    await this.act(() => this.deps.api.sftpMkdir(this.connId, joinPath(this.state.directory, name)), true);
  }

  async rename(entry: SftpEntry): Promise<void> {
    const answer = this.deps.prompt(this.deps.text('rename'), entry.name);
    if (answer === null || answer === undefined || answer === entry.name) return;
    const name = answer.trim();
    if (!name) return;
    await this.act(() => this.deps.api.sftpRename(this.connId, entry.path, joinPath(this.state.directory, name)), true);
  }

  async remove(entry: SftpEntry): Promise<void> {
    const ok = await this.deps.confirm(this.deps.text('confirm_delete', { p: displayPath(entry.path) })).catch(() => false);
    if (ok !== true) return;
    await this.act(() => this.deps.api.sftpRemove(this.connId, entry.path, entry.isDir), true);
  }

  async download(entry: SftpEntry): Promise<void> {
    if (entry.isDir) return;
    const local = await this.deps.saveFile(entry.name).catch(() => null);
    if (typeof local !== 'string' || local === '') return;
    await this.act(async () => {
      const bytes = await this.deps.api.sftpDownload(this.connId, entry.path, local);
      this.deps.log(this.deps.text('downloaded', { p: local, n: bytes }));
    }, false);
  }

  async upload(): Promise<void> {
    const local = await this.deps.openFile().catch(() => null);
    if (typeof local !== 'string' || local === '') return;
    const remote = joinPath(this.state.directory, uploadName(local));
    await this.act(async () => {
      const bytes = await this.deps.api.sftpUpload(this.connId, local, remote);
      this.deps.log(this.deps.text('uploaded', { p: displayPath(remote), n: bytes }));
    }, true);
  }

  // Runs one action's command: a failure is logged; a success reloads the
  // directory current by then, when asked to.
  private async act(command: () => Promise<unknown>, reload: boolean): Promise<void> {
    try {
      await command();
    } catch (reason) {
      this.deps.log(this.deps.text('sftp_error', { e: failureText(reason) }), 'error');
      return;
    }
    if (reload) await this.refresh();
  }

  private update(change: Partial<SftpPanelState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }
}
