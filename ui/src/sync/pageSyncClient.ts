// The page's one sync client, over the page's own services: fetch, WebSocket,
// local storage, the window's protected storage, timers and the host bridge.
// The default service address is a build setting (VLM_SYNC_BASE, https); a
// page may name another in local storage under `vlmid.base`.
import { invoke, protectedStorage } from '../bridge';
import { pageStorage } from '../util/storage';
import type { SocketLike } from './changeSocket';
import { createSyncClient } from './syncClient';

export const syncClient = createSyncClient({
  fetch: (url, init) => fetch(url, init),
  openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  storage: pageStorage(),
  secrets: protectedStorage,
  timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as number) },
  call: invoke,
  platform: typeof navigator === 'undefined' ? '' : navigator.platform,
  defaultBase: __VLM_SYNC_BASE__,
});
