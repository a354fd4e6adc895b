import { describe, expect, it } from 'vitest';
import type { ImportResult } from '../bridge';
import { createMainStore } from '../store/mainStore';
import { StandInCommands, quietSync } from '../testing/standInCommands';
import { MemoryStorage } from '../util/storage';
import { runImport } from './importBrenvik';

function result(skipped: string[]): ImportResult {
  return { hostsAdded: 3, hostsUpdated: 1, identitiesAdded: 2, groupsAdded: 0, forwardsAdded: 4, knownHostsAdded: 5, skipped };
}

async function importWith(answer: unknown, outcome: ImportResult | string, lang = 'en') {
  const commands = new StandInCommands();
  const storage = new MemoryStorage();
  storage.setItem('ui.lang', lang);
  const store = createMainStore({
    api: commands.api,
    sync: quietSync,
    storage,
    newId: () => 'id',
    timeOfDay: () => 't',
  });
  const calls: string[] = [];
  await runImport({
    store,
    openFile: async (options) => {
      calls.push(`open ${JSON.stringify(options)}`);
      if (answer instanceof Error) throw answer;
      return answer;
    },
    importBrenvik: async (path) => {
      calls.push(`import ${path}`);
      if (typeof outcome === 'string') throw outcome;
      return outcome;
    },
  });
  calls.push(...commands.names());
  return { calls, log: store.getState().log.map((e) => `${e.level}: ${e.text}`) };
}

const skipped = (n: number) => Array.from({ length: n }, (_, i) => `host h${i + 1}: no address`);
const DONE = 'info: Imported 3 new hosts, 1 updated, 2 identities, 0 groups, 4 forwards, 5 known_hosts.';
const OPEN = 'open {"filters":[{"name":"export.json","extensions":["json"]}]}';

describe('the import', () => {
  it.each([
    ['nothing skipped', 0, [DONE]],
    ['five skipped', 5, [DONE, ...skipped(5).map((s) => `error: ${s}`)]],
    ['seven skipped', 7, [DONE, ...skipped(5).map((s) => `error: ${s}`), 'error: 7 entries skipped']],
  ])('%s', async (_name, count, log) => {
    const outcome = await importWith('/home/me/export.json', result(skipped(count)));
    expect(outcome.calls).toEqual([OPEN, 'import /home/me/export.json', 'getVault']);
    expect(outcome.log).toEqual(log);
  });

  it('logs in the interface language', async () => {
    const outcome = await importWith('/x.json', result(skipped(6)), 'es');
    expect(outcome.log[0]).toBe(
      'info: Importados 3 hosts nuevos, 1 actualizados, 2 identidades, 0 grupos, 4 redirecciones, 5 known_hosts.',
    );
    expect(outcome.log.at(-1)).toBe('error: 6 entradas omitidas');
  });

  it.each([
    ['a cancelled dialog', null],
    ['a list of paths', ['/a.json', '/b.json']],
    ['a failing dialog', new Error('no dialog')],
  ])('%s calls nothing and logs nothing', async (_name, answer) => {
    const outcome = await importWith(answer, result([]));
    expect(outcome).toEqual({ calls: [OPEN], log: [] });
  });

  it('a failing import logs its error and does not read the vault', async () => {
    const outcome = await importWith('/x.json', 'parse export.json: expected value at line 1 column 1');
    expect(outcome.calls).toEqual([OPEN, 'import /x.json']);
    expect(outcome.log).toEqual(['error: Import error: parse export.json: expected value at line 1 column 1']);
  });
});
