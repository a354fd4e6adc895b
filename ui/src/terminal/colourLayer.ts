// ColourLayer: registers the output highlighter's colour decorations, one
// pass at a time, and keeps those of the normal screen off the alternate
// screen.
//
// Batches: each pass's decorations are registered together and then closed
// as a batch of their own, so that they never share one with the next pass's,
// even with no idle moment or drawing in between (a hidden tab, a busy page).
// xterm 6 merges the decorations registered since its last merge in front of
// the older ones of the same row, and the last one of a row in that order
// paints over the others; disposing a decoration makes it merge. The
// highlighter hands each pass over in the order that shows the colour wanted
// on top (see outputHighlighter.ts).
//
// The two screens: xterm draws a decoration wherever its marker's line falls
// in the buffer shown, whichever buffer the marker belongs to. The alternate
// screen is drawn from line 0, so while it is shown the normal screen's
// colours on its first `rows` lines would lie over it (a full-screen program
// started after a directory listing showed the listing's colours). So when
// the alternate screen comes, those decorations are taken off, and when the
// normal screen comes back they are registered again, batch by batch in
// their first order, so that overlaps show what they showed before. A resize
// while the alternate screen is shown takes off what its new rows reach. The
// alternate screen's own decorations need none of this: xterm ends its
// markers, and with them the decorations, when that screen is left.
//
// To do that the layer keeps, for every row marker of the normal screen that
// carries colours, what it carries, until xterm ends the marker (its row
// dropped off the scrollback, a reset, the terminal's end). dispose() stops
// listening and forgets it all.
import type { IDecoration, IDisposable, IMarker, Terminal } from '@xterm/xterm';
import type { HighlightMatch } from './highlightRules';

export type Screen = 'normal' | 'alternate';

// What the layer uses of the terminal.
export type LayeredTerminal = Pick<Terminal, 'rows' | 'onResize' | 'registerDecoration'> & {
  readonly buffer: {
    readonly active: { readonly type: Screen };
    readonly onBufferChange: Terminal['buffer']['onBufferChange'];
  };
};

// One colour to lay: a match on the row of `marker`.
export interface Colour {
  marker: IMarker;
  match: HighlightMatch;
}

// A colour of the normal screen: in which batch it came, in what order, and
// its decoration while it has one.
interface Laid extends Colour {
  order: number;
  batch: number;
  decoration?: IDecoration;
}

export class ColourLayer implements IDisposable {
  // The normal screen's colours by row marker.
  private readonly laid = new Map<IMarker, Laid[]>();
  // Colours taken off while the alternate screen is shown.
  private hidden: Laid[] = [];
  private batches = 0;
  private orders = 0;
  private readonly subscriptions: IDisposable[];

  constructor(private readonly terminal: LayeredTerminal) {
    this.subscriptions = [
      terminal.buffer.onBufferChange(() => (this.alternateShown() ? this.hideReached() : this.restore())),
      terminal.onResize(() => {
        if (this.alternateShown()) this.hideReached();
      }),
    ];
  }

  // Registers one pass's colours, found on `screen`, in the order given, as
  // one batch.
  lay(colours: readonly Colour[], screen: Screen): void {
    if (colours.length === 0) return;
    const batch = ++this.batches;
    let last: IMarker | null = null;
    for (const colour of colours) {
      if (screen === 'alternate') {
        this.decorate(colour);
        last = colour.marker;
        continue;
      }
      // Its row dropped off the scrollback before the frame came.
      if (colour.marker.isDisposed) continue;
      const laid: Laid = { ...colour, order: ++this.orders, batch };
      this.track(laid);
      // A pass of the normal screen whose frame came after the alternate
      // screen did.
      if (this.alternateShown() && this.reached(laid.marker)) {
        this.hidden.push(laid);
        continue;
      }
      laid.decoration = this.decorate(laid);
      last = laid.marker;
    }
    if (last) this.closeBatch(last);
  }

  dispose(): void {
    for (const subscription of this.subscriptions) subscription.dispose();
    this.laid.clear();
    this.hidden = [];
  }

  private alternateShown(): boolean {
    return this.terminal.buffer.active.type === 'alternate';
  }

  // Whether the alternate screen's rows reach the normal screen's line.
  private reached(marker: IMarker): boolean {
    return marker.line < this.terminal.rows;
  }

  private track(laid: Laid): void {
    const colours = this.laid.get(laid.marker);
    if (colours) {
      colours.push(laid);
      return;
    }
    this.laid.set(laid.marker, [laid]);
    laid.marker.onDispose(() => this.laid.delete(laid.marker));
  }

  private decorate({ marker, match }: Colour): IDecoration | undefined {
    return this.terminal.registerDecoration({ marker, x: match.col, width: match.length, layer: 'top', foregroundColor: match.colour });
  }

  // Makes xterm merge the decorations registered so far: disposing one does.
  private closeBatch(marker: IMarker): void {
    this.terminal.registerDecoration({ marker, width: 1 })?.dispose();
  }

  private hideReached(): void {
    for (const [marker, colours] of this.laid) {
      if (!this.reached(marker)) continue;
      for (const laid of colours) {
        if (!laid.decoration) continue;
        laid.decoration.dispose();
        laid.decoration = undefined;
        this.hidden.push(laid);
      }
    }
  }

  private restore(): void {
    const hidden = this.hidden.filter((laid) => !laid.marker.isDisposed).sort((a, b) => a.order - b.order);
    this.hidden = [];
    hidden.forEach((laid, index) => {
      laid.decoration = this.decorate(laid);
      const next = hidden[index + 1];
      if (!next || next.batch !== laid.batch) this.closeBatch(laid.marker);
    });
  }
}
