// How far the page has used up each terminal channel's output, told to the
// host, which stops reading a channel whose output the page has not used up
// beyond a limit and reads on once it has.
//
// A channel is a data event and an id ("ssh:data" and a channel id, or
// "pty:data" and a terminal id). add() counts decoded bytes of a channel as
// used up: parsed by its terminal, or dropped by the page. The counts are
// gathered over a short timer (not the next animation frame: a hidden window
// draws no frames, and its terminals go on parsing) and sent as one
// "output.consumed" window operation holding what each channel used up since
// the previous one:
//   {"ssh:data":{"<id>":bytes,...},"pty:data":{"<id>":bytes,...}}
// Fire and forget: the answer, an error from a host without the operation
// among them, is ignored.
import type { DataEventName } from './outputHold';
import { operate } from './transport';

export type ConsumedCounts = Partial<Record<DataEventName, Record<string, number>>>;

export class ConsumedOutput {
  private counts: ConsumedCounts = {};
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: (counts: ConsumedCounts) => Promise<unknown> = (counts) => operate('output.consumed', counts),
    private readonly delayMs = 4,
  ) {}

  add(event: DataEventName, id: string, bytes: number): void {
    if (bytes <= 0) return;
    const channels = (this.counts[event] ??= {});
    channels[id] = (channels[id] ?? 0) + bytes;
    this.timer ??= setTimeout(() => this.flush(), this.delayMs);
  }

  // Sends what was gathered now.
  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const counts = this.counts;
    this.counts = {};
    if (Object.keys(counts).length === 0) return;
    this.send(counts).catch(() => {});
  }
}

// The page's one report, fed by the early-output hold (outputHold.ts).
export const consumedOutput = new ConsumedOutput();
