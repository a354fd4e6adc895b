// One terminal of a terminal tab: made with Unicode 11 character widths (an
// emoji takes two cells, as the programs on the other side count it), opened
// in its box and fitted; fitted again at the next frame whenever the box
// changes size, and at once when the font size changes (a box that is not
// displayed has no size: the terminal keeps its own); output coloured by an
// OutputHighlighter; links opened through openLink; the desktop's clipboards
// by middle click and Ctrl+Shift+C (terminalClipboard.ts); what the input
// method commits sent once (compositionInput.ts). dispose() ends all of it:
// the size observer and its pending fit, the pending colouring pass, the
// clipboard's and the input method's listeners, the terminal with its
// add-ons, markers and decorations.
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { exposeForAutomation } from './automation';
import { attachCompositionInput } from './compositionInput';
import { openLink } from './links';
import { OutputHighlighter } from './outputHighlighter';
import { attachClipboard } from './terminalClipboard';
import { terminalOptions } from './terminalOptions';

export interface MountedTerminal {
  terminal: Terminal;
  setFontSize(size: number): void;
  dispose(): void;
}

export function mountTerminal(box: HTMLElement, fontSize: number): MountedTerminal {
  const terminal = new Terminal(terminalOptions(fontSize));
  // Before any output: the widths decide where every later character lands.
  terminal.loadAddon(new Unicode11Addon());
  terminal.unicode.activeVersion = '11';
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  terminal.loadAddon(new WebLinksAddon(openLink));
  terminal.open(box);
  const composition = attachCompositionInput(terminal);
  exposeForAutomation(box, terminal);
  const refit = () => {
    try {
      fit.fit();
    } catch {
      // no size to fit to: the terminal keeps its size
    }
  };
  refit();
  const highlighter = new OutputHighlighter(terminal);
  const clipboard = attachClipboard(terminal, box);
  // A size notification fits at the next frame, once however many arrive:
  // a fit inside the observer's callback changes the layout (rows, the
  // viewport), and the layout that follows may size the box once more in
  // the same frame (the tab bar losing its scroll bar as tabs close), a
  // change the observer can then only report as undelivered.
  let frame: number | null = null;
  const observer = new ResizeObserver(() => {
    frame ??= requestAnimationFrame(() => {
      frame = null;
      refit();
    });
  });
  observer.observe(box);

  return {
    terminal,
    setFontSize(size) {
      terminal.options.fontSize = size;
      refit();
    },
    dispose() {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
      highlighter.dispose();
      clipboard.dispose();
      composition.dispose();
      terminal.dispose();
    },
  };
}
