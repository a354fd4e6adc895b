// SnippetsDialog: the vault's snippets (named commands). A click on a row
// edits a copy of it, a double click runs it as stored; Send runs the text
// being edited, saved or not. A run types the command and Enter into the
// terminal of the active tab and always closes the dialog. Save and Delete go
// through the store. A mouse-down on the overlay or Close ends it.
import { useState } from 'react';
import type { Snippet } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { DialogFrame } from '../shell/DialogFrame';
import { RecordActions } from '../shell/RecordActions';
import { useMain, useMainStore } from '../store/context';
import { failureText } from '../util/failureText';
import { newId } from '../util/ids';
import { newSnippet, runSnippet, snippetIncomplete } from './snippetDraft';

export function SnippetsDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const store = useMainStore();
  const snippets = useMain((state) => state.vault.snippets);
  const [edited, setEdited] = useState<Snippet>(() => newSnippet(newId()));
  const [message, setMessage] = useState('');
  const edit = (fields: Partial<Snippet>) => setEdited((current) => ({ ...current, ...fields }));

  const run = (command: string) => {
    runSnippet(command, store.getState());
    onClose();
  };

  const save = async () => {
    const incomplete = snippetIncomplete(edited);
    if (incomplete) return setMessage(incomplete);
    try {
      await store.getState().saveSnippet(edited);
      setEdited(newSnippet(newId()));
    } catch (reason) {
      setMessage(failureText(reason));
    }
  };

  const remove = async () => {
    try {
      await store.getState().deleteSnippet(edited.id);
      setEdited(newSnippet(newId()));
    } catch (reason) {
      store.getState().pushLog(failureText(reason), 'error');
    }
  };

  return (
    <DialogFrame className="modal wide-modal" onClose={onClose}>
      <div className="modal-title">{t('snippets')}</div>
      <div className="dlg-body" style={{ flexDirection: 'row', flex: 1 }}>
        <div style={{ width: 220, flexShrink: 0, display: 'flex', flexDirection: 'column', gap: 6 }}>
          <button onClick={() => setEdited(newSnippet(newId()))}>{t('new_snippet')}</button>
          <div className="lt">
            {snippets.map((snippet, index) => (
              <div
                key={`${snippet.id}#${index}`}
                className={snippet.id === edited.id ? 'lt-row on' : 'lt-row'}
                title={snippet.command}
                onClick={() => setEdited({ ...snippet })}
                onDoubleClick={() => run(snippet.command)}
              >
                <span className="grow">{snippet.label}</span>
              </div>
            ))}
          </div>
          <div className="dim" style={{ padding: 0, fontSize: 11 }}>
            {t('snippet_hint')}
          </div>
        </div>
        <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 8 }}>
          <label>
            {t('label')}
            <input value={edited.label} onChange={(event) => edit({ label: event.target.value })} />
          </label>
          <label style={{ flex: 1, minHeight: 0 }}>
            {t('command_label')}
            <textarea
              style={{ flex: 1 }}
              spellCheck={false}
              value={edited.command}
              onChange={(event) => edit({ command: event.target.value })}
            />
          </label>
          <RecordActions message={message} onSave={() => void save()} onDelete={() => void remove()}>
            <button disabled={edited.command === ''} onClick={() => run(edited.command)}>
              {t('send')}
            </button>
          </RecordActions>
        </div>
      </div>
      <div className="modal-actions">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </DialogFrame>
  );
}
