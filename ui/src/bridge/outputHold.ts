// The early-output hold.
//
// A shell or local terminal starts sending output as soon as it is open,
// before the tab's view knows its id and subscribes. The hold listens to the
// two data events from the page's start and keeps the output of every id that
// no view has claimed yet; a view claims its id with claimOutput, receives
// what was kept (in order, synchronously inside the call), then every live
// event of that id as it arrives. Claimed output is never buffered.
//
// Bounds: per id at most `maxHeldChars` characters of Base64 are kept (the
// oldest chunks go first); an id never claimed is dropped `unclaimedTtlMs`
// after its first kept event; after its closed event ("ssh:closed",
// "pty:closed") an unclaimed id is dropped once `closedGraceMs` has passed,
// so a view that claims right after a shell ended at once still shows what
// the shell said.
//
// Every chunk is counted as used up (`consumed`: the host reads on, see
// outputConsumed.ts) once, in decoded bytes: when each view it was handed to
// has called the `consumed` callback given with it (a terminal: once it has
// parsed it), has thrown, or has released its claim; or when the hold drops
// it. Kept output counts when its claimant has used it up.
import { base64ByteLength } from './base64';
import { listen } from './events';
import { consumedOutput } from './outputConsumed';
import type { DataEvent, IdEvent } from './types';

export type DataEventName = 'ssh:data' | 'pty:data';
export type ClosedEventName = 'ssh:closed' | 'pty:closed';
// `consumed` is to be called once the payload is used up; later calls do nothing.
export type OutputHandler = (payload: DataEvent, consumed: () => void) => void;
export type ConsumedSink = (event: DataEventName, id: string, bytes: number) => void;

export interface OutputHoldOptions {
  maxHeldChars?: number;
  unclaimedTtlMs?: number;
  closedGraceMs?: number;
  consumed?: ConsumedSink;
}

interface Held {
  event: DataEventName;
  id: string;
  chunks: DataEvent[];
  chars: number;
  firstAt: number;
  closedAt: number | null;
}

interface Claimer {
  handler: OutputHandler;
  active: boolean;
  pending: Set<Delivery>; // handed over, not yet used up
}

// One chunk handed to the claimers of its id: used up when `waiting` is 0.
interface Delivery {
  event: DataEventName;
  id: string;
  bytes: number;
  waiting: number;
}

const CLOSED_TO_DATA: Record<ClosedEventName, DataEventName> = {
  'ssh:closed': 'ssh:data',
  'pty:closed': 'pty:data',
};

function keyOf(event: DataEventName, id: string): string {
  return `${event}\n${id}`;
}

