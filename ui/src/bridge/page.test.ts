import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, listen, resetEventsForTests } from './events';
import { installDialogReplacements, open, save, type DialogGlobals } from './dialogs';
import { dragActionFor } from './window';
import { setHostChannel } from './transport';
import { TestChannel } from './testChannel';

afterEach(() => {
  setHostChannel(null);
  resetEventsForTests();
});

describe('listen', () => {
  it('delivers events of its name in order until unsubscribed', async () => {
    const channel = new TestChannel().install();
    const seen: unknown[] = [];
    const unlisten = await listen('app:log', (e) => seen.push(e.payload));
    channel.push([
      ['app:log', { text: 'one', level: 'info' }],
      ['ssh:closed', { id: 'x' }],
      ['app:log', { text: 'two', level: 'error' }],
    ]);
    expect(seen).toEqual([
      { text: 'one', level: 'info' },
      { text: 'two', level: 'error' },
    ]);
    unlisten();
    unlisten();
    channel.push([['app:log', { text: 'three', level: 'info' }]]);
    expect(seen).toHaveLength(2);
    await Promise.resolve();
    expect(channel.sent.map((r) => [r.op, r.args])).toEqual([
      ['event.listen', { event: 'app:log' }],
      ['event.unlisten', { event: 'app:log' }],
    ]);
  });

  it('a throwing handler does not stop the others', async () => {
    const channel = new TestChannel().install();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await listen('app:log', () => {
      throw new Error('boom');
    });
    await listen('app:log', (e) => seen.push((e.payload as { text: string }).text));
    channel.push([['app:log', { text: 'ok', level: 'info' }]]);
    expect(seen).toEqual(['ok']);
    spy.mockRestore();
  });

  it('a refused subscription rejects with the text and delivers nothing', async () => {
    const channel = new TestChannel().install();
    channel.answer = () => JSON.stringify({ ok: false, error: 'refused' });
    const seen: unknown[] = [];
    await expect(listen('app:log', (e) => seen.push(e))).rejects.toBe('refused');
    channel.push([['app:log', {}]]);
    expect(seen).toEqual([]);
  });

  it('emit sends the event through the host', async () => {
    const channel = new TestChannel().install();
    await emit('app:log', { text: 'hi', level: 'info' });
    expect(channel.sent).toEqual([{ op: 'event.emit', args: { event: 'app:log', payload: { text: 'hi', level: 'info' } } }]);
  });
});

describe('dialogs', () => {
  it('confirm answers with a promise; alert returns at once', async () => {
    const channel = new TestChannel().install();
    channel.answer = (r) => JSON.stringify({ ok: true, value: r.args.buttons === 'ok_cancel' ? false : true });
    const globals: DialogGlobals = { alert: () => {}, confirm: () => true };
    installDialogReplacements(globals);
    const answer = globals.confirm('Delete?');
    expect(answer).toBeInstanceOf(Promise);
    await expect(answer).resolves.toBe(false);
    expect(globals.alert('Done')).toBeUndefined();
    expect(channel.sent).toEqual([
      { op: 'dialog.message', args: { message: 'Delete?', buttons: 'ok_cancel' } },
      { op: 'dialog.message', args: { message: 'Done', buttons: 'ok' } },
    ]);
  });

  it('open and save pass their options and answer a path or null', async () => {
    const channel = new TestChannel().install();
    channel.answer = (r) => JSON.stringify({ ok: true, value: r.op === 'dialog.open' ? '/tmp/export.json' : null });
    const filters = [{ name: 'JSON', extensions: ['json'] }];
    await expect(open({ filters })).resolves.toBe('/tmp/export.json');
    await expect(save({ defaultPath: 'notes.txt' })).resolves.toBeNull();
    expect(channel.sent).toEqual([
      { op: 'dialog.open', args: { filters } },
      { op: 'dialog.save', args: { defaultPath: 'notes.txt' } },
    ]);
  });
});

describe('drag region', () => {
  it.each([
    [null, 0, 1, null],
    ['', 0, 1, 'drag'],
    ['true', 0, 1, 'drag'],
    ['false', 0, 1, null],
    ['', 0, 2, 'toggle-maximize'],
    ['', 2, 1, null],
    ['', 1, 1, null],
  ])('attribute %j, button %i, click %i -> %s', (attribute, button, clicks, action) => {
    expect(dragActionFor(attribute, button, clicks)).toBe(action);
  });
});
