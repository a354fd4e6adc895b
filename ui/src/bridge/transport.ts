// The page's one channel to the host.
//
// The host puts a small script into the top frame before any of the page's
// own script runs; it exposes `window.__vlmHost`:
//   post(message)    sends one request (JSON text) and resolves with the
//                    host's answer envelope (JSON text):
//                    {"ok":true,"value":...} or {"ok":false,"error":"..."}
//   setReceiver(fn)  gives the host's pushed events to fn, in batches of
//                    [name, payload] pairs, in the order the host sent them.
//
// A request is either one of the host's commands, {"cmd":name,"args":{...}},
// or one of the window's own operations, {"op":name,"args":{...}}. Every
// failure, the host's and the channel's alike, rejects with one plain text.

export type EventBatch = Array<[string, unknown]>;

export interface HostChannel {
  post(message: string): Promise<unknown>;
  setReceiver(receive: (batch: EventBatch) => void): void;
}

declare global {
  interface Window {
    __vlmHost?: HostChannel;
  }
}

let channelOverride: HostChannel | null = null;

// Tests (and a page outside the program) put a channel of their own here.
export function setHostChannel(channel: HostChannel | null): void {
  channelOverride = channel;
}

export function hostChannel(): HostChannel | null {
  if (channelOverride) return channelOverride;
  return typeof window !== 'undefined' && window.__vlmHost ? window.__vlmHost : null;
}

function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

async function send<T>(request: Record<string, unknown>): Promise<T> {
  const channel = hostChannel();
  if (!channel) throw 'the host is not reachable from this page';
  let answer: unknown;
  try {
    answer = await channel.post(JSON.stringify(request));
  } catch (reason) {
    throw failureText(reason);
  }
  let envelope: { ok?: unknown; value?: unknown; error?: unknown };
  try {
    envelope = typeof answer === 'string' ? JSON.parse(answer) : (answer as typeof envelope);
  } catch {
    throw 'the host sent an answer that is not JSON';
  }
  if (envelope?.ok === true) return (envelope.value ?? null) as T;
  throw typeof envelope?.error === 'string' ? envelope.error : 'the host sent a malformed answer';
}

// One of the host's commands (get_vault, ssh_write, ...).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>({ cmd, args });
}

// One of the window's own operations (event.listen, dialog.open, window.close, ...).
export function operate<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>({ op, args });
}
