// The account and vault sync client.
//
// It signs in to the account service and keeps the vault's records in step
// with it: every local save or deletion of a record goes out as one doc
// ("hosts:<id>", see docs.ts); changes of other installations arrive as
// notices on the change socket, are pulled and written into the vault through
// the host's record commands (applyDoc.ts). The store registers three
// listeners (records changed -> reload the vault; status -> setSync; a
// received doc skipped -> a log line), calls
// resumeSession at start, beginLocalChange before every record save or
// deletion and pushDoc/deleteDoc after it, without waiting; the account
// dialog drives the rest.
//
// State: the bearer token lives only in protected storage (read once, at the
// first operation; a token left in plain local storage is moved there); the
// e-mail and the bookkeeping (bookkeeping.ts) in local storage; the socket
// and the flags in memory. The status report is {online, email}: online while
// the socket is open, the e-mail while a token is held.
//
// Rules beyond the service's protocol, each against a lost or leaked change:
// - One pull at a time (pullRunner.ts); a pull skips records with a local
//   change not yet sent, or still being saved or deleted by the store, so
//   that change wins, and never deletes such a record as a duplicate
//   (applyDoc.ts).
// - One odd doc never stops a pull: a doc that cannot be read or applied,
//   or whose data the host refuses as no valid record, is skipped (its
//   revision recorded where it gives one), reported once per doc and
//   revision, and the rest of the pull goes on. An answer without a list of
//   docs and a change number fails the pull, and so does any other refusal
//   of a save or a deletion (the vault cannot be written, its key cannot be
//   had): that doc and the ones after it are pulled again by the next pull.
// - The cursor rises only to a pull's answer once every doc in it was
//   applied or skipped; a change notice pulls since the cursor without
//   raising it, so no notice jumps over the docs of a pull that failed.
// - The cursor and the revisions belong to the account they were recorded
//   for (bookkeeping.ts): a session of another account or service address
//   starts them over, and a pull answered for the account before is dropped.
// - Only pull answers raise the cursor, never the answer to our own push or
//   deletion (another installation's change numbered below it would never
//   be pulled).
// - Saves while signed out, and saves or deletions while a received doc is
//   being applied, are queued; the latter are flushed when the pull ends.
// - A first pull that fails undoes its sign-in (signs out) or adoption
//   (forgets the token, leaves the account-session file), so nothing is sent
//   to an account the dialog reported as failed.
// - A 401 signs out only the session whose token got it.
// - Nothing goes to a base address that is neither https nor loopback.
// - No failure text carries the token, a password or the socket address.
import { readText, removeText, writeText, type KeyValueStorage } from '../util/storage';
import { yieldToPage } from '../util/yieldToPage';
import type { SyncStatus } from '../store/types';
import { APP_ID, docPath, docsPath, requestUrl, socketUrl } from './address';
import { RemoteDocs, type CommandCall } from './applyDoc';
import { DELETION, SYNC_KEYS, SyncBookkeeping } from './bookkeeping';
import { createChangeSocket, type OpenSocket, type Timers } from './changeSocket';
import { RECORD_COLLECTIONS, isRecordCollection, splitDocId, type RecordCollection } from './docs';
import { createPullRunner } from './pullRunner';
import {
  parseLoginAnswer,
  parseNotice,
  parsePullAnswer,
  parsePushAnswer,
  parseSharedSession,
  readPulledDoc,
  type PulledDoc,
  type Session,
  type SkippedDoc,
  type SkipReason,
  type SyncAccount,
} from './wire';

export type StatusListener = (status: SyncStatus) => void;
export type ChangeListener = () => void;
export type SkipListener = (skipped: SkippedDoc) => void;
export type { Session, SkippedDoc, SkipReason } from './wire';

