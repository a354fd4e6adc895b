// The page's one application store, made when the page's script starts and
// before anything is mounted: initial values from local storage, the sync
// client's three listeners registered, then its resumeSession started.
import { CommandApi } from '../bridge';
import type { TextKey } from '../i18n/strings';
import { translate } from '../i18n/translate';
import { syncClient } from '../sync/pageSyncClient';
import type { SkippedDoc, SyncClient } from '../sync/syncClient';
import { ignoreFailure } from '../util/failureText';
import { newId } from '../util/ids';
import { pageStorage } from '../util/storage';
import { createMainStore, type MainStore } from './mainStore';

export function timeOfDay(): string {
  return new Date().toLocaleTimeString();
}

// What the store uses of the sync client.
export type StoreSync = Pick<
  SyncClient,
  'setStatusListener' | 'setChangeListener' | 'setSkipListener' | 'resumeSession' | 'beginLocalChange' | 'pushDoc' | 'deleteDoc'
>;

// A received doc the sync client skipped: a line naming it and why, in the
// store's language; never its data.
function logSkipped(store: MainStore, { id, reason }: SkippedDoc) {
  const state = store.getState();
  const key: TextKey = `sync_skipped_${reason}`;
  state.pushLog(translate(state.lang, key, { d: id ?? '' }), 'error');
}

export function startPageStore(sync: StoreSync = syncClient): MainStore {
  const store = createMainStore({ api: CommandApi, sync, storage: pageStorage(), newId, timeOfDay });
  sync.setChangeListener(() => void store.getState().reloadVault());
  sync.setStatusListener((status) => store.getState().setSync(status));
  sync.setSkipListener((skipped) => logSkipped(store, skipped));
  sync.resumeSession().catch(ignoreFailure);
  return store;
}
