// Readers of everything the sync client takes from outside: the service's
// answers, its socket messages, the account-session file and the client's own
// stored keys. Each reader checks the shape it needs and throws a fixed text
// (never the input, which may hold the token or the vault's secrets) or falls
// back to a default, as its comment says.

// A doc as a pull hands it out. `rev` is opaque: only handed back as a base
// revision. A deleted doc carries no data and its `seq` stands as its revision.
export type Revision = string | number;

export type PulledDoc =
  | { id: string; deleted: true; seq: number }
  | { id: string; deleted: false; rev: Revision; data: Record<string, unknown> };

export interface PullAnswer {
  docs: PulledDoc[];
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

function isRevision(value: unknown): value is Revision {
  return typeof value === 'string' || isSeq(value);
}

// The answer to a pull, checked whole before any doc is applied.
export function parsePullAnswer(text: string): PullAnswer {
  const answer = parseObject(text, 'the pull answer');
  const { docs, seq } = answer;
  if (!Array.isArray(docs) || !isSeq(seq)) throw new Error('the pull answer is malformed');
  return {
    seq,
    docs: docs.map((doc): PulledDoc => {
      if (!isPlainObject(doc) || typeof doc.id !== 'string') throw new Error('the pull answer holds a malformed doc');
      if (doc.deleted === true) {
        if (!isSeq(doc.seq)) throw new Error('the pull answer holds a malformed doc');
        return { id: doc.id, deleted: true, seq: doc.seq };
      }
      if (!isRevision(doc.rev) || !isPlainObject(doc.data)) throw new Error('the pull answer holds a malformed doc');
      return { id: doc.id, deleted: false, rev: doc.rev, data: doc.data };
    }),
  };
}

// The revision of a pushed doc.
export function parsePushAnswer(text: string): Revision {
  const { rev } = parseObject(text, 'the push answer');
  if (!isRevision(rev)) throw new Error('the push answer is malformed');
  return rev;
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
  const revisions = new Map<string, Revision>();
  if (!isPlainObject(value)) return revisions;
  for (const [docId, rev] of Object.entries(value)) if (isRevision(rev)) revisions.set(docId, rev);
  return revisions;
}

export function storedQueue(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((entry): entry is string => typeof entry === 'string'))];
}
