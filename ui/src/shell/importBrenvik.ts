// The import of the other product's export file, from the main menu: pick the
// file, import it, read the vault again and log what came in.
import type { ImportResult, OpenOptions } from '../bridge';
import { translate } from '../i18n/translate';
import type { MainStore } from '../store/mainStore';
import { failureText } from '../util/failureText';

export const SKIPPED_SHOWN = 5;

export interface ImportDeps {
  openFile: (options: OpenOptions) => Promise<unknown>;
  importBrenvik: (path: string) => Promise<ImportResult>;
  store: MainStore;
}

// Never rejects. A cancelled (or failing) file dialog, or an answer other than
// one path, ends it silently.
export async function runImport({ openFile, importBrenvik, store }: ImportDeps): Promise<void> {
  let path: unknown;
  try {
    path = await openFile({ filters: [{ name: 'export.json', extensions: ['json'] }] });
  } catch {
    return;
  }
  if (typeof path !== 'string') return;

  let result: ImportResult;
  try {
    result = await importBrenvik(path);
  } catch (reason) {
    const state = store.getState();
    state.pushLog(translate(state.lang, 'import_error', { e: failureText(reason) }), 'error');
    return;
  }
  await store.getState().reloadVault();

  const state = store.getState();
  state.pushLog(
    translate(state.lang, 'import_done', {
      h: result.hostsAdded,
      u: result.hostsUpdated,
      i: result.identitiesAdded,
      g: result.groupsAdded,
      f: result.forwardsAdded,
      k: result.knownHostsAdded,
    }),
  );
  const skipped = result.skipped ?? [];
  for (const text of skipped.slice(0, SKIPPED_SHOWN)) state.pushLog(text, 'error');
  if (skipped.length > SKIPPED_SHOWN) {
    state.pushLog(translate(state.lang, 'import_skipped', { n: skipped.length }), 'error');
  }
}