export class OutputHold {
  private readonly maxHeldChars: number;
  private readonly unclaimedTtlMs: number;
  private readonly closedGraceMs: number;
  private readonly consumed: ConsumedSink;
  private readonly held = new Map<string, Held>();
  private readonly claims = new Map<string, Set<Claimer>>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: OutputHoldOptions = {}) {
    this.maxHeldChars = options.maxHeldChars ?? 4 * 1024 * 1024;
    this.unclaimedTtlMs = options.unclaimedTtlMs ?? 60_000;
    this.closedGraceMs = options.closedGraceMs ?? 5_000;
    this.consumed = options.consumed ?? (() => {});
  }

  onData(event: DataEventName, payload: DataEvent): void {
    const key = keyOf(event, payload.id);
    const claimers = this.claims.get(key);
    if (claimers) {
      this.deliver(event, payload, [...claimers]);
      return;
    }
    let entry = this.held.get(key);
    if (!entry) {
      entry = { event, id: payload.id, chunks: [], chars: 0, firstAt: Date.now(), closedAt: null };
      this.held.set(key, entry);
    }
    entry.chunks.push(payload);
    entry.chars += payload.data.length;
    while (entry.chars > this.maxHeldChars && entry.chunks.length > 1) {
      const dropped = entry.chunks.shift()!;
      entry.chars -= dropped.data.length;
      this.consumed(event, payload.id, base64ByteLength(dropped.data));
    }
    this.schedule();
  }

  onClosed(event: ClosedEventName, payload: IdEvent): void {
    const entry = this.held.get(keyOf(CLOSED_TO_DATA[event], payload.id));
    if (!entry || entry.closedAt !== null) return;
    entry.closedAt = Date.now();
    this.schedule();
  }

  // Hands the kept output of `id` to `handler`, then routes live output to it
  // until the returned release function is called; releasing counts the
  // chunks the view has not yet used up as used up.
  claim(event: DataEventName, id: string, handler: OutputHandler): () => void {
    const key = keyOf(event, id);
    let claimers = this.claims.get(key);
    if (!claimers) this.claims.set(key, (claimers = new Set()));
    const own: Claimer = { handler, active: true, pending: new Set() };
    claimers.add(own);
    const entry = this.held.get(key);
    if (entry) {
      this.held.delete(key);
      for (const chunk of entry.chunks) this.deliver(event, chunk, [own]);
    }
    return () => {
      if (!own.active) return;
      own.active = false;
      const set = this.claims.get(key);
      set?.delete(own);
      if (set && set.size === 0) this.claims.delete(key);
      for (const delivery of [...own.pending]) this.settle(own, delivery);
    };
  }

  // How many chunks are kept for `id` (for tests and diagnostics).
  heldChunks(event: DataEventName, id: string): number {
    return this.held.get(keyOf(event, id))?.chunks.length ?? 0;
  }

  private deliver(event: DataEventName, payload: DataEvent, claimers: Claimer[]): void {
    const delivery: Delivery = { event, id: payload.id, bytes: base64ByteLength(payload.data), waiting: claimers.length };
    for (const claimer of claimers) {
      // Released by an earlier handler of this chunk: not handed over.
      if (!claimer.active) {
        this.countDown(delivery);
        continue;
      }
      claimer.pending.add(delivery);
      try {
        claimer.handler(payload, () => this.settle(claimer, delivery));
      } catch (error) {
        console.error(`output handler of ${payload.id} failed`, error);
        this.settle(claimer, delivery);
      }
    }
  }

  private settle(claimer: Claimer, delivery: Delivery): void {
    if (claimer.pending.delete(delivery)) this.countDown(delivery);
  }

  private countDown(delivery: Delivery): void {
    if (--delivery.waiting === 0) this.consumed(delivery.event, delivery.id, delivery.bytes);
  }

  private deadline(entry: Held): number {
    const expiry = entry.firstAt + this.unclaimedTtlMs;
    return entry.closedAt === null ? expiry : Math.min(expiry, entry.closedAt + this.closedGraceMs);
  }

  private sweep(): void {
    const now = Date.now();
    for (const [key, entry] of this.held) {
      if (this.deadline(entry) > now) continue;
      this.held.delete(key);
      this.consumed(entry.event, entry.id, entry.chunks.reduce((bytes, chunk) => bytes + base64ByteLength(chunk.data), 0));
    }
  }

  private schedule(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.held.size === 0) return;
    let next = Infinity;
    for (const entry of this.held.values()) next = Math.min(next, this.deadline(entry));
    this.timer = setTimeout(() => {
      this.timer = null;
      this.sweep();
      this.schedule();
    }, Math.max(0, next - Date.now()));
  }
}

// The page's one hold, fed from the page's start (startOutputHold), telling
// the host what is used up.
export const outputHold = new OutputHold({ consumed: (event, id, bytes) => consumedOutput.add(event, id, bytes) });

let started: Promise<void> | null = null;

// Subscribes the hold to the data and closed events; idempotent.
export function startOutputHold(hold: OutputHold = outputHold): Promise<void> {
  if (hold === outputHold && started) return started;
  const subscriptions = Promise.all([
    listen('ssh:data', (e) => hold.onData('ssh:data', e.payload)),
    listen('pty:data', (e) => hold.onData('pty:data', e.payload)),
    listen('ssh:closed', (e) => hold.onClosed('ssh:closed', e.payload)),
    listen('pty:closed', (e) => hold.onClosed('pty:closed', e.payload)),
  ]).then(() => undefined);
  if (hold === outputHold) started = subscriptions;
  return subscriptions;
}

// A terminal view's subscription to its own output (see OutputHold.claim).
export function claimOutput(event: DataEventName, id: string, handler: OutputHandler): () => void {
  return outputHold.claim(event, id, handler);
}
