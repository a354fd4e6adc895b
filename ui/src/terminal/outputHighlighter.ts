// OutputHighlighter: colours recognisable pieces of a terminal's output by
// laying decorations over its cells; the bytes themselves are never changed.
//
// Scheduling: every parsed write of the terminal asks for a pass; the first
// request while none is pending schedules one PASS_DELAY_MS later, further
// requests change nothing, so steady output gets one pass per 60 ms. dispose()
// cancels a pending pass and stops listening.
//
// A pass examines the active buffer's rows from five above the viewport to
// five below it, each row by itself, and decorates every rule match whose key
// (row:col:len:colour) it has not handled since the key set was last emptied
// (it is emptied after a pass that leaves more than KEY_LIMIT keys). The
// decorations of one row share one marker on that row.
//
// Overlaps: where decorations overlap, the colour shown must be that of the
// first one registered: within a pass the earlier rule, across passes the
// earlier pass. Within one batch of xterm 6 the later registration wins and
// across batches the older one does (colourLayer.ts), so a pass hands its
// decorations over in reverse, as one batch. The ColourLayer registers them
// and keeps the normal screen's colours off the alternate screen.
//
// Registration waits for the next animation frame, after the terminal has
// drawn it. xterm draws each decorated cell as an element of its own, so a
// screen full of colours costs several times a plain one (over 100 ms in
// WebKitGTK against about 25). Registered at the pass, the colours would be
// drawn at once, in the frame that follows the pass, however much output is
// still queued; registered at that frame, they are drawn in the next one,
// and in a flood the terminal has parsed more output by then: they have
// scrolled away and cost nothing. Once the output stops they are drawn one
// frame later than the pass. Markers are laid at the pass, so every colour
// lands on the row, and the screen, it was found on. A pass whose frame has
// not come yet (a hidden window draws none) is registered before the next
// pass's, so the earlier pass still goes first. dispose() drops what waits.
import type { IDisposable, IMarker, Terminal } from '@xterm/xterm';
import { ColourLayer, type Colour, type LayeredTerminal, type Screen } from './colourLayer';
import { findMatches } from './highlightRules';

export const PASS_DELAY_MS = 60;
export const KEY_LIMIT = 8000;
const ROW_MARGIN = 5;

// When the decorations of a pass are registered: at the next animation frame.
export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(() => callback()),
  cancel: (handle) => cancelAnimationFrame(handle),
};

// What the highlighter uses of the terminal.
export type HighlightedTerminal = Pick<Terminal, 'rows' | 'onWriteParsed' | 'onResize' | 'registerMarker' | 'registerDecoration'> & {
  readonly buffer: {
    readonly active: Pick<Terminal['buffer']['active'], 'type' | 'baseY' | 'viewportY' | 'cursorY' | 'length' | 'getLine'>;
    readonly onBufferChange: LayeredTerminal['buffer']['onBufferChange'];
  };
};

// The decorations of one pass, in registration order, and the screen they
// were found on.
interface Pending {
  colours: Colour[];
  screen: Screen;
}

export class OutputHighlighter implements IDisposable {
  private readonly keys = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  // The decorations of the last pass until its frame.
  private waiting: Pending | null = null;
  private frame: number | null = null;
  private readonly subscription: IDisposable;
  private readonly layer: ColourLayer;
  private disposed = false;

  constructor(
    private readonly terminal: HighlightedTerminal,
    private readonly frames: FrameScheduler = animationFrames,
  ) {
    this.layer = new ColourLayer(terminal);
    this.subscription = terminal.onWriteParsed(() => this.schedule());
  }

  // Keys handled since the set was last emptied (for tests and diagnostics).
  get keyCount(): number {
    return this.keys.size;
  }

  dispose(): void {
    this.disposed = true;
    this.subscription.dispose();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.waiting = null;
    this.layer.dispose();
  }

  private schedule(): void {
    if (this.timer !== null || this.disposed) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.pass();
    }, PASS_DELAY_MS);
  }

  private pass(): void {
    this.registerWaiting();
    const buffer = this.terminal.buffer.active;
    const first = Math.max(0, buffer.viewportY - ROW_MARGIN);
    const end = Math.min(buffer.length, buffer.viewportY + this.terminal.rows + ROW_MARGIN);
    const colours: Colour[] = [];
    for (let row = first; row < end; row++) {
      const line = buffer.getLine(row);
      if (!line) continue;
      // One marker serves every decoration of the row: they live exactly as
      // long as the row, and each marker costs xterm work on every line that
      // scrolls off a full scrollback.
      let marker: IMarker | undefined | null = null;
      for (const match of findMatches(line.translateToString(true))) {
        const key = `${row}:${match.col}:${match.length}:${match.colour}`;
        if (this.keys.has(key)) continue;
        this.keys.add(key);
        if (marker === null) marker = this.terminal.registerMarker(row - buffer.baseY - buffer.cursorY);
        if (marker) colours.push({ marker, match });
      }
    }
    if (this.keys.size > KEY_LIMIT) this.keys.clear();
    if (colours.length === 0) return;
    this.waiting = { colours: colours.reverse(), screen: buffer.type };
    // An earlier request still pending serves this pass too.
    this.frame ??= this.frames.request(() => {
      this.frame = null;
      this.registerWaiting();
    });
  }

  private registerWaiting(): void {
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) this.layer.lay(waiting.colours, waiting.screen);
  }
}
