// The terminal and the desktop's clipboards, as terminals on Linux have them.
//
// pasteClipboard: the toolbar's paste button. The clipboard's text goes
// through the terminal's own paste path, as a keyboard paste does: line ends
// become carriage returns, and the text is bracketed when the program asked
// for bracketed paste, so that a shell shows pasted lines without running
// them. The web view's own read answers "" for text offered as UTF8_STRING
// alone (xclip, xterm and most X programs): then the window layer reads it.
//
// attachClipboard:
// - a middle click pastes the PRIMARY selection (the text selected last,
//   here or in any program) the same way, unless the program takes the mouse
//   (the click is the program's then, as the terminal reports it; with Shift
//   held it pastes anyway, as Shift takes the mouse back for selecting).
//   WebKit's own middle-click paste, which pastes the CLIPBOARD, never
//   happens. What the terminal selects becomes the PRIMARY selection by
//   itself: xterm selects it in its text area, and the web view takes that.
// - Ctrl+Shift+C copies the selection to the CLIPBOARD, as Ctrl+Shift+V
//   pastes from it.
// Failed reads and writes are ignored: there is nothing to paste, or the
// clipboard keeps what it had. dispose() removes the listener.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { operate } from '../bridge';
import { ignoreFailure } from '../util/failureText';

const MIDDLE_BUTTON = 1;

export type ClipboardTerminal = Pick<Terminal, 'paste' | 'modes' | 'hasSelection' | 'getSelection' | 'attachCustomKeyEventHandler'>;

const readNothing = () => '';

export async function pasteClipboard(terminal: Pick<Terminal, 'paste'>): Promise<void> {
  let text = await navigator.clipboard.readText().catch(readNothing);
  if (!text) text = (await operate<string | null>('clipboard.read_text').catch(readNothing)) ?? '';
  if (text) terminal.paste(text);
}

export function attachClipboard(terminal: ClipboardTerminal, element: HTMLElement): IDisposable {
  // WebKit pastes on the release, unless the release's default is prevented.
  const onMouseUp = (event: MouseEvent) => {
    if (event.button !== MIDDLE_BUTTON) return;
    event.preventDefault();
    if (terminal.modes.mouseTrackingMode !== 'none' && !event.shiftKey) return;
    operate<string | null>('clipboard.read_primary_text')
      .then((text) => {
        if (text) terminal.paste(text);
      })
      .catch(ignoreFailure);
  };
  element.addEventListener('mouseup', onMouseUp, true);

  terminal.attachCustomKeyEventHandler((event) => {
    const copy = event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === 'c';
    if (!copy) return true;
    if (event.type === 'keydown') {
      event.preventDefault();
      if (terminal.hasSelection()) navigator.clipboard.writeText(terminal.getSelection()).catch(ignoreFailure);
    }
    return false;
  });

  return { dispose: () => element.removeEventListener('mouseup', onMouseUp, true) };
}
