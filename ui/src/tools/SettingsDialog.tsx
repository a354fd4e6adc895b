// SettingsDialog: language, terminal font size and local shell. It keeps no
// state: it shows the store's values and hands every change at once to the
// store's setters, which store it and apply it (a new size refits every open
// terminal; a new shell counts for local terminals opened afterwards).
//
// The size field's bounds move only its arrows: every size typed is stored
// as typed, even on the way to another (the 1 of 12); an empty field, no
// number or 0 gives the default.
import { useTranslate } from '../i18n/useTranslate';
import { DialogFrame } from '../shell/DialogFrame';
import type { DialogProps } from '../shell/slotProps';
import { useMain, useMainStore } from '../store/context';
import { fontSizeFromText } from '../store/settings';

// The local shell is a program path, or a name looked up along PATH, started
// without arguments; empty means $SHELL, else /bin/sh.
const SHELL_EXAMPLES = 'bash / zsh / fish';

export function SettingsDialog({ onClose }: DialogProps) {
  const t = useTranslate();
  const store = useMainStore();
  const lang = useMain((state) => state.lang);
  const termFontSize = useMain((state) => state.termFontSize);
  const localShell = useMain((state) => state.localShell);

  return (
    <DialogFrame className="modal settings-modal" onClose={onClose}>
      <div className="modal-title">{t('settings')}</div>
      <div className="dlg-body settings-body">
        <label>
          {t('language')}
          <select value={lang} onChange={(event) => store.getState().setLang(event.target.value)}>
            <option value="es">Español</option>
            <option value="en">English</option>
          </select>
        </label>
        <label>
          {t('term_font')}
          <input
            type="number"
            min={8}
            max={32}
            value={termFontSize}
            onChange={(event) => store.getState().setTermFontSize(fontSizeFromText(event.target.value))}
          />
        </label>
        <label>
          {t('local_shell')}
          <input
            value={localShell}
            placeholder={SHELL_EXAMPLES}
            onChange={(event) => store.getState().setLocalShell(event.target.value)}
          />
        </label>
      </div>
      <div className="modal-actions">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </DialogFrame>
  );
}
