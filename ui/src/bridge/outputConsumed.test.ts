import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConsumedOutput, type ConsumedCounts } from './outputConsumed';
import { setHostChannel } from './transport';
import { TestChannel } from './testChannel';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setHostChannel(null);
});

describe('ConsumedOutput', () => {
  it('sends what each channel used up since the previous report, gathered over its timer', () => {
    const sent: ConsumedCounts[] = [];
    const report = new ConsumedOutput(async (counts) => sent.push(counts), 4);
    report.add('ssh:data', 'a', 10);
    report.add('pty:data', 'a', 3);
    report.add('ssh:data', 'b', 1);
    report.add('ssh:data', 'a', 5);
    report.add('ssh:data', 'c', 0);
    vi.advanceTimersByTime(3);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([{ 'ssh:data': { a: 15, b: 1 }, 'pty:data': { a: 3 } }]);
    // Nothing new: nothing sent; then only the channel that moved.
    vi.advanceTimersByTime(100);
    report.add('pty:data', 'a', 2);
    vi.runAllTimers();
    expect(sent).toEqual([{ 'ssh:data': { a: 15, b: 1 }, 'pty:data': { a: 3 } }, { 'pty:data': { a: 2 } }]);
  });

  it('is a window operation whose failure, answered or of the channel, is ignored', async () => {
    const channel = new TestChannel().install();
    const answers = [
      () => JSON.stringify({ ok: false, error: 'unknown operation: output.consumed' }),
      () => {
        throw 'the page is going away';
      },
      () => JSON.stringify({ ok: true, value: null }),
    ];
    channel.answer = () => answers[channel.sent.length - 1]();
    const report = new ConsumedOutput();
    for (const bytes of [1, 2, 3]) {
      report.add('ssh:data', 'chan-1', bytes);
      await vi.runAllTimersAsync();
    }
    expect(channel.sent).toEqual([1, 2, 3].map((bytes) => ({ op: 'output.consumed', args: { 'ssh:data': { 'chan-1': bytes } } })));
  });
});
