import { afterEach, describe, expect, it } from 'vitest';
import { setHostChannel, type Host } from '../bridge';
import { TestChannel } from '../bridge/testChannel';
import type { ChangeListener, SkipListener, StatusListener } from '../sync/syncClient';
import { quietSync, settle } from '../testing/standInCommands';
import { startPageStore, type StoreSync } from './pageStore';

afterEach(() => setHostChannel(null));

describe('the page store at start', () => {
  it('registers the sync listeners before resuming the session, and they reach the store', async () => {
    const channel = new TestChannel().install();
    const vault = { hosts: [{ id: 'h1' }], groups: [], identities: [], snippets: [], forwards: [] };
    channel.answer = (r) => JSON.stringify({ ok: true, value: r.cmd === 'get_vault' ? vault : null });
    const steps: string[] = [];
    let onChange: ChangeListener = () => {};
    let onStatus: StatusListener = () => {};
    let onSkip: SkipListener = () => {};
    const sync: StoreSync = {
      setChangeListener: (listener) => void (steps.push('change listener'), (onChange = listener)),
      setStatusListener: (listener) => void (steps.push('status listener'), (onStatus = listener)),
      setSkipListener: (listener) => void (steps.push('skip listener'), (onSkip = listener)),
      resumeSession: async () => void steps.push('resume'),
      ...quietSync,
    };
    const store = startPageStore(sync);
    expect(steps).toEqual(['change listener', 'status listener', 'skip listener', 'resume']);

    onStatus({ online: true, email: 'me@example.org' });
    expect(store.getState()).toMatchObject({ syncOnline: true, syncEmail: 'me@example.org' });
    onChange();
    await settle();
    expect(channel.sent.map((r) => r.cmd)).toEqual(['get_vault']);
    expect(store.getState().vault).toEqual(vault);

    // A skipped doc: one error line naming it, in the store's language.
    onSkip({ id: 'hosts:h9', rev: { n: 1 }, reason: 'data' });
    store.getState().setLang('en');
    onSkip({ id: null, rev: undefined, reason: 'no_id' });
    expect(store.getState().log.map(({ text, level }) => [level, text])).toEqual([
      ['error', 'vlm-id: se omitió el doc hosts:h9: sus datos no son un objeto.'],
      ['error', 'vlm-id: skipped a received doc without a text id.'],
    ]);
  });

  it('signed out, the sync client only reads its token: a record save sends the save and the vault read', async () => {
    const channel = new TestChannel().install();
    const store = startPageStore();
    await store.getState().saveHost({ id: 'h1' } as Host);
    await store.getState().deleteHost('h1');
    await settle();
    expect(channel.sent.map((r) => r.cmd ?? r.op)).toEqual(['storage.get', 'save_host', 'get_vault', 'delete_host', 'get_vault']);
  });
});
