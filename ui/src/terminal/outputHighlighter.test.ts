import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IDecorationOptions, IMarker } from '@xterm/xterm';
import { KEY_LIMIT, OutputHighlighter, PASS_DELAY_MS, type FrameScheduler, type HighlightedTerminal } from './outputHighlighter';

// A terminal stand-in: rows of text on two screens, a viewport, and a log of
// what the highlighter registered.
class FakeTerminal implements HighlightedTerminal {
  rows = 4;
  lines: string[] = [];
  viewportY = 0;
  baseY = 0;
  cursorY = 0;
  screen: 'normal' | 'alternate' = 'normal';
  markerOffsets: number[] = [];
  markers: Array<IMarker & { end(): void }> = [];
  decorations: Array<{ line: number; x?: number; width?: number; colour?: string; disposed: boolean }> = [];
  linesRead: number[] = [];
  refuseMarkers = false;
  private parsed = new Listeners();
  private resized = new Listeners();
  private bufferChanged = new Listeners();

  get buffer() {
    const self = this;
    return {
      active: {
        get type() { return self.screen; },
        get baseY() { return self.baseY; },
        get viewportY() { return self.viewportY; },
        get cursorY() { return self.cursorY; },
        get length() { return self.lines.length; },
        getLine(y: number) {
          self.linesRead.push(y);
          const text = self.lines[y];
          return text === undefined ? undefined : ({ translateToString: (trim?: boolean) => (trim ? text.trimEnd() : text) } as never);
        },
      },
      onBufferChange: this.bufferChanged.event as never,
    };
  }

  onWriteParsed = this.parsed.event as never;
  onResize = this.resized.event as never;

  registerMarker = (offset = 0): IMarker => {
    this.markerOffsets.push(offset);
    if (this.refuseMarkers) return undefined as never;
    const ended = new Listeners();
    const marker = {
      line: this.baseY + this.cursorY + offset,
      isDisposed: false,
      onDispose: ended.event,
      end() {
        marker.isDisposed = true;
        marker.line = -1;
        ended.fire();
      },
    };
    this.markers.push(marker as never);
    return marker as never;
  };

  registerDecoration = (options: IDecorationOptions) => {
    if (options.marker.isDisposed) return undefined;
    const record = { line: options.marker.line, x: options.x, width: options.width, colour: options.foregroundColor, disposed: false };
    this.decorations.push(record);
    options.marker.onDispose(() => (record.disposed = true));
    return { dispose: () => (record.disposed = true) } as never;
  };

  written(): void {
    this.parsed.fire();
  }

  // The alternate screen comes or goes (xterm ends the alternate screen's
  // markers when it goes), or the terminal's height changes.
  show(screen: 'normal' | 'alternate', alternateMarkers: IMarker[] = []): void {
    this.screen = screen;
    for (const marker of alternateMarkers) (marker as FakeTerminal['markers'][number]).end();
    this.bufferChanged.fire();
  }

  resize(rows: number): void {
    this.rows = rows;
    this.resized.fire();
  }

  // The colour decorations still in force, in registration order.
  coloured() {
    return this.decorations.filter((d) => !d.disposed).map(({ line, x, width, colour }) => [line, x, width, colour]);
  }
}

