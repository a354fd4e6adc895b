import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OutputHold, startOutputHold } from './outputHold';
import { resetEventsForTests } from './events';
import { setHostChannel } from './transport';
import { TestChannel } from './testChannel';
import type { DataEvent } from './types';

const chunk = (id: string, data: string): DataEvent => ({ id, data });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setHostChannel(null);
  resetEventsForTests();
});

describe('OutputHold', () => {
  it('hands kept output to the claiming view in order, then live output', () => {
    const hold = new OutputHold();
    hold.onData('ssh:data', chunk('a', 'AQ=='));
    hold.onData('ssh:data', chunk('b', 'Ag=='));
    hold.onData('ssh:data', chunk('a', 'Aw=='));
    const seen: string[] = [];
    const release = hold.claim('ssh:data', 'a', (p) => seen.push(p.data));
    expect(seen).toEqual(['AQ==', 'Aw==']);
    hold.onData('ssh:data', chunk('a', 'BA=='));
    expect(seen).toEqual(['AQ==', 'Aw==', 'BA==']);
    // Claimed output is passed on, never kept.
    expect(hold.heldChunks('ssh:data', 'a')).toBe(0);
    // Other ids and the other data event are untouched.
    expect(hold.heldChunks('ssh:data', 'b')).toBe(1);
    hold.onData('pty:data', chunk('a', 'BQ=='));
    expect(seen).toHaveLength(3);
    expect(hold.heldChunks('pty:data', 'a')).toBe(1);
    release();
    hold.onData('ssh:data', chunk('a', 'Bg=='));
    expect(seen).toHaveLength(3);
    expect(hold.heldChunks('ssh:data', 'a')).toBe(1);
  });

  it('a view claiming again after a release (remount) gets what came in between', () => {
    const hold = new OutputHold();
    const first: string[] = [];
    hold.claim('pty:data', 'p', (e) => first.push(e.data))();
    hold.onData('pty:data', chunk('p', 'AA=='));
    const second: string[] = [];
    hold.claim('pty:data', 'p', (e) => second.push(e.data));
    expect(first).toEqual([]);
    expect(second).toEqual(['AA==']);
  });

  it('keeps at most the newest maxHeldChars per id', () => {
    const hold = new OutputHold({ maxHeldChars: 8 });
    for (const data of ['AAAA', 'BBBB', 'CCCC']) hold.onData('ssh:data', chunk('a', data));
    const seen: string[] = [];
    hold.claim('ssh:data', 'a', (e) => seen.push(e.data));
    expect(seen).toEqual(['BBBB', 'CCCC']);
  });

  it('drops an id never claimed after the time-out', () => {
    const hold = new OutputHold({ unclaimedTtlMs: 1000 });
    hold.onData('ssh:data', chunk('a', 'AA=='));
    vi.advanceTimersByTime(999);
    expect(hold.heldChunks('ssh:data', 'a')).toBe(1);
    vi.advanceTimersByTime(1);
    expect(hold.heldChunks('ssh:data', 'a')).toBe(0);
  });

  it('keeps a closed id only for the grace period', () => {
    const hold = new OutputHold({ closedGraceMs: 100 });
    hold.onData('ssh:data', chunk('a', 'AA=='));
    hold.onData('pty:data', chunk('a', 'AA=='));
    hold.onClosed('ssh:closed', { id: 'a' });
    vi.advanceTimersByTime(99);
    const seen: string[] = [];
    hold.claim('ssh:data', 'a', (e) => seen.push(e.data));
    expect(seen).toEqual(['AA==']);

    hold.onData('ssh:data', chunk('b', 'AA=='));
    hold.onClosed('ssh:closed', { id: 'b' });
    vi.advanceTimersByTime(100);
    expect(hold.heldChunks('ssh:data', 'b')).toBe(0);
    // "ssh:closed" says nothing about the local terminal of the same id.
    expect(hold.heldChunks('pty:data', 'a')).toBe(1);
  });

  it('a failing view does not stop the others', () => {
    const hold = new OutputHold();
    const seen: string[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    hold.claim('ssh:data', 'a', () => {
      throw new Error('boom');
    });
    hold.claim('ssh:data', 'a', (e) => seen.push(e.data));
    hold.onData('ssh:data', chunk('a', 'AA=='));
    expect(seen).toEqual(['AA==']);
    spy.mockRestore();
  });

  it('is fed by the host events once started', async () => {
    const channel = new TestChannel().install();
    const hold = new OutputHold();
    await startOutputHold(hold);
    expect(channel.sent.map((r) => [r.op, r.args.event])).toEqual([
      ['event.listen', 'ssh:data'],
      ['event.listen', 'pty:data'],
      ['event.listen', 'ssh:closed'],
      ['event.listen', 'pty:closed'],
    ]);
    channel.push([
      ['ssh:data', chunk('c', 'AA==')],
      ['pty:data', chunk('c', 'AQ==')],
      ['app:log', { text: 'x', level: 'info' }],
    ]);
    const seen: string[] = [];
    hold.claim('ssh:data', 'c', (e) => seen.push(e.data));
    channel.push([['ssh:data', chunk('c', 'Ag==')]]);
    expect(seen).toEqual(['AA==', 'Ag==']);
    expect(hold.heldChunks('pty:data', 'c')).toBe(1);
  });
});
