// A stand-in for the host's commands that the sync client calls, over a vault
// kept in memory: the record commands (save replaces by id or appends, with
// missing keys at their defaults), the known-hosts commands and the
// account-session file. Every call is recorded; `refuse` makes a command fail
// with a text. As the host's check of a command's arguments does, a save of
// a host whose `port` is no u16 or whose `hostname` is no text, and a known
// host without a text `keyType`, fail with an "invalid args" text.
import type { KnownHost, Vault } from '../bridge/types';

const DEFAULTS: Record<keyof Vault, Record<string, unknown>> = {
  hosts: {
    id: '', label: '', hostname: '', port: 22, username: '', group: null, tags: [], color: null,
    authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true,
  },
  groups: { id: '', label: '', parent: null },
  identities: { id: '', label: '', username: null, password: null, privateKey: null, publicKey: null, passphrase: null },
  snippets: { id: '', label: '', command: '' },
  forwards: {
    id: '', label: '', hostId: '', kind: 'local', bindAddr: '127.0.0.1', bindPort: 0, targetHost: null,
    targetPort: null, autoStart: false,
  },
};

const SAVES: Record<string, keyof Vault> = {
  save_host: 'hosts', save_group: 'groups', save_identity: 'identities', save_snippet: 'snippets', save_forward: 'forwards',
};
const DELETES: Record<string, keyof Vault> = {
  delete_host: 'hosts', delete_group: 'groups', delete_identity: 'identities', delete_snippet: 'snippets',
  delete_forward: 'forwards',
};

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class MemoryHost {
  vault: Record<keyof Vault, Array<Record<string, unknown>>> = { hosts: [], groups: [], identities: [], snippets: [], forwards: [] };
  knownHosts: KnownHost[] = [];
  sharedFile: unknown = undefined; // the account-session file's JSON; undefined: no file
  readonly calls: HostCall[] = [];
  refuse: Record<string, string> = {};

  // The command call to hand the sync client.
  readonly call = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    await Promise.resolve();
    if (Object.hasOwn(this.refuse, cmd)) throw this.refuse[cmd];
    const invalid = MemoryHost.invalidItem(cmd, args.item);
    if (invalid) throw `invalid args \`item\` for command \`${cmd}\`: ${invalid}`;
    return this.run(cmd, args);
  };

  private static invalidItem(cmd: string, item: unknown): string | null {
    const fields = (typeof item === 'object' && item !== null ? item : {}) as Record<string, unknown>;
    if (cmd === 'save_host') {
      const port = fields.port ?? 22;
      if (!Number.isInteger(port) || (port as number) < 0 || (port as number) > 65535) return 'invalid value, expected u16';
      if (Object.hasOwn(fields, 'hostname') && typeof fields.hostname !== 'string') return 'invalid type, expected a string';
    }
    if (cmd === 'knownhost_add' && typeof fields.keyType !== 'string') return 'missing field `keyType`';
    return null;
  }

  // A record as the host saves it, missing keys at their defaults.
  static record(collection: keyof Vault, fields: Record<string, unknown>): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [key, fallback] of Object.entries(DEFAULTS[collection])) out[key] = Object.hasOwn(fields, key) ? fields[key] : fallback;
    return out;
  }

  named(...cmds: string[]): HostCall[] {
    return this.calls.filter((call) => cmds.includes(call.cmd));
  }

  private run(cmd: string, args: Record<string, unknown>): unknown {
    if (cmd === 'get_vault') return structuredClone(this.vault);
    if (Object.hasOwn(SAVES, cmd)) {
      const collection = SAVES[cmd];
      const record = MemoryHost.record(collection, args.item as Record<string, unknown>);
      const list = this.vault[collection];
      const index = list.findIndex((other) => other.id === record.id);
      if (index >= 0) list[index] = record;
      else list.push(record);
      return null;
    }
    if (Object.hasOwn(DELETES, cmd)) {
      const collection = DELETES[cmd];
      this.vault[collection] = this.vault[collection].filter((record) => record.id !== args.id);
      return null;
    }
    switch (cmd) {
      case 'list_known_hosts':
        return structuredClone(this.knownHosts);
      case 'knownhost_add': {
        const item = args.item as KnownHost;
        const known = this.knownHosts.some((k) => k.host === item.host && k.port === item.port && k.keyType === item.keyType);
        if (!known) this.knownHosts.push(item);
        return null;
      }
      case 'forget_known_host':
        this.knownHosts = this.knownHosts.filter((k) => !(k.host === args.host && k.port === args.port && k.keyType === args.keyType));
        return null;
      case 'vlm_shared_write':
        this.sharedFile = { email: args.email, token: args.token };
        return null;
      case 'vlm_shared_read':
        return this.sharedFile ?? null;
      case 'vlm_shared_clear':
        this.sharedFile = undefined;
        return null;
    }
    throw `Command ${cmd} not found`;
  }
}
