// The account and vault sync client, as the application store sees it.
//
// The store registers two listeners when the page's script loads (records
// changed by the service -> reload the vault; status reports -> setSync),
// calls resumeSession, and after every successful record save or deletion
// hands the change over with pushDoc or deleteDoc, without waiting. Doc ids
// are the collection's name, a colon and the record's id ("hosts:<id>").
//
// This client holds no account token yet, and a client without a token is
// signed out: pushDoc and deleteDoc send and queue nothing, resumeSession
// resumes nothing and no status is reported, so the store keeps showing the
// signed-out status. Sign-in, the service requests and the change socket
// come with the account dialog.
import type { SyncStatus } from '../store/types';

export type StatusListener = (status: SyncStatus) => void;
export type ChangeListener = () => void;

// What the store uses of the sync client. pushDoc and deleteDoc never fail.
export interface SyncClient {
  setStatusListener(listener: StatusListener): void;
  setChangeListener(listener: ChangeListener): void;
  resumeSession(): Promise<void>;
  pushDoc(docId: string, record: unknown): Promise<void>;
  deleteDoc(docId: string): Promise<void>;
}

// Signed out, and for now always so: there is no token to resume, push or
// delete with, so every operation ends at once and no status is reported.
// The listeners are accepted and not called.
export function createSyncClient(): SyncClient {
  return {
    setStatusListener: () => {},
    setChangeListener: () => {},
    resumeSession: async () => {},
    pushDoc: async () => {},
    deleteDoc: async () => {},
  };
}

// The page's one sync client.
export const syncClient = createSyncClient();
