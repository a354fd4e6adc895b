// The sync client's bookkeeping, kept in local storage and written at once on
// every change: the cursor (the highest change number known; it never goes
// down), the revision known of each doc, and the queue of changes still to
// send (doc ids to push, "del:" + doc id to delete; no entry twice, oldest
// first). All three outlive sign-outs and restarts.
//
// The cursor and the revisions are numbers and names of one service's
// account: they are kept with the account they were recorded for (service
// address and e-mail), and a session of another account, or of none recorded,
// starts them over. Another account's change numbers may lie below the
// cursor, and a pull since it would miss them. The queue stays whatever the
// account: it holds the user's own changes.
import { readJson, writeText, type KeyValueStorage } from '../util/storage';
import { storedAccount, storedCursor, storedQueue, storedRevisions, type Revision, type SyncAccount } from './wire';

export const SYNC_KEYS = {
  base: 'vlmid.base',
  token: 'vlmid.token',
  email: 'vlmid.email',
  cursor: 'vlmid.cursor',
  revs: 'vlmid.revs',
  account: 'vlmid.account',
  pending: 'vlmid.pending',
} as const;

export const DELETION = 'del:';

export class SyncBookkeeping {
  private cursorValue: number;
  private readonly revisions: Map<string, Revision>;
  private queue: string[];
  private owner: SyncAccount | null;
  private revisionsUnwritten = false;

  constructor(private readonly storage: KeyValueStorage) {
    this.cursorValue = storedCursor(readJson(storage, SYNC_KEYS.cursor));
    this.revisions = storedRevisions(readJson(storage, SYNC_KEYS.revs));
    this.queue = storedQueue(readJson(storage, SYNC_KEYS.pending));
    this.owner = storedAccount(readJson(storage, SYNC_KEYS.account));
  }

  // The account the cursor and the revisions now belong to; a new object
  // only when claimFor has started them over.
  get account(): SyncAccount | null {
    return this.owner;
  }

  // Called as a session of `account` starts: the cursor and the revisions of
  // any other account (or of one not recorded) are dropped.
  claimFor(account: SyncAccount): void {
    if (this.owner?.base === account.base && this.owner.email === account.email) return;
    this.owner = { ...account };
    this.cursorValue = 0;
    this.revisions.clear();
    writeText(this.storage, SYNC_KEYS.cursor, '0');
    this.writeRevisions();
    writeText(this.storage, SYNC_KEYS.account, JSON.stringify(this.owner));
  }

  get cursor(): number {
    return this.cursorValue;
  }

  // The revisions noted before it are written first: the stored cursor
  // never stands above docs whose revisions are not stored.
  raiseCursor(seq: number): void {
    this.writeNotedRevisions();
    this.cursorValue = Math.max(this.cursorValue, seq);
    writeText(this.storage, SYNC_KEYS.cursor, JSON.stringify(this.cursorValue));
  }

  revision(docId: string): Revision | undefined {
    return this.revisions.get(docId);
  }

  // A doc that gave no revision leaves none known (the one before is stale).
  setRevision(docId: string, rev: Revision | undefined): void {
    if (rev === undefined) this.revisions.delete(docId);
    else this.revisions.set(docId, rev);
    this.writeRevisions();
  }

  // As setRevision, but stored with the next write (writeNotedRevisions, a
  // raise of the cursor, any other change): a pull notes thousands, and
  // writing the whole map for each would take time in the square of them.
  noteRevision(docId: string, rev: Revision | undefined): void {
    if (rev === undefined) this.revisions.delete(docId);
    else this.revisions.set(docId, rev);
    this.revisionsUnwritten = true;
  }

  writeNotedRevisions(): void {
    if (this.revisionsUnwritten) this.writeRevisions();
  }

  forgetRevision(docId: string): void {
    this.revisions.delete(docId);
    this.writeRevisions();
  }

  get pending(): readonly string[] {
    return this.queue;
  }

  // A push (doc id) or a deletion (DELETION + doc id) still to send.
  enqueue(entry: string): void {
    if (this.queue.includes(entry)) return;
    this.queue = [...this.queue, entry];
    this.writeQueue();
  }

  // Both entries of a doc: whichever was sent with success settles the doc.
  settle(docId: string): void {
    this.queue = this.queue.filter((entry) => entry !== docId && entry !== DELETION + docId);
    this.writeQueue();
  }

  isQueued(docId: string): boolean {
    return this.queue.includes(docId) || this.queue.includes(DELETION + docId);
  }

  private writeRevisions(): void {
    this.revisionsUnwritten = false;
    writeText(this.storage, SYNC_KEYS.revs, JSON.stringify(Object.fromEntries(this.revisions)));
  }

  private writeQueue(): void {
    writeText(this.storage, SYNC_KEYS.pending, JSON.stringify(this.queue));
  }
}
