import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OutputHold, startOutputHold, type DataEventName, type OutputHoldOptions } from './outputHold';
import { resetEventsForTests } from './events';
import { setHostChannel } from './transport';
import { TestChannel } from './testChannel';
import type { DataEvent } from './types';

const chunk = (id: string, data: string): DataEvent => ({ id, data });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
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

describe('OutputHold: what is used up', () => {
  // A hold whose used-up counts are recorded as [event, id, bytes].
  const recording = (options: OutputHoldOptions = {}) => {
    const used: Array<[DataEventName, string, number]> = [];
    return { used, hold: new OutputHold({ ...options, consumed: (event, id, bytes) => used.push([event, id, bytes]) }) };
  };

  it('a chunk counts, in decoded bytes, once every view it was handed to has used it up, and only once', () => {
    const { used, hold } = recording();
    const finish: Array<() => void> = [];
    hold.claim('ssh:data', 'a', (_, consumed) => finish.push(consumed));
    hold.claim('ssh:data', 'a', (_, consumed) => finish.push(consumed));
    hold.onData('ssh:data', chunk('a', 'AAAAAA=='));
    finish[0]();
    finish[0]();
    expect(used).toEqual([]);
    finish[1]();
    finish[1]();
    expect(used).toEqual([['ssh:data', 'a', 4]]);
  });

  it('kept output counts when its claimant has used it up, not when it was kept or handed over', () => {
    const { used, hold } = recording();
    hold.onData('pty:data', chunk('p', 'AAA='));
    hold.onData('pty:data', chunk('p', 'AAAA'));
    const finish: Array<() => void> = [];
    hold.claim('pty:data', 'p', (_, consumed) => finish.push(consumed));
    expect(finish).toHaveLength(2);
    expect(used).toEqual([]);
    finish[1]();
    finish[0]();
    expect(used).toEqual([['pty:data', 'p', 3], ['pty:data', 'p', 2]]);
  });

  it.each([
    ['the oldest kept chunks over the bound', { maxHeldChars: 8 }, (hold: OutputHold) => {
      for (const data of ['AAAA', 'AAA=', 'AA==']) hold.onData('ssh:data', chunk('a', data));
    }, [['ssh:data', 'a', 3]]],
    ['an id never claimed, at its time-out', { unclaimedTtlMs: 1000 }, (hold: OutputHold) => {
      hold.onData('ssh:data', chunk('a', 'AAAA'));
      hold.onData('ssh:data', chunk('a', 'AA=='));
      vi.advanceTimersByTime(1000);
    }, [['ssh:data', 'a', 4]]],
    ['a closed id, after the grace period', { closedGraceMs: 100 }, (hold: OutputHold) => {
      hold.onData('pty:data', chunk('a', 'AAAA'));
      hold.onClosed('pty:closed', { id: 'a' });
      vi.advanceTimersByTime(100);
    }, [['pty:data', 'a', 3]]],
    ['a view that throws', {}, (hold: OutputHold) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      hold.claim('ssh:data', 'a', () => {
        throw new Error('boom');
      });
      hold.onData('ssh:data', chunk('a', 'AAAA'));
    }, [['ssh:data', 'a', 3]]],
    ['a released view\'s unfinished chunks, at the release; its late callbacks count nothing', {}, (hold: OutputHold) => {
      const finish: Array<() => void> = [];
      const release = hold.claim('ssh:data', 'a', (_, consumed) => finish.push(consumed));
      hold.onData('ssh:data', chunk('a', 'AAAA'));
      hold.onData('ssh:data', chunk('a', 'AA=='));
      finish[0]();
      release();
      finish[1]();
    }, [['ssh:data', 'a', 3], ['ssh:data', 'a', 1]]],
    ['a chunk for a view released by another view of its id meanwhile', {}, (hold: OutputHold) => {
      const finish: Array<() => void> = [];
      let releaseSecond = () => {};
      hold.claim('ssh:data', 'a', (_, consumed) => {
        releaseSecond();
        finish.push(consumed);
      });
      // Were it handed the chunk, it would never use it up.
      releaseSecond = hold.claim('ssh:data', 'a', () => {});
      hold.onData('ssh:data', chunk('a', 'AAAA'));
      finish[0]();
    }, [['ssh:data', 'a', 3]]],
  ] as const)('counts as used up: %s', (_, options, act, expected) => {
    const { used, hold } = recording(options);
    act(hold);
    expect(used).toEqual(expected);
  });
});