class Listeners {
  private listeners: Array<() => void> = [];
  event = (listener: () => void) => {
    this.listeners.push(listener);
    return { dispose: () => (this.listeners = this.listeners.filter((l) => l !== listener)) };
  };
  fire(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

// Animation frames that come only when the test says so.
class FakeFrames implements FrameScheduler {
  private callbacks = new Map<number, () => void>();
  private next = 1;

  request(callback: () => void): number {
    this.callbacks.set(this.next, callback);
    return this.next++;
  }

  cancel(handle: number): void {
    this.callbacks.delete(handle);
  }

  get waiting(): number {
    return this.callbacks.size;
  }

  run(): void {
    const due = [...this.callbacks.values()];
    this.callbacks.clear();
    for (const callback of due) callback();
  }
}

let terminal: FakeTerminal;
let frames: FakeFrames;
let highlighter: OutputHighlighter;

beforeEach(() => {
  vi.useFakeTimers();
  terminal = new FakeTerminal();
  frames = new FakeFrames();
  highlighter = new OutputHighlighter(terminal, frames);
});
afterEach(() => {
  highlighter.dispose();
  vi.useRealTimers();
});

describe('OutputHighlighter scheduling', () => {
  it('ten writes within 60 ms make one pass, 60 ms after the first', () => {
    terminal.lines = ['error'];
    for (let i = 0; i < 10; i++) {
      terminal.written();
      vi.advanceTimersByTime(5);
    }
    // 50 ms after the first report: nothing yet.
    expect(terminal.linesRead).toEqual([]);
    vi.advanceTimersByTime(PASS_DELAY_MS - 50 - 1);
    expect(terminal.linesRead).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(terminal.linesRead).toEqual([0]);
    vi.advanceTimersByTime(1000);
    expect(terminal.linesRead).toEqual([0]);
  });

  it('a write after a pass schedules the next; nothing else does', () => {
    terminal.lines = ['ok'];
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    expect(terminal.linesRead).toHaveLength(1);
    terminal.viewportY = 0; // scrolling and the like start no pass
    vi.advanceTimersByTime(500);
    expect(terminal.linesRead).toHaveLength(1);
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    expect(terminal.linesRead).toHaveLength(2);
  });

  it('dispose drops decorations still waiting for their frame', () => {
    terminal.lines = ['error'];
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    expect(frames.waiting).toBe(1);
    highlighter.dispose();
    expect(frames.waiting).toBe(0);
    frames.run();
    expect(terminal.decorations).toEqual([]);
  });

  it('dispose cancels a pending pass and stops listening', () => {
    terminal.lines = ['error'];
    terminal.written();
    highlighter.dispose();
    vi.advanceTimersByTime(1000);
    terminal.written();
    vi.advanceTimersByTime(1000);
    expect(terminal.linesRead).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('OutputHighlighter pass', () => {
  const pass = () => {
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    frames.run();
  };

  it('examines the rows from five above the viewport to five below it', () => {
    terminal.lines = Array.from({ length: 200 }, () => 'x');
    terminal.rows = 24;
    terminal.viewportY = 100;
    pass();
    expect(terminal.linesRead).toEqual(Array.from({ length: 34 }, (_, i) => 95 + i));

    terminal.linesRead = [];
    terminal.viewportY = 2; // near the top and the bottom of a short buffer
    terminal.lines = Array.from({ length: 20 }, () => 'x');
    pass();
    expect(terminal.linesRead).toEqual(Array.from({ length: 20 }, (_, i) => i));
  });

  it('marks each row once, relative to the cursor, and registers a pass in reverse, each row first-match-wins', () => {
    terminal.lines = ['', 'say "an error"', '10.0.0.1:22'];
    terminal.baseY = 0;
    terminal.cursorY = 2;
    pass();
    expect(terminal.markerOffsets).toEqual([-1, 0]); // one marker per row
    // Reverse of the rule order; then one decoration without colour that
    // closes the batch, already disposed.
    expect(terminal.coloured()).toEqual([
      [2, 9, 2, '#c678dd'], [2, 7, 1, '#c678dd'], [2, 5, 1, '#c678dd'], [2, 3, 1, '#c678dd'], [2, 0, 2, '#c678dd'],
      [2, 0, 11, '#79b8ff'],
      [1, 8, 5, '#f26d6d'], [1, 4, 10, '#e5c07b'],
    ]);
    const fence = terminal.decorations.at(-1)!;
    expect([fence.colour, fence.disposed]).toEqual([undefined, true]);
  });

  it('decorates a match once per key; scrollback rows keep their keys', () => {
    terminal.lines = ['error at 10.0.0.1'];
    pass();
    const first = terminal.coloured().length;
    expect(first).toBeGreaterThan(0);
    pass();
    expect(terminal.coloured()).toHaveLength(first);
    expect(terminal.decorations).toHaveLength(first + 1); // no second fence either
    // The same text one row lower is a new key.
    terminal.lines = ['', 'error at 10.0.0.1'];
    pass();
    expect(terminal.coloured()).toHaveLength(2 * first);
  });

  it('keeps the key of a match that got no marker', () => {
    terminal.lines = ['error'];
    terminal.refuseMarkers = true;
    pass();
    expect(terminal.decorations).toEqual([]);
    expect(highlighter.keyCount).toBe(1);
    terminal.refuseMarkers = false;
    pass();
    expect(terminal.decorations).toEqual([]);
  });

  it('lays the markers at the pass and the decorations at the next frame', () => {
    terminal.lines = ['error'];
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    expect(terminal.markerOffsets).toEqual([0]);
    expect(terminal.decorations).toEqual([]);
    // The output scrolls on before the frame: the colour follows its row.
    terminal.baseY = 3;
    frames.run();
    expect(terminal.coloured()).toEqual([[0, 0, 5, '#f26d6d']]);
    expect(frames.waiting).toBe(0);
  });

  it('a pass whose frame has not come is registered before the next pass, each closed as its own batch', () => {
    terminal.lines = ['say "abc error'];
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    terminal.lines = ['say "abc error x"'];
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    // The first pass went in when the second began; the second waits.
    expect(terminal.decorations.map((d) => [d.x, d.width, d.colour, d.disposed])).toEqual([
      [9, 5, '#f26d6d', false], [undefined, 1, undefined, true],
    ]);
    expect(frames.waiting).toBe(1);
    frames.run();
    expect(terminal.decorations.map((d) => [d.x, d.width, d.colour, d.disposed])).toEqual([
      [9, 5, '#f26d6d', false], [undefined, 1, undefined, true],
      [4, 13, '#e5c07b', false], [undefined, 1, undefined, true],
    ]);
  });

  it(`empties the key set after a pass that leaves more than ${KEY_LIMIT} keys`, () => {
    terminal.rows = 45;
    // 50 rows of 160 numbers each: 8,000 keys.
    terminal.lines = Array.from({ length: 50 }, () => Array.from({ length: 160 }, () => '7').join(' '));
    pass();
    expect(highlighter.keyCount).toBe(8000);
    terminal.lines.push('1 2');
    terminal.viewportY = 1;
    pass();
    expect(highlighter.keyCount).toBe(0);
    // Afterwards matches in reach are decorated once more.
    const before = terminal.coloured().length;
    pass();
    expect(terminal.coloured().length).toBe(before + 8002);
  });
});

describe('OutputHighlighter on the two screens', () => {
  const pass = (frame = true) => {
    terminal.written();
    vi.advanceTimersByTime(PASS_DELAY_MS);
    if (frame) frames.run();
  };
  const RED = '#f26d6d';
  const YELLOW = '#e5c07b';
  const GREEN = '#a5e07b';
  const log = () => terminal.decorations.map((d) => [d.line, d.x, d.width, d.colour, d.disposed]);

  it('the normal screen\'s colours that the alternate screen reaches go while it is shown and come back in their first order', () => {
    terminal.rows = 4;
    terminal.lines = ['say "abc error', '', '', '', '', 'ok'];
    pass();
    terminal.lines[0] = 'say "abc error x"';
    pass(); // a second batch on row 0: the string, under the error word's red
    expect(terminal.coloured()).toEqual([[5, 0, 2, GREEN], [0, 9, 5, RED], [0, 4, 13, YELLOW]]);

    terminal.show('alternate');
    // Row 5 lies beyond the alternate screen's four rows.
    expect(terminal.coloured()).toEqual([[5, 0, 2, GREEN]]);
    terminal.lines = ['warning', '', '', ''];
    const before = terminal.markers.length;
    pass();
    expect(terminal.coloured()).toEqual([[5, 0, 2, GREEN], [0, 0, 7, '#ffd866']]);

    terminal.show('normal', terminal.markers.slice(before));
    expect(terminal.coloured()).toEqual([[5, 0, 2, GREEN], [0, 9, 5, RED], [0, 4, 13, YELLOW]]);
    // Registered again batch by batch, each closed as before.
    expect(log().slice(-4)).toEqual([
      [0, 9, 5, RED, false], [0, undefined, 1, undefined, true],
      [0, 4, 13, YELLOW, false], [0, undefined, 1, undefined, true],
    ]);
  });

  it('a resize while the alternate screen is shown takes off what its new rows reach; an ended row does not come back', () => {
    terminal.rows = 4;
    terminal.lines = ['', '', '', '', '', 'ok', 'done'];
    pass();
    terminal.show('alternate');
    expect(terminal.coloured()).toHaveLength(2);
    terminal.resize(7);
    expect(terminal.coloured()).toEqual([]);
    terminal.markers[0].end(); // row 5 dropped off while the screen was shown
    terminal.show('normal');
    expect(terminal.coloured()).toEqual([[6, 0, 4, GREEN]]);
  });

  it('a pass of the normal screen whose frame comes on the alternate screen waits for the normal screen', () => {
    terminal.lines = ['error'];
    pass(false);
    terminal.show('alternate');
    frames.run();
    expect(terminal.coloured()).toEqual([]);
    terminal.show('normal');
    expect(terminal.coloured()).toEqual([[0, 0, 5, RED]]);
  });
});
