// The page's one application store, made when the page's script starts and
// before anything is mounted: initial values from local storage, the sync
// client's two listeners registered, then its resumeSession started.
import { CommandApi } from '../bridge';
import { syncClient } from '../sync/pageSyncClient';
import type { SyncClient } from '../sync/syncClient';
import { ignoreFailure } from '../util/failureText';
import { newId } from '../util/ids';
import { pageStorage } from '../util/storage';
import { createMainStore, type MainStore } from './mainStore';

export function timeOfDay(): string {
  return new Date().toLocaleTimeString();
}

// What the store uses of the sync client.
export type StoreSync = Pick<SyncClient, 'setStatusListener' | 'setChangeListener' | 'resumeSession' | 'pushDoc' | 'deleteDoc'>;

export function startPageStore(sync: StoreSync = syncClient): MainStore {
  const store = createMainStore({ api: CommandApi, sync, storage: pageStorage(), newId, timeOfDay });
  sync.setChangeListener(() => void store.getState().reloadVault());
  sync.setStatusListener((status) => store.getState().setSync(status));
  sync.resumeSession().catch(ignoreFailure);
  return store;
}
