// Test builds only (the host sets window.__vlmAutomation before the page's
// script runs): each terminal box's terminal, the terminal class and its
// options, for the benchmark that measures the real terminal beside a bare
// one in the same page. The shipped program never sets the flag.
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import { terminalOptions } from './terminalOptions';

declare global {
  interface Window {
    __vlmTerminals?: {
      Terminal: typeof Terminal;
      options: (fontSize: number) => ITerminalOptions;
      of: (box: Element) => Terminal | undefined;
    };
  }
}

const byBox = new WeakMap<Element, Terminal>();

export function exposeForAutomation(box: Element, terminal: Terminal): void {
  if (!window.__vlmAutomation) return;
  window.__vlmTerminals ??= { Terminal, options: terminalOptions, of: (element) => byBox.get(element) };
  byBox.set(box, terminal);
}
