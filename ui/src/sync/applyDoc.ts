// Writes the docs of one pull into the local vault, in their order, through
// the host's record commands called directly (never the store's actions, so
// nothing is sent back).
//
// A record with a local change (being saved or deleted by the store, queued,
// or being sent) is left as it is: the change goes out on the received
// revision, so the local copy wins, as after a conflict. That is asked right
// before the doc's command is sent, after every wait. A doc of an unknown
// collection, or without a colon, changes nothing. A doc that cannot be
// applied (data that is not an object, a known-hosts id without host and
// port, data the host refuses as no valid record) changes nothing either and
// is settled with the reason, for the log. Any other refusal of a save, a
// deletion or a known host's removal says nothing about the doc (the vault
// cannot be written, its key cannot be had): it fails the pull, so that the
// doc is pulled again.
//
// A local record that the received one replaces (a duplicate under another
// id) is deleted only once the save is done, so a refused doc takes nothing
// away, and only if it still has no local change then: one the user changed
// meanwhile is kept beside the received record. Its deletion's failure is
// ignored.
//
// Speed: the commands of many docs are in flight at once (the host runs the
// vault's commands in arrival order and writes the file once for the saves
// queued together), and the vault is read once per pull into a view that
// follows this pull's own commands. The view is read again when the vault
// may have changed otherwise (`vaultChanged`: a local save or deletion was
// answered; or a command failed), and a view read leaves out the duplicates
// whose deletion still waits for their doc's save. The duplicate test of a
// doc waits for the commands in flight on the record it would remove. Every
// doc is settled in pull order, once its commands are answered.
import type { KnownHost, Vault } from '../bridge/types';
import { failureText } from '../util/failureText';
import {
  KNOWN_HOSTS,
  RECORD_COLLECTIONS,
  duplicateKey,
  isRecordCollection,
  knownHostOfId,
  splitDocId,
  withKeyDefaults,
  type RecordCollection,
} from './docs';
import { isPlainObject, type PulledDoc, type SkipReason, type SkippedDoc } from './wire';

export type CommandCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const ignore = () => {};

const isPort = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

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

// Commands in flight at most; beyond it a doc waits for the oldest.
const MAX_IN_FLIGHT = 512;

type LocalRecord = Record<string, unknown>;

// One collection of the local vault as this pull knows it, found by id and
// by duplicate key; `position` keeps the vault's order.
class CollectionView {
  private readonly byId = new Map<unknown, Array<{ record: LocalRecord; position: number; key: string | null }>>();
  private readonly byKey = new Map<string, Array<{ record: LocalRecord; position: number }>>();
  private next = 0;

  constructor(
    private readonly collection: RecordCollection,
    records: LocalRecord[],
  ) {
    for (const record of records) this.add(record, this.next++);
  }

  // The first record in vault order, of another id, that `data` duplicates.
  duplicateOf(recordId: string, data: LocalRecord): LocalRecord | undefined {
    const key = duplicateKey(this.collection, data);
    let first: { record: LocalRecord; position: number } | undefined;
    for (const entry of (key === null ? undefined : this.byKey.get(key)) ?? []) {
      if (entry.record.id !== recordId && (!first || entry.position < first.position)) first = entry;
    }
    return first?.record;
  }

  // A save: in place of the first record of its id, or last.
  keep(record: LocalRecord) {
    const same = this.byId.get(record.id);
    if (!same) return this.add(record, this.next++);
    const [first] = same.splice(0, 1);
    this.dropKey(first);
    if (same.length === 0) this.byId.delete(record.id);
    this.add(record, first.position);
  }

  // A deletion: every record of that id.
  remove(id: unknown) {
    for (const entry of this.byId.get(id) ?? []) this.dropKey(entry);
    this.byId.delete(id);
  }

  private add(record: LocalRecord, position: number) {
    const key = duplicateKey(this.collection, record);
    const entry = { record, position, key };
    const same = this.byId.get(record.id);
    if (same) {
      same.push(entry);
      same.sort((a, b) => a.position - b.position);
    } else {
      this.byId.set(record.id, [entry]);
    }
    if (key === null) return;
    const shared = this.byKey.get(key);
    if (shared) shared.push(entry);
    else this.byKey.set(key, [entry]);
  }

