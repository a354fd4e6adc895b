// The interface's real sync client (ui/src/sync), loaded into Node for the
// end-to-end scripts, with the ws package's WebSocket for its socket.
import path from 'node:path';
import { runnerImport } from 'vite';
import WebSocket from 'ws';

const SYNC_CLIENT = path.resolve(import.meta.dirname, '../sync/syncClient.ts');

// Resolves with the module's createSyncClient.
export async function loadSyncClient() {
  const { module } = await runnerImport(SYNC_CLIENT, { configFile: false, logLevel: 'silent' });
  return module.createSyncClient;
}

export function openSocket(url) {
  return new WebSocket(url);
}
