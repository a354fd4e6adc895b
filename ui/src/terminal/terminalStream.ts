// The road between a terminal and its shell, once the tab knows the shell's
// id: keystrokes out, size changes out, output in.
//
// On connecting it sends the terminal's current size at once: the host opened
// the shell at 120 by 32, and without this the shell would keep that size
// until the terminal's size next changed. Output is claimed from the bridge's
// early-output hold, so what the shell said before this moment (a banner, the
// first prompt) is written first, in order; each chunk counts as used up once
// the terminal has parsed it (its write callback), which is what lets the
// host read on. Failed writes and resizes are ignored. The returned function
// releases all of it.
import { base64ToBytes, textToBase64, type CommandApiType, type DataEventName, type OutputHandler } from '../bridge';
import type { Terminal } from '@xterm/xterm';
import { ignoreFailure } from '../util/failureText';

export type StreamKind = 'ssh' | 'local';

export type StreamTerminal = Pick<Terminal, 'cols' | 'rows' | 'onData' | 'onResize' | 'write'>;

export interface StreamDeps {
  api: Pick<CommandApiType, 'sshWrite' | 'sshResize' | 'ptyWrite' | 'ptyResize'>;
  claimOutput: (event: DataEventName, id: string, handler: OutputHandler) => () => void;
}

export function connectStream(terminal: StreamTerminal, kind: StreamKind, id: string, deps: StreamDeps): () => void {
  const { api } = deps;
  const write = kind === 'ssh' ? api.sshWrite : api.ptyWrite;
  const resize = kind === 'ssh' ? api.sshResize : api.ptyResize;

  const input = terminal.onData((text) => void write(id, textToBase64(text)).catch(ignoreFailure));
  const sizes = terminal.onResize(({ cols, rows }) => void resize(id, cols, rows).catch(ignoreFailure));
  resize(id, terminal.cols, terminal.rows).catch(ignoreFailure);
  const release = deps.claimOutput(kind === 'ssh' ? 'ssh:data' : 'pty:data', id, (payload, consumed) => {
    terminal.write(base64ToBytes(payload.data), consumed);
  });

  return () => {
    input.dispose();
    sizes.dispose();
    release();
  };
}
