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
// earlier pass. xterm 6 merges the decorations registered since its last
// merge in front of the older ones of the same row, and the last one of a
// row in that order paints over the others: so within a batch the later
// registration wins and across batches the older one does. A pass therefore
// registers its decorations in reverse, and then makes xterm merge them as a
// batch of their own (disposing a decoration does that), so that they never
// share a batch with the next pass's even when neither an idle moment nor a
// drawing comes in between (a hidden tab, a busy page).
import type { IDecoration, IDisposable, IMarker, Terminal } from '@xterm/xterm';
import { findMatches, type HighlightMatch } from './highlightRules';

export const PASS_DELAY_MS = 60;
export const KEY_LIMIT = 8000;
const ROW_MARGIN = 5;

// What the highlighter uses of the terminal.
export type HighlightedTerminal = Pick<Terminal, 'rows' | 'onWriteParsed' | 'registerMarker' | 'registerDecoration'> & {
  readonly buffer: { readonly active: Pick<Terminal['buffer']['active'], 'baseY' | 'viewportY' | 'cursorY' | 'length' | 'getLine'> };
};

interface Pending {
  marker: IMarker;
  match: HighlightMatch;
}

export class OutputHighlighter implements IDisposable {
  private readonly keys = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly subscription: IDisposable;
  private disposed = false;

  constructor(private readonly terminal: HighlightedTerminal) {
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
  }

  private schedule(): void {
    if (this.timer !== null || this.disposed) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.pass();
    }, PASS_DELAY_MS);
  }

  private pass(): void {
    const buffer = this.terminal.buffer.active;
    const first = Math.max(0, buffer.viewportY - ROW_MARGIN);
    const end = Math.min(buffer.length, buffer.viewportY + this.terminal.rows + ROW_MARGIN);
    const pending: Pending[] = [];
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
        if (marker) pending.push({ marker, match });
      }
    }
    for (let i = pending.length - 1; i >= 0; i--) {
      const { marker, match } = pending[i];
      this.terminal.registerDecoration({ marker, x: match.col, width: match.length, layer: 'top', foregroundColor: match.colour });
    }
    if (pending.length > 0) this.closeBatch(pending[0].marker);
    if (this.keys.size > KEY_LIMIT) this.keys.clear();
  }

  // Makes xterm merge the decorations registered so far: disposing one does.
  private closeBatch(marker: IMarker): void {
    const fence: IDecoration | undefined = this.terminal.registerDecoration({ marker, width: 1 });
    fence?.dispose();
  }
}
