// Writes one doc received from the service into the local vault, through the
// host's record commands called directly (never the store's actions, so
// nothing is sent back).
//
// A record with a local change not yet sent (queued, or being sent) is left
// as it is: the change goes out on the received revision, so the local copy
// wins, as after a conflict. A doc of an unknown collection, or without a
// colon, changes nothing. A doc that cannot be applied (data that is not an
// object, a known-hosts id without host and port, data the host refuses as
// no valid record) changes nothing either and is answered with the reason,
// for the log. Any other refusal of the save (or knownhost_add) says nothing
// about the doc (the vault cannot be written, its key cannot be had) and
// fails with the host's error, so that the doc is pulled again; deletions
// ignore failures.
//
// A local record that the received one replaces (a duplicate under another
// id) is deleted only once the save is done, so a refused doc takes nothing
// away.
import type { KnownHost, Vault } from '../bridge/types';
import { KNOWN_HOSTS, RECORD_COLLECTIONS, isDuplicate, isRecordCollection, knownHostOfId, splitDocId } from './docs';
import { failureText } from '../util/failureText';
import { isPlainObject, type PulledDoc, type SkipReason } from './wire';

export type CommandCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const ignore = () => {};

// The host's answers that refuse a request for what it holds: the check of
// a command's arguments ("invalid args `item` for command `save_host`:
// invalid value: integer `70000`, expected u16") and the front end's refusal
// of a request it cannot take ("bad request: ..."). Every other failure is
// the vault's or the system's.
const REFUSED_REQUEST = ['invalid args `', 'bad request: '];

export function refusesTheRequest(reason: unknown): boolean {
  const text = failureText(reason);
  return REFUSED_REQUEST.some((prefix) => text.startsWith(prefix));
}

// Runs a save; undefined once done, 'refused' when the host refused the doc's
// data; any other failure goes on to the caller.
async function save(call: CommandCall, cmd: string, item: unknown): Promise<SkipReason | undefined> {
  try {
    await call(cmd, { item });
    return undefined;
  } catch (reason) {
    if (refusesTheRequest(reason)) return 'refused';
    throw reason;
  }
}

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
    if (!doc.deleted) return save(call, 'knownhost_add', doc.data);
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
  const refused = await save(call, commands.save, { ...data, id: recordId });
  if (refused) return refused;
  if (duplicate && !hasLocalChange(`${collection}:${String(duplicate.id)}`)) {
    await call(commands.remove, { id: duplicate.id }).catch(ignore);
  }
}
