import { afterEach, describe, expect, it } from 'vitest';
import { confirm, setHostChannel, type Host } from '../bridge';
import { TestChannel } from '../bridge/testChannel';
import { deleteHostAfterConfirm, saveDuplicate, saveNewGroup } from './hostActions';

const host = { id: 'h1', label: '', hostname: 'db.lan' } as Host;

function recorder() {
  const done: string[] = [];
  return {
    done,
    deleteHost: async (id: string) => void done.push(`delete ${id}`),
    pushLog: (text: string, level?: string) => void done.push(`${level}: ${text}`),
  };
}

afterEach(() => setHostChannel(null));

describe('the deletion question', () => {
  it.each([
    ['OK', true, ['delete h1']],
    ['Cancel', false, []],
    ['an answer that is not true', 'yes' as unknown as boolean, []],
  ])('%s', async (_name, answer, expected) => {
    const r = recorder();
    await deleteHostAfterConfirm(host, 'Delete host "db.lan"?', { ...r, confirm: async () => answer });
    expect(r.done).toEqual(expected);
  });

  it('waits for the native answer: Cancel through the host keeps the host', async () => {
    const channel = new TestChannel().install();
    channel.answer = () => JSON.stringify({ ok: true, value: false });
    const r = recorder();
    await deleteHostAfterConfirm(host, 'Delete host "db.lan"?', { ...r, confirm });
    expect(channel.sent).toEqual([{ op: 'dialog.message', args: { message: 'Delete host "db.lan"?', buttons: 'ok_cancel' } }]);
    expect(r.done).toEqual([]);
  });

  it('a question that cannot be shown keeps the host; a failed deletion is logged', async () => {
    const r = recorder();
    await deleteHostAfterConfirm(host, 'm', { ...r, confirm: () => Promise.reject('no dialog') });
    expect(r.done).toEqual([]);
    await deleteHostAfterConfirm(host, 'm', {
      ...r,
      confirm: async () => true,
      deleteHost: () => Promise.reject('write vault.json: Permission denied'),
    });
    expect(r.done).toEqual(['error: write vault.json: Permission denied']);
  });
});

describe('new group and duplicate', () => {
  it.each([
    [null, []],
    ['', []],
    ['   ', []],
    ['  Lab servers ', ['save {"id":"g-new","label":"Lab servers","parent":null}']],
  ])('prompt answer %j', async (answer, expected) => {
    const done: string[] = [];
    await saveNewGroup(answer, 'g-new', {
      saveGroup: async (group) => void done.push(`save ${JSON.stringify(group)}`),
      pushLog: () => done.push('log'),
    });
    expect(done).toEqual(expected);
  });

  it('logs a failed save', async () => {
    const done: string[] = [];
    const pushLog = (text: string, level?: string) => void done.push(`${level}: ${text}`);
    await saveNewGroup('x', 'g', { saveGroup: () => Promise.reject('disk full'), pushLog });
    await saveDuplicate(host, 'n', { saveHost: () => Promise.reject('disk full'), pushLog });
    expect(done).toEqual(['error: disk full', 'error: disk full']);
  });
});
