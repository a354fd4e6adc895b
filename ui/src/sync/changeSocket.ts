// The change socket: at most one open or opening at a time, reopened after
// each close with a growing wait (2, 4, 8, 16 s, then 30 s each) until an
// open starts the waits again at the beginning.
//
// connect() closes the kept socket and cancels a scheduled attempt before it
// opens a new one; disconnect() does the first two only. A socket that is no
// longer the kept one is deaf: its late events do nothing, so a quick
// sign-out and sign-in never leaves a second socket or a second reconnect.

// What the client needs of a WebSocket (the page's, or the ws package's).
export interface SocketLike {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}

export type OpenSocket = (url: string) => SocketLike;

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ChangeSocketOptions {
  open: OpenSocket;
  timers: Timers;
  // The address to open; null opens nothing (signed out, or no safe address).
  address: () => string | null;
  onOpen: (socket: SocketLike) => void;
  onMessage: (data: unknown) => void;
  // `closes`: the closes since the socket last opened, this one included.
  onClose: (closes: number) => void;
}

export const FIRST_DELAY_MS = 1000;
export const LONGEST_DELAY_MS = 30000;

export function createChangeSocket(options: ChangeSocketOptions) {
  let socket: SocketLike | null = null;
  let retry: unknown = null;
  let delay = FIRST_DELAY_MS;
  let closes = 0;

  function stop() {
    if (retry !== null) options.timers.clearTimeout(retry);
    retry = null;
    const kept = socket;
    socket = null;
    kept?.close();
  }

  function closed(which: SocketLike | null) {
    if (which !== socket) return;
    socket = null;
    closes += 1;
    delay = Math.min(delay * 2, LONGEST_DELAY_MS);
    retry = options.timers.setTimeout(() => {
      retry = null;
      connect();
    }, delay);
    options.onClose(closes);
  }

  function connect() {
    stop();
    const url = options.address();
    if (url === null) return;
    let opened: SocketLike;
    try {
      opened = options.open(url);
    } catch {
      // An address the socket refuses: counted and retried like a close.
      socket = null;
      closed(null);
      return;
    }
    socket = opened;
    opened.onopen = () => {
      if (socket !== opened) return;
      delay = FIRST_DELAY_MS;
      closes = 0;
      options.onOpen(opened);
    };
    opened.onmessage = (event) => {
      if (socket === opened) options.onMessage(event.data);
    };
    opened.onclose = () => closed(opened);
    // An error always ends in a close.
    opened.onerror = () => {};
  }

  return { connect, disconnect: stop };
}
