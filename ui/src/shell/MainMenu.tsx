// The main menu under the "≡" button. Choosing an entry hides the menu first,
// then runs the entry's action.
import type { ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import type { TextKey } from '../i18n/strings';

export type MenuAction =
  | 'newHost'
  | 'import'
  | 'localTerminal'
  | 'account'
  | 'snippets'
  | 'forwards'
  | 'knownHosts'
  | 'settings'
  | 'exit';

// Entries in order; null is a separator. A text key, or a fixed text.
const ENTRIES: ReadonlyArray<{ action: MenuAction; key?: TextKey; text?: string } | null> = [
  { action: 'newHost', key: 'menu_new_host' },
  { action: 'import', key: 'menu_import_brenvik' },
  { action: 'localTerminal', key: 'menu_local' },
  null,
  { action: 'account', text: 'vlm-id sync…' },
  null,
  { action: 'snippets', key: 'menu_snippets' },
  { action: 'forwards', key: 'menu_forwards' },
  { action: 'knownHosts', key: 'menu_known_hosts' },
  null,
  { action: 'settings', key: 'menu_settings' },
  null,
  { action: 'exit', key: 'menu_exit' },
];

export interface MainMenuProps {
  updateEntry: ReactNode; // the update prompt's entry and separator, or nothing
  onChoose: (action: MenuAction) => void; // called after the menu is hidden
  onHide: () => void;
}

export function MainMenu({ updateEntry, onChoose, onHide }: MainMenuProps) {
  const t = useTranslate();
  return (
    <div className="menu ctx-menu">
      {updateEntry}
      {ENTRIES.map((entry, index) =>
        entry === null ? (
          <div key={index} className="menu-sep" />
        ) : (
          <div
            key={index}
            className="menu-item"
            onClick={() => {
              onHide();
              onChoose(entry.action);
            }}
          >
            {entry.key ? t(entry.key) : entry.text}
          </div>
        ),
      )}
    </div>
  );
}