  private dropKey(entry: { record: LocalRecord; key: string | null }) {
    if (entry.key === null) return;
    const shared = this.byKey.get(entry.key)!;
    shared.splice(shared.findIndex((other) => other.record === entry.record), 1);
    if (shared.length === 0) this.byKey.delete(entry.key);
  }
}

type VaultView = Record<RecordCollection, CollectionView>;

// How one doc ended: undefined when applied (or nothing was to be done), or
// why it was skipped.
export type Settle = (doc: PulledDoc | SkippedDoc, skipped: SkipReason | undefined) => void;

// A doc's commands are sent; its outcome follows.
interface Started {
  outcome: Promise<SkipReason | undefined>;
}

const done = (skipped?: SkipReason): Started => ({ outcome: Promise.resolve(skipped) });

export class RemoteDocs {
  private view: VaultView | null = null;
  // Duplicates to delete once their doc's save is answered, by doc id.
  private readonly deletionsDue = new Map<string, { collection: RecordCollection; id: unknown }>();
  private readonly inFlight: Array<{ done: Promise<unknown>; touches: string }> = [];
  private settled: Promise<void> = Promise.resolve();
  private failure: { reason: unknown } | null = null;

  constructor(
    private readonly call: CommandCall,
    private readonly hasLocalChange: (docId: string) => boolean,
    private readonly settle: Settle,
  ) {}

  // The vault may have changed by other means than this pull: read it anew.
  vaultChanged(): void {
    this.view = null;
  }

  // Sends the doc's commands (a doc that cannot be read is settled in its
  // turn with its reason); waits only while too many commands are in flight
  // or the doc needs an earlier answer. Rejects once a doc has failed.
  async add(doc: PulledDoc | SkippedDoc): Promise<void> {
    this.throwIfFailed();
    if (this.inFlight.length >= MAX_IN_FLIGHT) await this.inFlight[0].done.catch(ignore);
    this.throwIfFailed();
    let started: Started;
    try {
      started = 'reason' in doc ? done() : await this.start(doc);
    } catch (reason) {
      started = { outcome: Promise.reject(reason) };
    }
    const { outcome } = started;
    outcome.catch(ignore); // handled in its turn below
    // Settled in pull order. The first doc that fails is settled too; the
    // ones after it, which the next pull brings again, are not.
    this.settled = this.settled.then(() =>
      outcome.then(
        (skipped) => {
          if (!this.failure) this.settle(doc, skipped);
        },
        (reason) => {
          if (this.failure) return;
          this.failure = { reason };
          this.settle(doc, undefined);
        },
      ),
    );
  }

  // Once every doc added is settled; rejects with the first failure.
  async done(): Promise<void> {
    await this.settled;
    this.throwIfFailed();
  }

  private throwIfFailed() {
    if (this.failure) throw this.failure.reason;
  }

  // A command in flight; `touches` names the record it changes.
  private send(cmd: string, args: Record<string, unknown>, touches: string): Promise<unknown> {
    return this.track(this.call(cmd, args), touches);
  }

  // Work on a record counted in flight until it settles.
  private track<T>(work: Promise<T>, touches: string): Promise<T> {
    const entry = { done: work, touches };
    this.inFlight.push(entry);
    const leave = () => {
      const index = this.inFlight.indexOf(entry);
      if (index >= 0) this.inFlight.splice(index, 1);
    };
    work.then(leave, leave);
    return work;
  }

  private touched(docId: string): boolean {
    return this.inFlight.some((entry) => entry.touches === docId);
  }

  private async drain(): Promise<void> {
    while (this.inFlight.length > 0) await this.inFlight[this.inFlight.length - 1].done.catch(ignore);
  }

  private async start(doc: PulledDoc): Promise<Started> {
    const split = splitDocId(doc.id);
    if (!split) return done();
    const { collection, recordId } = split;
    const known = collection === KNOWN_HOSTS || isRecordCollection(collection);
    if (known && !doc.deleted && !isPlainObject(doc.data)) return done('data');
    if (collection === KNOWN_HOSTS) return this.knownHost(doc, recordId);
    if (!isRecordCollection(collection)) return done();
    return this.record(doc, collection, recordId);
  }

