// The sync client's bookkeeping, kept in local storage and written at once on
// every change: the cursor (the highest change number known; it never goes
// down), the revision known of each doc, and the queue of changes still to
// send (doc ids to push, "del:" + doc id to delete; no entry twice, oldest
// first). All three outlive sign-outs and restarts, whatever the account.
import { readJson, writeText, type KeyValueStorage } from '../util/storage';
import { storedCursor, storedQueue, storedRevisions, type Revision } from './wire';

export const SYNC_KEYS = {
  base: 'vlmid.base',
  token: 'vlmid.token',
  email: 'vlmid.email',
  cursor: 'vlmid.cursor',
  revs: 'vlmid.revs',
  pending: 'vlmid.pending',
} as const;

export const DELETION = 'del:';

export class SyncBookkeeping {
  private cursorValue: number;
  private readonly revisions: Map<string, Revision>;
  private queue: string[];

  constructor(private readonly storage: KeyValueStorage) {
    this.cursorValue = storedCursor(readJson(storage, SYNC_KEYS.cursor));
    this.revisions = storedRevisions(readJson(storage, SYNC_KEYS.revs));
    this.queue = storedQueue(readJson(storage, SYNC_KEYS.pending));
  }

  get cursor(): number {
    return this.cursorValue;
  }

  raiseCursor(seq: number): void {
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
    writeText(this.storage, SYNC_KEYS.revs, JSON.stringify(Object.fromEntries(this.revisions)));
  }

  private writeQueue(): void {
    writeText(this.storage, SYNC_KEYS.pending, JSON.stringify(this.queue));
  }
}
