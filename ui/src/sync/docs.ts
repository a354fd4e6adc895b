// Docs: the synced form of the vault's records. A doc id is a collection
// word, a colon and the record's id ("hosts:<id>"); known hosts are named by
// host and port ("known_hosts:<host>:<port>").
import type { Vault } from '../bridge/types';

export type RecordCollection = keyof Vault;

// The five record collections in push order, each with its host commands.
export const RECORD_COLLECTIONS: Record<RecordCollection, { save: string; remove: string }> = {
  hosts: { save: 'save_host', remove: 'delete_host' },
  groups: { save: 'save_group', remove: 'delete_group' },
  identities: { save: 'save_identity', remove: 'delete_identity' },
  snippets: { save: 'save_snippet', remove: 'delete_snippet' },
  forwards: { save: 'save_forward', remove: 'delete_forward' },
};

export const KNOWN_HOSTS = 'known_hosts';

export function isRecordCollection(word: string): word is RecordCollection {
  return Object.hasOwn(RECORD_COLLECTIONS, word);
}

// Collection word and record id, split at the first colon; null without one.
export function splitDocId(docId: string): { collection: string; recordId: string } | null {
  const colon = docId.indexOf(':');
  if (colon < 0) return null;
  return { collection: docId.slice(0, colon), recordId: docId.slice(colon + 1) };
}

// A known host's record id, "<host>:<port>": the port follows the last colon,
// so IPv6 hosts ("fe80::1:22") keep their colons.
export function knownHostOfId(recordId: string): { host: string; port: number } {
  const colon = recordId.lastIndexOf(':');
  if (colon < 0) return { host: recordId, port: Number.NaN };
  const portText = recordId.slice(colon + 1);
  return { host: recordId.slice(0, colon), port: /^\d+$/.test(portText) ? Number(portText) : Number.NaN };
}

// Records found under another id that a received doc replaces. Hosts and
// forward rules match on the fields that name what they reach, compared as
// they stand. Groups, identities and snippets match only when equal in every
// field but `id` (missing keys at their defaults): a label alone would throw
// away a local identity, and with it a private key held nowhere else.
const WHOLE_RECORD_DEFAULTS: Partial<Record<RecordCollection, Record<string, unknown>>> = {
  groups: { label: '', parent: null },
  identities: { label: '', username: null, password: null, privateKey: null, publicKey: null, passphrase: null },
  snippets: { label: '', command: '' },
};
const KEY_FIELDS: Partial<Record<RecordCollection, string[]>> = {
  hosts: ['hostname', 'port', 'username'],
  forwards: ['label', 'hostId'],
};

// The defaults the host gives the key fields a record leaves out.
const KEY_DEFAULTS: Partial<Record<RecordCollection, Record<string, unknown>>> = {
  hosts: { hostname: '', port: 22, username: '' },
  forwards: { label: '', hostId: '' },
};

// The text that a record and its duplicates share, so that duplicates are
// found by a lookup: the key fields' values (compared as === compares them:
// a missing one, an array or an object equals nothing), or every field but
// `id` (compared as JSON, missing keys at their defaults). Null for a
// record that is no one's duplicate.
export function duplicateKey(collection: RecordCollection, record: Record<string, unknown>): string | null {
  const keyFields = KEY_FIELDS[collection];
  if (keyFields) {
    const values = keyFields.map((field) => record[field]);
    if (values.some((value) => value === undefined || (typeof value === 'object' && value !== null))) return null;
    return JSON.stringify(values);
  }
  const defaults = WHOLE_RECORD_DEFAULTS[collection]!;
  return JSON.stringify(Object.entries(defaults).map(([field, fallback]) => (Object.hasOwn(record, field) ? record[field] : fallback)));
}

// A record as the host keeps it, as far as its duplicate key goes: key
// fields left out take the host's defaults.
export function withKeyDefaults(collection: RecordCollection, record: Record<string, unknown>): Record<string, unknown> {
  const defaults = KEY_DEFAULTS[collection];
  if (!defaults) return record;
  const out = { ...record };
  for (const [field, fallback] of Object.entries(defaults)) if (out[field] === undefined) out[field] = fallback;
  return out;
}
