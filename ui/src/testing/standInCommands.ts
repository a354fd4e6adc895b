// A stand-in for the host's commands in store and view tests: records every
// call in order and answers from `answers` (a value, or a thrown text as the
// rejection), or holds a call open until the test settles it.
import type { ActiveForward, CommandApiType, Vault } from '../bridge';
import type { SftpCommands } from '../sftp/sftpBrowser';
import type { StoreCommands } from '../store/mainStore';

// The store's commands and those views call directly (the SFTP panel's too).
export type StandInApi = StoreCommands & Pick<CommandApiType, 'forwardStop' | 'forwardActive'> & SftpCommands;
export type CommandName = keyof StandInApi;

export interface Call {
  cmd: CommandName;
  args: unknown[];
}

interface Held {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

// The sync client for store and view tests that do not look at it.
export const quietSync = {
  beginLocalChange: () => () => {},
  pushDoc: async () => {},
  deleteDoc: async () => {},
};

export function emptyVaultAnswer(): Vault {
  return { hosts: [], groups: [], identities: [], snippets: [], forwards: [] };
}

export class StandInCommands {
  readonly calls: Call[] = [];
  answers: Partial<Record<CommandName, (...args: never[]) => unknown>> = {
    getVault: () => emptyVaultAnswer(),
    sshConnect: () => 'conn-1',
    sshShell: () => 'chan-1',
    ptyOpen: () => 'pty-1',
    forwardStart: (_connId: string, rule: { id: string; kind: string; bindAddr: string; bindPort: number }) =>
      ({ id: `fwd-${rule.id}`, ruleId: rule.id, connId: 'conn-1', kind: rule.kind, bindAddr: rule.bindAddr, bindPort: rule.bindPort }) satisfies ActiveForward,
    forwardActive: () => [],
    forwardStop: () => true,
    // The session starts in /home/me; other paths are canonical already.
    sftpCanonicalize: (_connId: string, path: string) => (path === '.' ? '/home/me' : path),
    sftpList: () => [],
    sftpMkdir: () => null,
    sftpRename: () => null,
    sftpRemove: () => null,
    sftpDownload: () => 0,
    sftpUpload: () => 0,
  };
  private readonly holds = new Map<CommandName, Held[]>();
  private readonly holding = new Set<CommandName>();

  readonly api: StandInApi = new Proxy({} as StandInApi, {
    get: (_target, name) => (...args: unknown[]) => this.call(name as CommandName, args),
  });

  // Calls of `cmd` from now on stay pending until settled with answer/fail.
  hold(cmd: CommandName): void {
    this.holding.add(cmd);
  }

  // Settles the oldest pending call of `cmd`.
  answer(cmd: CommandName, value: unknown): void {
    this.take(cmd).resolve(value);
  }

  fail(cmd: CommandName, text: string): void {
    this.take(cmd).reject(text);
  }

  pending(cmd: CommandName): number {
    return this.holds.get(cmd)?.length ?? 0;
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  private take(cmd: CommandName): Held {
    const held = this.holds.get(cmd)?.shift();
    if (!held) throw new Error(`no pending ${cmd}`);
    return held;
  }

  private call(cmd: CommandName, args: unknown[]): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.holding.has(cmd)) {
      return new Promise((resolve, reject) => {
        const list = this.holds.get(cmd) ?? [];
        list.push({ resolve, reject });
        this.holds.set(cmd, list);
      });
    }
    const answer = this.answers[cmd] as ((...a: unknown[]) => unknown) | undefined;
    try {
      return Promise.resolve(answer ? answer(...args) : null);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }
}

// Lets every settled promise run its continuations.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
