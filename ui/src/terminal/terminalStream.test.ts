import { describe, expect, it } from 'vitest';
import { OutputHold, textToBase64 } from '../bridge';
import { connectStream, type StreamDeps, type StreamTerminal } from './terminalStream';

class FakeTerminal implements StreamTerminal {
  cols = 97;
  rows = 31;
  written: string[] = [];
  parse: Array<() => void> = []; // the write callbacks, in order
  private dataListeners: Array<(text: string) => void> = [];
  private resizeListeners: Array<(size: { cols: number; rows: number }) => void> = [];

  onData = (listener: (text: string) => void) => this.listen(this.dataListeners, listener);
  onResize = (listener: (size: { cols: number; rows: number }) => void) => this.listen(this.resizeListeners, listener);
  write = (data: string | Uint8Array, callback?: () => void) => {
    this.written.push(new TextDecoder().decode(data as Uint8Array));
    if (callback) this.parse.push(callback);
  };

  type(text: string) {
    for (const listener of this.dataListeners) listener(text);
  }
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    for (const listener of this.resizeListeners) listener({ cols, rows });
  }

  private listen<T>(list: T[], listener: T) {
    list.push(listener);
    return { dispose: () => list.splice(list.indexOf(listener), 1) };
  }
}

function setUp(failing = false) {
  const calls: unknown[][] = [];
  const answer = (...args: unknown[]) => {
    calls.push(args);
    return failing ? Promise.reject('channel gone') : Promise.resolve(null);
  };
  const api: StreamDeps['api'] = {
    sshWrite: (...a) => answer('sshWrite', ...a),
    sshResize: (...a) => answer('sshResize', ...a),
    ptyWrite: (...a) => answer('ptyWrite', ...a),
    ptyResize: (...a) => answer('ptyResize', ...a),
  };
  const used: Array<[string, string, number]> = [];
  const hold = new OutputHold({ consumed: (event, id, bytes) => used.push([event, id, bytes]) });
  const deps: StreamDeps = { api, claimOutput: (event, id, handler) => hold.claim(event, id, handler) };
  return { calls, hold, deps, used, terminal: new FakeTerminal() };
}

const b64 = (text: string) => textToBase64(text);

describe('connectStream', () => {
  it('sends the size at once, writes the held output first, then live output of its id only', () => {
    const { calls, hold, deps, terminal } = setUp();
    hold.onData('ssh:data', { id: 'chan-1', data: b64('banner\r\n') });
    hold.onData('ssh:data', { id: 'chan-1', data: b64('$ ') });
    hold.onData('pty:data', { id: 'chan-1', data: b64('not mine') });
    connectStream(terminal, 'ssh', 'chan-1', deps);
    expect(calls).toEqual([['sshResize', 'chan-1', 97, 31]]);
    hold.onData('ssh:data', { id: 'chan-2', data: b64('other tab') });
    hold.onData('ssh:data', { id: 'chan-1', data: b64('live') });
    expect(terminal.written).toEqual(['banner\r\n', '$ ', 'live']);
  });

  it('output counts as used up once the terminal has parsed it, the held output too', () => {
    const { hold, deps, used, terminal } = setUp();
    hold.onData('pty:data', { id: 'pty-1', data: b64('banner\r\n') });
    connectStream(terminal, 'local', 'pty-1', deps);
    hold.onData('pty:data', { id: 'pty-1', data: b64('$ ') });
    expect(terminal.written).toEqual(['banner\r\n', '$ ']);
    expect(used).toEqual([]);
    for (const parsed of terminal.parse) parsed();
    expect(used).toEqual([['pty:data', 'pty-1', 8], ['pty:data', 'pty-1', 2]]);
  });

  it('a character split between two chunks reaches the terminal as bytes', () => {
    const { hold, deps } = setUp();
    const bytes: number[][] = [];
    const terminal = new FakeTerminal();
    terminal.write = (data) => void bytes.push([...(data as Uint8Array)]);
    connectStream(terminal, 'local', 'pty-1', deps);
    hold.onData('pty:data', { id: 'pty-1', data: btoa('\xc3') });
    hold.onData('pty:data', { id: 'pty-1', data: btoa('\xa9') });
    expect(bytes).toEqual([[0xc3], [0xa9]]);
  });

  it.each([
    ['ssh', 'sshWrite', 'sshResize'],
    ['local', 'ptyWrite', 'ptyResize'],
  ] as const)('a %s tab sends keystrokes as UTF-8 Base64 and every size change', (kind, write, resize) => {
    const { calls, deps, terminal } = setUp();
    connectStream(terminal, kind, 'id-1', deps);
    terminal.type('é\r');
    terminal.resize(132, 43);
    expect(calls).toEqual([
      [resize, 'id-1', 97, 31],
      [write, 'id-1', 'w6kN'],
      [resize, 'id-1', 132, 43],
    ]);
  });

  it('after release nothing is sent and no output is written; failures are ignored', async () => {
    const { calls, hold, deps, terminal } = setUp(true);
    const release = connectStream(terminal, 'ssh', 'chan-1', deps);
    terminal.type('x');
    release();
    terminal.type('y');
    terminal.resize(10, 10);
    hold.onData('ssh:data', { id: 'chan-1', data: b64('late') });
    expect(calls.map((c) => c[0])).toEqual(['sshResize', 'sshWrite']);
    expect(terminal.written).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 0)); // rejections handled
    // A new claim of the same id gets what arrived after the release.
    connectStream(terminal, 'ssh', 'chan-1', deps);
    expect(terminal.written).toEqual(['late']);
  });
});