export interface SyncClient {
  setStatusListener(listener: StatusListener): void;
  setChangeListener(listener: ChangeListener): void;
  setSkipListener(listener: SkipListener): void;
  resumeSession(): Promise<void>;
  // The store's save or deletion of a doc's record begins: a pull leaves
  // that record alone from now on. The answer ends it; the store calls it
  // right after calling pushDoc/deleteDoc (which go on counting it), or
  // when the command failed.
  beginLocalChange(docId: string): () => void;
  // Never fail: what cannot be sent waits in the queue.
  pushDoc(docId: string, record: unknown): Promise<void>;
  deleteDoc(docId: string): Promise<void>;
  pushAll(): Promise<void>;
  syncLogin(email: string, password: string): Promise<void>;
  // Never fails.
  syncLogout(): Promise<void>;
  readSharedSession(): Promise<Session | null>;
  adoptSession(token: string, email: string): Promise<void>;
}

// The page's protected storage (bridge/protectedStorage.ts) or a stand-in.
export interface SecretStore {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<unknown>;
  remove(key: string): Promise<unknown>;
}

export type Fetch = (url: string, init: RequestInit) => Promise<Response>;

export interface SyncClientDeps {
  fetch: Fetch;
  openSocket: OpenSocket;
  storage: KeyValueStorage;
  secrets: SecretStore;
  timers: Timers;
  call: CommandCall; // a host command by name
  platform: string; // as the web view reports it
  defaultBase: string; // the service, unless `vlmid.base` names another
}

// The token's key in protected storage.
export const TOKEN_KEY = 'vlmid.token';
export const SESSION_EXPIRED = 'sesión expirada';
const NOT_SIGNED_IN = 'not signed in';
const ACCOUNT_CHANGED = 'the session changed account';
const CHECKS_EVERY_CLOSES = 5;
const SLICE_MS = 10;

const ignore = () => {};
const isSuccess = (response: Response) => response.status >= 200 && response.status <= 299;

