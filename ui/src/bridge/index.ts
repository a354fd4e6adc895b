// The host bridge: the page's only road to the host.
//
//   CommandApi                       one wrapper per host command (commands.ts)
//   invoke(cmd, args)                any host command by name (the sync client's
//                                    vlm_shared_* calls)
//   listen(event, handler)           host events; resolves with the unsubscribe
//   claimOutput(event, id, handler)  a terminal view's own "ssh:data"/"pty:data",
//                                    early output included (outputHold.ts); the
//                                    handler tells when each chunk is used up,
//                                    which the host is told (outputConsumed.ts)
//   bytesToBase64, textToBase64, base64ToBytes
//   appWindow, DRAG_REGION_ATTRIBUTE window operations and the drag region
//   message, ask, confirm, open, save native dialogs
//   protectedStorage                 the account token's storage
//
// startBridge() runs first in the page: it replaces alert and confirm, makes
// the drag region work and starts the early-output hold.
import { CommandApi } from './commands';
import { base64ToBytes, textToBase64 } from './base64';
import { installDialogReplacements } from './dialogs';
import { emit, listen } from './events';
import { claimOutput, startOutputHold } from './outputHold';
import { invoke, operate } from './transport';
import { installDragRegion } from './window';

export { CommandApi } from './commands';
export type { CommandApiType } from './commands';
export { invoke, operate, setHostChannel } from './transport';
export type { HostChannel, EventBatch } from './transport';
export { listen, emit } from './events';
export type { HostEvent, EventHandler, UnlistenFn } from './events';
export { claimOutput, outputHold, OutputHold } from './outputHold';
export type { DataEventName, OutputHandler } from './outputHold';
export { bytesToBase64, textToBase64, base64ToBytes } from './base64';
export { appWindow, DRAG_REGION_ATTRIBUTE } from './window';
export { message, ask, confirm, open, save } from './dialogs';
export type { FileFilter, OpenOptions, SaveOptions, AskOptions, MessageOptions, DialogKind } from './dialogs';
export { protectedStorage } from './protectedStorage';
export type * from './types';

declare global {
  interface Window {
    // Set by the host in test builds only (--automation).
    __vlmAutomation?: boolean;
    __vlmBridge?: Record<string, unknown>;
  }
}

export function startBridge(): void {
  installDialogReplacements();
  installDragRegion();
  startOutputHold().catch((reason) => console.error('output hold:', reason));
  // A driven test build gets the bridge itself, to drive it from outside.
  if (window.__vlmAutomation) {
    window.__vlmBridge = { invoke, operate, listen, emit, claimOutput, base64ToBytes, textToBase64, CommandApi };
  }
}