  private async knownHost(doc: PulledDoc, recordId: string): Promise<Started> {
    if (!doc.deleted) return { outcome: this.run('knownhost_add', { item: doc.data }, doc.id) };
    // Every local entry of that host and port goes, whatever its key type;
    // done before the next doc starts, which may add one back.
    const { host, port } = knownHostOfId(recordId);
    if (host === '' || !isPort(port)) return done('known_host_id');
    const listed = await this.answerOf(this.call('list_known_hosts'));
    if (listed.skipped || !Array.isArray(listed.value)) return done(listed.skipped);
    for (const entry of listed.value as KnownHost[]) {
      if (entry.host !== host || entry.port !== port) continue;
      const forgotten = await this.answerOf(this.call('forget_known_host', { host, port, keyType: entry.keyType }));
      if (forgotten.skipped) return done(forgotten.skipped);
    }
    return done();
  }

  private async record(doc: PulledDoc, collection: RecordCollection, recordId: string): Promise<Started> {
    const commands = RECORD_COLLECTIONS[collection];
    if (doc.deleted) {
      if (this.hasLocalChange(doc.id)) return done();
      const outcome = this.run(commands.remove, { id: recordId }, doc.id);
      this.view?.[collection].remove(recordId);
      return { outcome };
    }
    const data = doc.data as LocalRecord;
    // A record still changing (a deletion waiting for its save's answer among
    // them) is decided on once the host holds what was sent for it.
    if (this.touched(doc.id)) await this.drain();
    let duplicate = await this.duplicateOf(collection, recordId, data);
    if (duplicate && this.touched(`${collection}:${String(duplicate.id)}`)) {
      await this.drain();
      duplicate = await this.duplicateOf(collection, recordId, data);
    }
    // Changed locally while this doc waited: the change goes out instead.
    if (this.hasLocalChange(doc.id)) return done();
    const saved = this.run(commands.save, { item: { ...data, id: recordId } }, doc.id);
    this.view?.[collection].keep(withKeyDefaults(collection, { ...data, id: recordId }));
    if (!duplicate) return { outcome: saved };
    const duplicateId = duplicate.id;
    const touches = `${collection}:${String(duplicateId)}`;
    if (this.hasLocalChange(touches)) return { outcome: saved };
    // The duplicate goes once the save is done: a refused doc takes nothing
    // away. Later docs go on meanwhile; one on that record waits (above).
    this.view?.[collection].remove(duplicateId);
    this.deletionsDue.set(touches, { collection, id: duplicateId });
    const outcome = (async () => {
      try {
        const refused = await saved;
        if (refused) return refused;
        if (this.hasLocalChange(touches)) {
          // Changed by the user since: kept beside the received record, and
          // read anew (the view left it out).
          this.vaultChanged();
        } else {
          await this.send(commands.remove, { id: duplicateId }, touches).catch(ignore);
        }
        return undefined;
      } finally {
        this.deletionsDue.delete(touches);
      }
    })();
    this.track(outcome, touches).catch(ignore);
    return { outcome };
  }

  // Runs a save or a deletion; undefined once done, or why the doc is
  // skipped; any other failure rejects.
  private async run(cmd: string, args: Record<string, unknown>, docId: string): Promise<SkipReason | undefined> {
    const { skipped } = await this.answerOf(this.send(cmd, args, docId));
    return skipped;
  }

  // A command's answer, or 'refused' when the host refused the doc's data
  // (the view is read anew: it holds what the host did not take); any other
  // failure rejects.
  private async answerOf(command: Promise<unknown>): Promise<{ value?: unknown; skipped?: SkipReason }> {
    try {
      return { value: await command };
    } catch (reason) {
      this.vaultChanged();
      if (refusesTheRequest(reason)) return { skipped: 'refused' };
      throw reason;
    }
  }

  private async duplicateOf(collection: RecordCollection, recordId: string, data: LocalRecord): Promise<LocalRecord | undefined> {
    const view = this.view ?? (this.view = await this.readView());
    return view[collection].duplicateOf(recordId, data);
  }

  // The vault as the host answers, less the duplicates still due to go (as
  // they stand when the answer comes: the host answers in arrival order, so
  // one deleted before the read is not in it, one deleted after it is).
  private async readView(): Promise<VaultView> {
    const vault = (await this.call('get_vault')) as Partial<Vault> | null;
    const view = {} as VaultView;
    for (const collection of Object.keys(RECORD_COLLECTIONS) as RecordCollection[]) {
      const list = vault?.[collection];
      view[collection] = new CollectionView(collection, Array.isArray(list) ? (list as unknown as LocalRecord[]) : []);
    }
    for (const { collection, id } of this.deletionsDue.values()) view[collection].remove(id);
    return view;
  }
}
