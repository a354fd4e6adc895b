// The snippets dialog's rules: a blank snippet, the save check, and running
// a command in the terminal of the tab shown behind the dialog.
import type { Snippet } from '../bridge';
import type { MainState } from '../store/mainStore';

export function newSnippet(id: string): Snippet {
  return { id, label: '', command: '' };
}

// The message of a save with a blank label or command, or null.
export function snippetIncomplete(snippet: Snippet): string | null {
  return snippet.label.trim() === '' || snippet.command.trim() === '' ? '?' : null;
}

// Sends the command exactly as given plus one carriage return to the active
// tab; the store's `sendToTab` skips the home tab and a tab without its
// channel or terminal id, and ignores a failed write.
export function runSnippet(command: string, state: Pick<MainState, 'tabs' | 'activeTab' | 'sendToTab'>): void {
  const tab = state.tabs[state.activeTab];
  if (tab) state.sendToTab(tab.tabId, `${command}\r`);
}
