// Subscription to the host's pushed events.
//
// listen(name, handler) registers the handler at once and tells the host to
// deliver that event; it resolves with the unsubscribe function, which
// removes the handler and tells the host to stop (the host delivers an event
// while at least one subscription for it exists). Handlers run one at a time
// on the page's script thread, in the order the host emitted the events; a
// handler that throws does not stop the others.
import { hostChannel, operate, type EventBatch } from './transport';
import type { HostEventName, HostEvents } from './types';

export interface HostEvent<P> {
  event: string;
  payload: P;
}
export type EventHandler<P> = (event: HostEvent<P>) => void;
export type UnlistenFn = () => void;

const handlers = new Map<string, Set<EventHandler<unknown>>>();
let receiving = false;

// Hands one batch from the host to the handlers (exported for tests).
export function deliverBatch(batch: EventBatch): void {
  for (const [event, payload] of batch) {
    const set = handlers.get(event);
    if (!set) continue;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(`handler of ${event} failed`, error);
      }
    }
  }
}

function ensureReceiving(): void {
  if (receiving) return;
  const channel = hostChannel();
  if (!channel) return;
  channel.setReceiver(deliverBatch);
  receiving = true;
}

// Forgets every subscription (tests only).
export function resetEventsForTests(): void {
  handlers.clear();
  receiving = false;
}

export function listen<K extends HostEventName>(event: K, handler: EventHandler<HostEvents[K]>): Promise<UnlistenFn>;
export function listen<P = unknown>(event: string, handler: EventHandler<P>): Promise<UnlistenFn>;
export async function listen(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn> {
  ensureReceiving();
  // A handler registered twice is still one subscription of its own.
  const own: EventHandler<unknown> = (e) => handler(e);
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(own);
  try {
    await operate('event.listen', { event });
  } catch (reason) {
    set.delete(own);
    throw reason;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    handlers.get(event)?.delete(own);
    operate('event.unlisten', { event }).catch(() => {});
  };
}

// Emits an event to every subscriber in the page, through the host.
export function emit(event: string, payload: unknown): Promise<void> {
  return operate('event.emit', { event, payload });
}
