// A stand-in for the host's vault and known-hosts commands in page tests: a
// MemoryHost (its vault, known hosts and refusals) behind one queue that
// answers in arrival order, as the host's vault queue does. A held command
// keeps its answer, and every command that arrived after it, waiting until
// the test releases it.
import { MemoryHost } from './memoryHost';
import type { FakeHost } from './pageHarness';

const QUEUED_COMMANDS = [
  'get_vault', 'save_host', 'delete_host', 'save_group', 'delete_group', 'save_identity', 'delete_identity',
  'save_snippet', 'delete_snippet', 'save_forward', 'delete_forward', 'list_known_hosts', 'knownhost_add',
  'forget_known_host',
];

export interface Held {
  // Resolves once the held command has arrived.
  reached: Promise<void>;
  release(): void;
}

interface Hold {
  cmd: string;
  matches: (args: Record<string, unknown>) => boolean;
  arrived: () => void;
  released: Promise<void>;
}

export class OrderedVault {
  readonly memory = new MemoryHost();
  private turn: Promise<unknown> = Promise.resolve();
  private readonly holds: Hold[] = [];

  // Answers those commands of the page's host from here.
  install(host: FakeHost): void {
    for (const cmd of QUEUED_COMMANDS) host.answers[cmd] = (args) => this.answer(cmd, args);
  }

  // Holds the next command `cmd` whose arguments match.
  hold(cmd: string, matches: (args: Record<string, unknown>) => boolean = () => true): Held {
    let arrived!: () => void;
    let release!: () => void;
    const reached = new Promise<void>((resolve) => (arrived = resolve));
    const released = new Promise<void>((resolve) => (release = resolve));
    this.holds.push({ cmd, matches, arrived, released });
    return { reached, release };
  }

  private answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const index = this.holds.findIndex((hold) => hold.cmd === cmd && hold.matches(args));
    const hold = index < 0 ? undefined : this.holds.splice(index, 1)[0];
    hold?.arrived();
    const answered = this.turn.then(() => hold?.released).then(() => this.memory.call(cmd, args));
    this.turn = answered.catch(() => {});
    return answered;
  }
}
