// Readers of everything the sync client takes from outside: the service's
// answers, its socket messages, the account-session file and the client's own
// stored keys. Each reader checks the shape it needs and throws a fixed text
// (never the input, which may hold the token or the vault's secrets) or falls
// back to a default, as its comment says.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// A doc's revision: whatever JSON value the service gave. Never looked into,
// only kept and handed back as a base revision.
export type Revision = JsonValue;

// A doc of a pull, read as far as every doc needs; its data is checked where
// it is applied (applyDoc.ts). A deleted doc carries no data and its `seq`
// stands as its revision. `rev` is undefined when the doc gives none.
export type PulledDoc =
  | { id: string; deleted: true; rev: Revision | undefined }
  | { id: string; deleted: false; rev: Revision | undefined; data: unknown };

// Why a received doc was skipped, leaving the rest of its pull to go on:
// it cannot be read (not an object, no text id, nested too deeply), cannot
// be applied (data that is not an object, a known-hosts id without host and
// port), or the host refused its data as no valid record.
export type SkipReason = 'not_object' | 'no_id' | 'nesting' | 'data' | 'known_host_id' | 'refused';

// How deeply a doc's data and revision may nest. The host parses requests
// nested up to 512 arrays and objects, and a command's request holds the
// data two levels down; the page's JSON.stringify recurses once per level and
// overflows the stack some thousands of levels down, so nothing deeper is
// ever stringified or sent.
export const MAX_DOC_NESTING = 510;

// What a log line may say of a skipped doc: never its data, which may hold
// the vault's secrets.
export interface SkippedDoc {
  id: string | null;
  rev: Revision | undefined;
  reason: SkipReason;
}

// The docs stay unread: each is read on its own (readPulledDoc), so one odd
// doc never fails the others.
export interface PullAnswer {
  docs: unknown[];
  seq: number;
}

export interface LoginAnswer {
  token: string;
  email: string;
}

export interface Session {
  token: string;
  email: string;
}

function parseObject(text: string, what: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(`${what} is not JSON`);
  }
  if (!isPlainObject(value)) throw new Error(`${what} is not an object`);
  return value;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isSeq(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

// The answer to a pull: an object with a list of docs and a change number.
export function parsePullAnswer(text: string): PullAnswer {
  const { docs, seq } = parseObject(text, 'the pull answer');
  if (!Array.isArray(docs) || !isSeq(seq)) throw new Error('the pull answer is malformed');
  return { docs, seq };
}

// Whether `value` holds arrays and objects nested deeper than `levels`
// (the value itself is level 1). Walks without recursing, so any depth is
// measured, and stops at the first path that goes too deep.
export function nestsDeeperThan(value: unknown, levels: number): boolean {
  const open: Array<{ items: unknown[]; next: number }> = [];
  let current: unknown = value;
  for (;;) {
    if (typeof current === 'object' && current !== null) {
      if (open.length === levels) return true;
      open.push({ items: Array.isArray(current) ? current : Object.values(current), next: 0 });
    }
    let top = open[open.length - 1];
    while (top && top.next === top.items.length) {
      open.pop();
      top = open[open.length - 1];
    }
    if (!top) return false;
    current = top.items[top.next++];
  }
}

// One doc of a pull answer, or why it cannot be read: not an object, no text
// id, or a revision or data nested deeper than MAX_DOC_NESTING (a revision
// too deep to keep stands as none). Only parsed JSON reaches here, so every
// value found is JSON.
export function readPulledDoc(doc: unknown): PulledDoc | SkippedDoc {
  if (!isPlainObject(doc)) return { id: null, rev: undefined, reason: 'not_object' };
  const given = (doc.deleted === true ? doc.seq : doc.rev) as Revision | undefined;
  const rev = nestsDeeperThan(given, MAX_DOC_NESTING) ? undefined : given;
  if (typeof doc.id !== 'string') return { id: null, rev, reason: 'no_id' };
  if (rev !== given) return { id: doc.id, rev, reason: 'nesting' };
  if (doc.deleted === true) return { id: doc.id, deleted: true, rev };
  if (nestsDeeperThan(doc.data, MAX_DOC_NESTING)) return { id: doc.id, rev, reason: 'nesting' };
  return { id: doc.id, deleted: false, rev, data: doc.data };
}

// The revision of a pushed doc (undefined when the answer gives none).
export function parsePushAnswer(text: string): Revision | undefined {
  return parseObject(text, 'the push answer').rev as Revision | undefined;
}

export function parseLoginAnswer(text: string): LoginAnswer {
  const { token, email } = parseObject(text, 'the sign-in answer');
  if (typeof token !== 'string' || token === '' || typeof email !== 'string') {
    throw new Error('the sign-in answer is malformed');
  }
  return { token, email };
}

// A change notice's sequence number (null when it holds none); undefined for
// every other message (another app, another `t`, not JSON, binary).
export function parseNotice(data: unknown, app: string): { seq: number | null } | undefined {
  if (typeof data !== 'string') return undefined;
  let message: unknown;
  try {
    message = JSON.parse(data);
  } catch {
    return undefined;
  }
  if (!isPlainObject(message) || (message.t !== 'change' && message.t !== 'del') || message.app !== app) return undefined;
  return { seq: isSeq(message.seq) ? message.seq : null };
}

// The account-session file's content: a session only with both texts given.
export function parseSharedSession(value: unknown): Session | null {
  if (!isPlainObject(value)) return null;
  const { token, email } = value;
  if (typeof token !== 'string' || token === '' || typeof email !== 'string' || email === '') return null;
  return { token, email };
}

// Stored keys: missing, null or unreadable values give the default.

export function storedCursor(value: unknown): number {
  return isSeq(value) ? value : 0;
}

export function storedRevisions(value: unknown): Map<string, Revision> {
  return new Map(isPlainObject(value) ? Object.entries(value as Record<string, Revision>) : []);
}

// Whose the cursor and the revisions are: a service address and an account.
export interface SyncAccount {
  base: string;
  email: string;
}

export function storedAccount(value: unknown): SyncAccount | null {
  if (!isPlainObject(value) || typeof value.base !== 'string' || typeof value.email !== 'string') return null;
  return { base: value.base, email: value.email };
}

export function storedQueue(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((entry): entry is string => typeof entry === 'string'))];
}