export function createSyncClient(deps: SyncClientDeps): SyncClient {
  const { storage, secrets, call } = deps;
  const book = new SyncBookkeeping(storage);
  let email = readText(storage, SYNC_KEYS.email) ?? '';
  let token: string | null = null;
  let loading: Promise<void> | null = null;
  let applying = false;
  let applyingDocs: RemoteDocs | null = null;
  let pushingAll = 0;
  let flushAfterPull = false;
  let flushing: Promise<void> | null = null;
  let flushAgain = false;
  let loggingOut: { token: string | null; done: Promise<void> } | null = null;
  // Doc id -> local changes under way: the store's record commands not yet
  // handed to pushDoc/deleteDoc, and those operations until sent or queued.
  const changing = new Map<string, number>();
  let onStatus: StatusListener = () => {};
  let onChange: ChangeListener = () => {};
  let onSkip: SkipListener = () => {};
  const skipsReported = new Set<string>(); // [id, rev, reason] as JSON

  // ---- token ----

  async function loadToken() {
    const plain = readText(storage, SYNC_KEYS.token);
    if (plain) {
      token = plain;
      // Kept in plain form, and used, while protected storage refuses it.
      await secrets.set(TOKEN_KEY, plain).then(() => removeText(storage, SYNC_KEYS.token), ignore);
      return;
    }
    token = (await secrets.get(TOKEN_KEY).catch(() => null)) || null;
  }
  const ready = () => (loading ??= loadToken());

  // Rejects with the store's own error.
  async function keepToken(value: string) {
    await secrets.set(TOKEN_KEY, value);
    removeText(storage, SYNC_KEYS.token);
  }

  async function forgetToken() {
    token = null;
    removeText(storage, SYNC_KEYS.token);
    await secrets.remove(TOKEN_KEY).catch(ignore);
  }

  function keepEmail(value: string) {
    email = value;
    writeText(storage, SYNC_KEYS.email, value);
  }

  function reportStatus(online: boolean) {
    onStatus({ online, email: token ? email : '' });
  }

  // ---- requests ----

  function base(): string {
    return readText(storage, SYNC_KEYS.base) || deps.defaultBase;
  }

  async function send(path: string, method: string, body: string | undefined, auth: string | null, json = true) {
    const headers: Record<string, string> = {};
    if (json) headers['content-type'] = 'application/json';
    if (auth !== null) headers.authorization = `Bearer ${auth}`;
    return deps.fetch(requestUrl(base(), path), { method, headers, body, cache: 'no-store' });
  }

  // With the held token; a 401 signs that session out and fails.
  async function authRequest(path: string, method: string, body?: string): Promise<Response> {
    const held = token;
    if (!held) throw new Error(NOT_SIGNED_IN);
    const response = await send(path, method, body, held);
    if (response.status === 401) {
      signOutIfHeld(held).catch(ignore);
      throw new Error(SESSION_EXPIRED);
    }
    return response;
  }

  async function signOutIfHeld(held: string) {
    if (token === held) await client.syncLogout();
  }

  async function checkSession() {
    const held = token;
    if (!held) return;
    const response = await send('/auth/me', 'GET', undefined, held, false);
    if (response.status === 401) await signOutIfHeld(held);
  }

  // ---- receiving ----

  const hasLocalChange = (docId: string) => book.isQueued(docId) || changing.has(docId);

  function reportSkipped(skipped: SkippedDoc) {
    const key = JSON.stringify([skipped.id, skipped.rev ?? null, skipped.reason]);
    if (skipsReported.has(key)) return;
    skipsReported.add(key);
    onSkip(skipped);
  }

  // How one doc of a pull ended, in pull order: its revision noted (written
  // before the cursor rises), a skip reported. Nothing of a pull answered
  // for the account before a switch is kept.
  function settle(doc: PulledDoc | SkippedDoc, skipped: SkipReason | undefined, account: SyncAccount | null) {
    if (book.account !== account) return;
    if (doc.id !== null) book.noteRevision(doc.id, doc.rev);
    const reason = 'reason' in doc ? doc.reason : skipped;
    if (reason) skipsToReport.push({ id: doc.id, rev: doc.rev, reason });
  }

  // Skips are reported in runs between slices of pull work, so the page
  // redraws its log once per run, not once per doc, and never for long.
  let skipsToReport: SkippedDoc[] = [];
  let skipsReportedOfThese = 0;
  function reportSkips(until: number) {
    while (skipsReportedOfThese < skipsToReport.length && Date.now() < until) {
      reportSkipped(skipsToReport[skipsReportedOfThese++]);
    }
    if (skipsReportedOfThese === skipsToReport.length) {
      skipsToReport = [];
      skipsReportedOfThese = 0;
    }
  }

  // Applies a pull's docs in their order, many commands in flight at once
  // (applyDoc.ts); gives the page a turn every SLICE_MS of work, so a pull
  // of thousands of docs that need no command never freezes it.
  async function applyDocs(received: unknown[], account: SyncAccount | null) {
    const docs = new RemoteDocs(call, hasLocalChange, (doc, skipped) => settle(doc, skipped, account));
    applyingDocs = docs;
    applying = true;
    let stopped: { reason: unknown } | null = null;
    try {
      let slice = Date.now();
      for (const one of received) {
        if (book.account !== account) throw new Error(ACCOUNT_CHANGED);
        if (Date.now() - slice >= SLICE_MS) {
          await yieldToPage();
          slice = Date.now();
          reportSkips(slice + SLICE_MS / 2);
        }
        await docs.add(readPulledDoc(one));
      }
    } catch (reason) {
      stopped = { reason };
    }
    try {
      await docs.done();
    } finally {
      applying = false;
      applyingDocs = null;
      book.writeNotedRevisions();
      for (;;) {
        reportSkips(Date.now() + SLICE_MS);
        if (skipsToReport.length === 0) break;
        await yieldToPage();
      }
    }
    if (stopped) throw stopped.reason;
  }

  async function pull(since: number) {
    const account = book.account;
    try {
      const response = await authRequest(docsPath(since), 'GET');
      if (!isSuccess(response)) throw new Error(`pull ${response.status}`);
      const answer = parsePullAnswer(await response.text());
      await applyDocs(answer.docs, account);
      if (book.account !== account) throw new Error(ACCOUNT_CHANGED);
      book.raiseCursor(answer.seq);
      if (answer.docs.length > 0) onChange();
    } finally {
      if (flushAfterPull) {
        flushAfterPull = false;
        flushPending().catch(ignore);
      }
    }
  }
  const pulls = createPullRunner(pull);

  // The pull of a sign-in or adoption; its failure runs `undo` while the
  // session's token is still the one held.
  async function firstPull(held: string, undo: () => Promise<void>) {
    try {
      await pulls.request(0);
    } catch (reason) {
      if (token === held) await undo();
      throw reason;
    }
  }

  const socket = createChangeSocket({
    open: deps.openSocket,
    timers: deps.timers,
    address: () => {
      if (!token) return null;
      try {
        return socketUrl(base(), token);
      } catch {
        return null;
      }
    },
    onOpen(opened) {
      try {
        opened.send(JSON.stringify({ t: 'sub', app: APP_ID }));
      } catch {
        // A socket closing already: its close follows.
      }
      reportStatus(true);
      pulls.request(book.cursor).catch(ignore);
      flushPending().catch(ignore);
    },
    onMessage(data) {
      // The notice's own number is not taken: the cursor passes only docs
      // applied or skipped, and a pull that failed left some below it.
      if (!parseNotice(data, APP_ID)) return;
      pulls.request(book.cursor).catch(ignore);
    },
    onClose(closes) {
      reportStatus(false);
      if (closes % CHECKS_EVERY_CLOSES === 0) checkSession().catch(ignore);
    },
  });

  // ---- sending ----

  function baseRevBody(docId: string, fields: Record<string, unknown>): string {
    const baseRev = book.revision(docId);
    return JSON.stringify(baseRev === undefined ? fields : { ...fields, baseRev });
  }

  // Counts a local change of the doc as under way; the answer, called once,
  // ends it.
  function startChange(docId: string): () => void {
    changing.set(docId, (changing.get(docId) ?? 0) + 1);
    return () => {
      const left = changing.get(docId)! - 1;
      if (left > 0) changing.set(docId, left);
      else changing.delete(docId);
    };
  }

  // Under way from the call on (the store ends its own mark right after
  // calling), until the change is sent or queued.
  async function whileChanging(docId: string, body: () => Promise<void>) {
    const end = startChange(docId);
    try {
      await body();
    } finally {
      end();
    }
  }

  // Queued while a received doc is applied; flushed when its pull ends.
  function queueDuringApply(entry: string) {
    book.enqueue(entry);
    flushAfterPull = true;
  }

  async function flushOnce() {
    for (const entry of [...book.pending]) {
      if (!token) return;
      // Settled meanwhile: the other entry of its doc went out.
      if (!book.pending.includes(entry)) continue;
      if (entry.startsWith(DELETION)) {
        await client.deleteDoc(entry.slice(DELETION.length));
        continue;
      }
      const vault = (await call('get_vault').catch(() => null)) as Record<string, unknown> | null;
      if (!vault) return;
      const split = splitDocId(entry);
      const list = split && isRecordCollection(split.collection) ? vault[split.collection] : undefined;
      const record = Array.isArray(list) ? list.find((item) => item?.id === split!.recordId) : undefined;
      await (record ? client.pushDoc(entry, record) : client.deleteDoc(entry));
    }
  }

  // One flush at a time; asked for meanwhile, it runs once more.
  function flushPending(): Promise<void> {
    if (flushing) {
      flushAgain = true;
      return flushing;
    }
    flushing = (async () => {
      do {
        flushAgain = false;
        await flushOnce();
      } while (flushAgain);
    })().finally(() => {
      flushing = null;
    });
    return flushing;
  }

  async function logout() {
    socket.disconnect();
    const held = token;
    if (held) await send('/auth/logout', 'POST', '{}', held).catch(ignore);
    // A session signed in meanwhile stays.
    if (token !== null && token !== held) return;
    await forgetToken();
    call('vlm_shared_clear').catch(ignore);
    reportStatus(false);
  }

  const client: SyncClient = {
    setStatusListener(listener) {
      onStatus = listener;
    },

    setChangeListener(listener) {
      onChange = listener;
    },

    setSkipListener(listener) {
      onSkip = listener;
    },

    async resumeSession() {
      await ready();
      if (!token) return;
      book.claimFor({ base: base(), email });
      call('vlm_shared_write', { token, email }).catch(ignore);
      socket.connect();
      checkSession().catch(ignore);
    },

    beginLocalChange(docId) {
      const end = startChange(docId);
      return () => {
        // Answered by the host: a view of the vault that a pull read before
        // is stale.
        applyingDocs?.vaultChanged();
        end();
      };
    },

    pushDoc(docId, record) {
      return whileChanging(docId, async () => {
        await ready();
        if (!token) return book.enqueue(docId);
        if (applying) return queueDuringApply(docId);
        const put = () => authRequest(docPath(docId), 'PUT', baseRevBody(docId, { data: record }));
        try {
          let response = await put();
          if (response.status === 409) {
            await pulls.request(0);
            response = await put();
          }
          if (!isSuccess(response)) throw new Error(`push ${response.status}`);
          const rev = parsePushAnswer(await response.text());
          if (pushingAll > 0) book.noteRevision(docId, rev);
          else book.setRevision(docId, rev);
          book.settle(docId);
        } catch {
          book.enqueue(docId);
        }
      });
    },

    deleteDoc(docId) {
      return whileChanging(docId, async () => {
        await ready();
        if (!token) return;
        if (applying) return queueDuringApply(DELETION + docId);
        try {
          const response = await authRequest(docPath(docId), 'DELETE', baseRevBody(docId, {}));
          if (!isSuccess(response) && response.status !== 404) throw new Error(`delete ${response.status}`);
          book.forgetRevision(docId);
          book.settle(docId);
        } catch {
          book.enqueue(DELETION + docId);
        }
      });
    },

    async pushAll() {
      await ready();
      const vault = (await call('get_vault').catch(() => null)) as Record<string, unknown> | null;
      if (!vault) return;
      // The revisions answered are stored once at the end, not whole after
      // each push (thousands of records).
      pushingAll += 1;
      try {
        for (const collection of Object.keys(RECORD_COLLECTIONS) as RecordCollection[]) {
          const records = vault[collection];
          if (!Array.isArray(records)) continue;
          for (const record of records) await client.pushDoc(`${collection}:${record?.id}`, record);
        }
      } finally {
        pushingAll -= 1;
        book.writeNotedRevisions();
      }
    },

    async syncLogin(typedEmail, password) {
      await ready();
      const label = `brenvik-${deps.platform.toLowerCase()}`;
      const response = await send('/auth/login', 'POST', JSON.stringify({ email: typedEmail, pass: password, label }), null);
      if (!isSuccess(response)) throw new Error(`login ${response.status}: ${await response.text()}`);
      const answer = parseLoginAnswer(await response.text());
      try {
        await keepToken(answer.token);
      } catch (reason) {
        // A token that cannot be kept is given back to the service.
        send('/auth/logout', 'POST', '{}', answer.token).catch(ignore);
        throw reason;
      }
      token = answer.token;
      keepEmail(answer.email);
      book.claimFor({ base: base(), email: answer.email });
      call('vlm_shared_write', { token: answer.token, email: answer.email }).catch(ignore);
      await firstPull(answer.token, () => client.syncLogout());
      await client.pushAll();
      socket.connect();
    },

    // A sign-out of the same session already under way is joined.
    async syncLogout() {
      await ready();
      if (loggingOut?.token !== token) {
        const current = { token, done: logout() };
        loggingOut = current;
        const clear = () => {
          if (loggingOut === current) loggingOut = null;
        };
        current.done.then(clear, clear);
      }
      return loggingOut!.done;
    },

    async readSharedSession() {
      try {
        return parseSharedSession(await call('vlm_shared_read'));
      } catch {
        return null;
      }
    },

    async adoptSession(adopted, adoptedEmail) {
      await ready();
      await keepToken(adopted);
      token = adopted;
      keepEmail(adoptedEmail);
      book.claimFor({ base: base(), email: adoptedEmail });
      await firstPull(adopted, async () => {
        await forgetToken();
        reportStatus(false);
      });
      await client.pushAll();
      socket.connect();
    },
  };
  return client;
}
