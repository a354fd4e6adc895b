// A vault read again keeps the records that did not change: a record equal
// to the one already held (same id, same content) stays that same object.
// Views drawn from records (memoised on their identity) then redo only what
// a reload changed: a save of one host redraws one card, not ten thousand.
// The lists themselves are new on every read, as views that read other
// settings again at each reload (the use counts of the home view) rely on.
import { dequal } from 'dequal/lite';
import type { Vault } from '../bridge';

export function keepUnchangedRecords<T extends { id: string }>(previous: readonly T[], next: T[]): T[] {
  let byId: Map<string, T> | null = null;
  const held = (record: T, index: number): T | undefined => {
    // The usual case first: the record has kept its place.
    if (previous[index]?.id === record.id) return previous[index];
    if (!byId) {
      byId = new Map();
      for (const old of previous) if (!byId.has(old.id)) byId.set(old.id, old);
    }
    return byId.get(record.id);
  };
  return next.map((record, index) => {
    const old = held(record, index);
    return old !== undefined && dequal(old, record) ? old : record;
  });
}

export function keepUnchangedVault(previous: Vault, next: Vault): Vault {
  return {
    hosts: keepUnchangedRecords(previous.hosts, next.hosts),
    groups: keepUnchangedRecords(previous.groups, next.groups),
    identities: keepUnchangedRecords(previous.identities, next.identities),
    snippets: keepUnchangedRecords(previous.snippets, next.snippets),
    forwards: keepUnchangedRecords(previous.forwards, next.forwards),
  };
}
