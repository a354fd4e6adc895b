// Text that comes through the desktop's input method (dead-key accents,
// compose sequences, emoji and other characters typed as keys that the input
// method commits, CJK input methods) goes to the terminal's program once,
// exactly as committed.
//
// WebKitGTK hands the terminal's text area each key the input method takes
// as a keydown with keyCode 229, then composition events: a dead key opens a
// composition with its accent as the preedit, which the next key closes
// empty; the composed character then comes as a commit of its own (an input
// "insertFromComposition" and a compositionend carrying the text) with no
// compositionstart before it. An emoji typed as a key is such a lone commit.
// xterm's own composition handling expects balanced events and reads what to
// send from offsets into its text area, on timers: with these events it sends
// stale slices of the text area (an earlier letter again, stray blanks, the
// half of an emoji).
//
// So xterm never sees those events: listeners in the capture phase on the
// terminal's element stop the keydowns the input method took and every
// composition event before they reach the text area, send the text of each
// compositionend (what was committed; empty when a composition was dropped)
// through the terminal's input, as typed text, and show the preedit in
// xterm's composition view at the cursor, where xterm keeps its text area.
// Keys the input method lets through and plain text insertions (the web
// view's emoji chooser) stay xterm's, except the AltGr key's own keydown:
// xterm takes it for the start of a dead-key sequence and leaves the next
// key to a keypress, which never comes for Enter or an arrow after the input
// method has taken the AltGr key (a dead tilde on the Spanish layout), and
// that key is lost. Without it, the character typed with AltGr is read from
// its own keydown, as any other. dispose() removes the listeners.
import type { IDisposable, Terminal } from '@xterm/xterm';

// The keyCode of a keydown the input method has taken.
const INPUT_METHOD_KEY = 229;

export type CompositionTerminal = Pick<Terminal, 'element' | 'textarea' | 'input' | 'options'>;

export function attachCompositionInput(terminal: CompositionTerminal): IDisposable {
  const element = terminal.element;
  if (!element) throw new Error('the terminal is not open');
  const view = element.querySelector<HTMLElement>('.composition-view');

  const showPreedit = (text: string) => {
    const textarea = terminal.textarea;
    if (!view || !textarea) return;
    view.textContent = text;
    view.style.left = textarea.style.left;
    view.style.top = textarea.style.top;
    view.style.height = textarea.style.height;
    view.style.lineHeight = textarea.style.lineHeight;
    view.style.fontFamily = terminal.options.fontFamily ?? '';
    view.style.fontSize = `${terminal.options.fontSize}px`;
    view.classList.toggle('active', text !== '');
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.keyCode === INPUT_METHOD_KEY || event.key === 'AltGraph') event.stopPropagation();
  };
  const onCompositionStart = (event: CompositionEvent) => event.stopPropagation();
  const onCompositionUpdate = (event: CompositionEvent) => {
    event.stopPropagation();
    showPreedit(event.data);
  };
  const onCompositionEnd = (event: CompositionEvent) => {
    event.stopPropagation();
    showPreedit('');
    if (event.data) terminal.input(event.data, true);
  };

  const listeners = [
    ['keydown', onKeyDown],
    ['compositionstart', onCompositionStart],
    ['compositionupdate', onCompositionUpdate],
    ['compositionend', onCompositionEnd],
  ] as Array<[string, EventListener]>;
  for (const [type, listener] of listeners) element.addEventListener(type, listener, true);
  return {
    dispose() {
      for (const [type, listener] of listeners) element.removeEventListener(type, listener, true);
    },
  };
}
