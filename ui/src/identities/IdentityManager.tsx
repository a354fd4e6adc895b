// IdentityManager: the dialog of the vault's identities, drawn over the host
// editor. A list on the left (a "🔑" after each identity with a public key),
// the edited identity on the right (identityEditor.ts holds its rules).
// Save and Delete go through the store; Generate asks the host for a key pair
// (`generate_key`, called directly) and puts it into the edited identity
// only, unsaved. A mouse-down on the overlay or Close ends it; each opening
// starts afresh.
import { useReducer, useState } from 'react';
import { CommandApi } from '../bridge';
import type { TextKey } from '../i18n/strings';
import { useTranslate } from '../i18n/useTranslate';
import { DialogFrame } from '../shell/DialogFrame';
import { RecordActions } from '../shell/RecordActions';
import { useMain, useMainStore } from '../store/context';
import { failureText } from '../util/failureText';
import { newId } from '../util/ids';
import {
  identityEditor,
  initialIdentityEditor,
  keyArguments,
  labelMissing,
  type IdentityField,
  type KeyKind,
} from './identityEditor';

const KEY_KINDS: ReadonlyArray<[KeyKind, TextKey]> = [
  ['ed25519', 'gen_ed25519'],
  ['rsa', 'gen_rsa'],
  ['ecdsa', 'gen_ecdsa'],
];

export function IdentityManager({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const store = useMainStore();
  const identities = useMain((state) => state.vault.identities);
  const [state, dispatch] = useReducer(identityEditor, undefined, () => initialIdentityEditor(newId()));
  const [kind, setKind] = useState<KeyKind>('ed25519');
  const edited = state.identity;

  const input = (field: IdentityField, type = 'text') => (
    <input
      type={type}
      value={edited[field] ?? ''}
      onChange={(event) => dispatch({ type: 'edit', field, text: event.target.value })}
    />
  );
  const keyArea = (field: 'privateKey' | 'publicKey', rows: number, placeholder?: string) => (
    <textarea
      rows={rows}
      spellCheck={false}
      placeholder={placeholder}
      value={edited[field] ?? ''}
      onChange={(event) => dispatch({ type: 'edit', field, text: event.target.value })}
    />
  );

  const save = async () => {
    const missing = labelMissing(edited);
    if (missing) return dispatch({ type: 'message', text: missing });
    try {
      await store.getState().saveIdentity(edited);
      dispatch({ type: 'saved', freshId: newId() });
    } catch (reason) {
      dispatch({ type: 'message', text: failureText(reason) });
    }
  };

  const remove = async () => {
    try {
      await store.getState().deleteIdentity(edited.id);
      dispatch({ type: 'deleted', freshId: newId() });
    } catch (reason) {
      store.getState().pushLog(failureText(reason), 'error');
    }
  };

  const generate = async () => {
    const edition = state.edition;
    dispatch({ type: 'generating' });
    try {
      const key = await CommandApi.generateKey(...keyArguments(kind, edited.label));
      dispatch({ type: 'generated', edition, key, message: t('identity_saved') });
    } catch (reason) {
      dispatch({ type: 'generateFailed', edition, text: failureText(reason) });
    }
  };

  return (
    <DialogFrame className="modal wide-modal" onClose={onClose}>
      <div className="modal-title">{t('identities')}</div>
      <div className="dlg-body" style={{ flexDirection: 'row', flex: 1 }}>
        <div style={{ width: 200, flexShrink: 0, display: 'flex', flexDirection: 'column', gap: 6 }}>
          <button onClick={() => dispatch({ type: 'fresh', id: newId() })}>{t('new_identity')}</button>
          <div className="lt">
            {identities.map((identity, index) => (
              <div
                key={`${identity.id}#${index}`}
                className={identity.id === edited.id ? 'lt-row on' : 'lt-row'}
                onClick={() => dispatch({ type: 'choose', identity })}
              >
                <span className="grow">{identity.label}</span>
                {identity.publicKey ? <span>🔑</span> : null}
              </div>
            ))}
          </div>
        </div>
        <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 8 }}>
          <label>
            {t('label')}
            {input('label')}
          </label>
          <div className="row">
            <label>
              {t('username')}
              {input('username')}
            </label>
            <label>
              {t('password')}
              {input('password', 'password')}
            </label>
          </div>
          <div className="row">
            <label style={{ flex: '0 0 auto' }}>
              {t('generate')}
              <select value={kind} onChange={(event) => setKind(event.target.value as KeyKind)}>
                {KEY_KINDS.map(([value, key]) => (
                  <option key={value} value={value}>
                    {t(key)}
                  </option>
                ))}
              </select>
            </label>
            <label style={{ flex: '0 0 auto', justifyContent: 'flex-end' }}>
              {'\u00a0'}
              <button disabled={state.generating} onClick={() => void generate()}>
                {t('generate')}
              </button>
            </label>
            <label>
              {t('passphrase')}
              {input('passphrase', 'password')}
            </label>
          </div>
          <label>
            {t('private_key')}
            {keyArea('privateKey', 5, '-----BEGIN OPENSSH PRIVATE KEY-----')}
          </label>
          <label>
            {t('public_key')}
            {keyArea('publicKey', 2)}
          </label>
          <RecordActions message={state.message} onSave={() => void save()} onDelete={() => void remove()} />
        </div>
      </div>
      <div className="modal-actions">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </DialogFrame>
  );
}
