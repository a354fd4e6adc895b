// Writes one doc received from the service into the local vault, through the
// host's record commands called directly (never the store's actions, so
// nothing is sent back).
//
// A record with a local change not yet sent (queued, or being sent) is left
// as it is: the change goes out on the received revision, so the local copy
// wins, as after a conflict. A doc of an unknown collection, or without a
// colon, changes nothing. A doc that cannot be applied (data that is not an
// object, a known-hosts id without host and port) changes nothing either and
// is answered with the reason, for the log. Fails with the host's error when
// the save (or knownhost_add) is refused; deletions ignore failures.
import type { KnownHost, Vault } from '../bridge/types';
import { KNOWN_HOSTS, RECORD_COLLECTIONS, isDuplicate, isRecordCollection, knownHostOfId, splitDocId } from './docs';
import { isPlainObject, type PulledDoc, type SkipReason } from './wire';

export type CommandCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const ignore = () => {};

const isPort = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

// Undefined when applied (or nothing was to be done).
export async function applyRemoteDoc(
  call: CommandCall,
  doc: PulledDoc,
  hasLocalChange: (docId: string) => boolean,
): Promise<SkipReason | undefined> {
  const split = splitDocId(doc.id);
  if (!split) return;
  const { collection, recordId } = split;
  const known = collection === KNOWN_HOSTS || isRecordCollection(collection);
  if (known && !doc.deleted && !isPlainObject(doc.data)) return 'data';

  if (collection === KNOWN_HOSTS) {
    if (!doc.deleted) {
      await call('knownhost_add', { item: doc.data });
      return;
    }
    // Every local entry of that host and port goes, whatever its key type.
    const { host, port } = knownHostOfId(recordId);
    if (host === '' || !isPort(port)) return 'known_host_id';
    const entries = await call('list_known_hosts').catch(() => null);
    if (!Array.isArray(entries)) return;
    for (const entry of entries as KnownHost[]) {
      if (entry.host === host && entry.port === port) {
        await call('forget_known_host', { host, port, keyType: entry.keyType }).catch(ignore);
      }
    }
    return;
  }

  if (!isRecordCollection(collection) || hasLocalChange(doc.id)) return;
  const commands = RECORD_COLLECTIONS[collection];
  if (doc.deleted) {
    await call(commands.remove, { id: recordId }).catch(ignore);
    return;
  }
  const vault = (await call('get_vault')) as Partial<Vault> | null;
  const local = (vault?.[collection] ?? []) as unknown as Array<Record<string, unknown>>;
  const data = doc.data as Record<string, unknown>;
  const duplicate = local.find((record) => record.id !== recordId && isDuplicate(collection, record, data));
  if (duplicate && !hasLocalChange(`${collection}:${String(duplicate.id)}`)) {
    await call(commands.remove, { id: duplicate.id }).catch(ignore);
  }
  await call(commands.save, { item: { ...data, id: recordId } });
}
