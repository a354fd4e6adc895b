// HostEditor: the modal editor of one saved host, or of a new one when
// `hostId` is null. It edits a working copy (hostDraft.ts) over three tabs
// and writes it only on Save, through the store's `saveHost`; Delete removes
// the host at once through `deleteHost`. The overlay and the keyboard close
// nothing: only Save, Delete and Cancel end it.
//
// The identity manager is drawn over it while asked for; the identity list
// is read from the vault at every drawing, so an identity saved there is
// offered at once.
import { useEffect, useRef, useState } from 'react';
import type { Group, Host, Identity } from '../bridge';
import type { TextKey } from '../i18n/strings';
import { useTranslate } from '../i18n/useTranslate';
import { IdentityManager } from '../identities/IdentityManager';
import { DialogFrame } from '../shell/DialogFrame';
import { RecordOptions } from '../shell/RecordOptions';
import { useMain, useMainStore } from '../store/context';
import { failureText } from '../util/failureText';
import { textOrNull } from '../util/fields';
import { newId } from '../util/ids';
import {
  COLOR_PALETTE,
  editHost,
  editTags,
  hostToSave,
  portFromInput,
  reseedAfterReload,
  seedDraft,
  type HostDraft,
} from './hostDraft';

export interface HostEditorProps {
  hostId: string | null;
  onClose: () => void;
}

type EditorTab = 'general' | 'auth' | 'advanced';

const groupText = (group: Group) => group.label;
// An identity without a public key is marked.
const identityText = (identity: Identity) => (identity.publicKey ? identity.label : `${identity.label} ⚠`);

const TABS: ReadonlyArray<[EditorTab, TextKey | null]> = [
  ['general', 'general'],
  ['auth', 'auth'],
  ['advanced', null], // "SSH", the same in both languages
];

export function HostEditor({ hostId, onClose }: HostEditorProps) {
  const t = useTranslate();
  const store = useMainStore();
  const hosts = useMain((state) => state.vault.hosts);
  const groups = useMain((state) => state.vault.groups);
  const identities = useMain((state) => state.vault.identities);

  const [draft, setDraft] = useState<HostDraft>(() => seedDraft(hosts, hostId, newId()));
  const [tab, setTab] = useState<EditorTab>('general');
  const [message, setMessage] = useState('');
  const [identitiesShown, setIdentitiesShown] = useState(false);

  // A new host id seeds the working copy; a new host list (a vault reload)
  // seeds it only while it is unchanged.
  const seededFrom = useRef({ hostId, hosts });
  useEffect(() => {
    const last = seededFrom.current;
    if (last.hostId === hostId && last.hosts === hosts) return;
    seededFrom.current = { hostId, hosts };
    const freshId = newId();
    setDraft((current) =>
      last.hostId !== hostId ? seedDraft(hosts, hostId, freshId) : reseedAfterReload(current, hosts, hostId, freshId),
    );
  }, [hostId, hosts]);

  const host = draft.host;
  const edit = (fields: Partial<Host>) => setDraft((current) => editHost(current, fields));

  const save = async () => {
    const outcome = hostToSave(draft);
    if ('message' in outcome) {
      setMessage(outcome.message);
      setTab('general');
      return;
    }
    try {
      await store.getState().saveHost(outcome.host);
      onClose();
    } catch (reason) {
      const text = failureText(reason);
      setMessage(text);
      store.getState().pushLog(text, 'error');
    }
  };

  const remove = async () => {
    try {
      await store.getState().deleteHost(host.id);
      onClose();
    } catch (reason) {
      setMessage(failureText(reason));
    }
  };

  const general = (
    <>
      <label>
        {t('label')}
        <input value={host.label} onChange={(event) => edit({ label: event.target.value })} />
      </label>
      <div className="row">
        <label>
          {t('hostname_ip')}
          <input value={host.hostname} onChange={(event) => edit({ hostname: event.target.value })} />
        </label>
        <label style={{ maxWidth: 90 }}>
          {t('port')}
          <input type="number" value={host.port} onChange={(event) => edit({ port: portFromInput(event.target.value) })} />
        </label>
      </div>
      <div className="row">
        <label>
          {t('group')}
          <select value={host.group ?? ''} onChange={(event) => edit({ group: textOrNull(event.target.value) })}>
            <option value="">—</option>
            <RecordOptions records={groups} text={groupText} />
          </select>
        </label>
        <label>
          {t('tags')}
          <input value={draft.tagsText} onChange={(event) => setDraft((current) => editTags(current, event.target.value))} />
        </label>
      </div>
      <label>
        {t('color')}
        <div className="color-pick">
          {COLOR_PALETTE.map((color) => (
            <div
              key={color ?? 'none'}
              className={color === host.color ? 'color-swatch on' : 'color-swatch'}
              style={color ? { background: color } : undefined}
              title={color ?? '—'}
              onClick={() => edit({ color })}
            />
          ))}
        </div>
      </label>
    </>
  );

  const authentication = (
    <>
      <div className="row">
        <label>
          {t('username')}
          <input value={host.username} onChange={(event) => edit({ username: event.target.value })} />
        </label>
        <label>
          {t('auth')}
          <select value={host.authKind} onChange={(event) => edit({ authKind: event.target.value })}>
            <option value="password">{t('auth_password')}</option>
            <option value="identity">{t('auth_identity')}</option>
          </select>
        </label>
      </div>
      {host.authKind === 'password' ? (
        <label>
          {t('password')}
          <input type="password" value={host.password ?? ''} onChange={(event) => edit({ password: textOrNull(event.target.value) })} />
        </label>
      ) : (
        <div className="row">
          <label>
            {t('identity')}
            <select value={host.identityId ?? ''} onChange={(event) => edit({ identityId: textOrNull(event.target.value) })}>
              <option value="">{t('identity_none')}</option>
              <RecordOptions records={identities} text={identityText} />
            </select>
          </label>
          <label style={{ flex: '0 0 auto', justifyContent: 'flex-end' }}>
            {'\u00a0'}
            <button onClick={() => setIdentitiesShown(true)}>{t('manage_identities')}</button>
          </label>
        </div>
      )}
    </>
  );

  const advanced = (
    <>
      <label>
        {t('startup_command')}
        <input
          value={host.startupCommand ?? ''}
          placeholder="tmux attach || tmux new"
          onChange={(event) => edit({ startupCommand: textOrNull(event.target.value) })}
        />
      </label>
      <label className="chk">
        <input type="checkbox" checked={host.keepalive} onChange={(event) => edit({ keepalive: event.target.checked })} />
        {t('keepalive')}
      </label>
    </>
  );

  return (
    <>
      <DialogFrame className="modal host-editor">
        <div className="modal-title">{host.label || t('menu_new_host')}</div>
        <div className="dlg-body">
          <div className="sm-tabs">
            {TABS.map(([name, key]) => (
              <button key={name} className={tab === name ? 'on' : undefined} onClick={() => setTab(name)}>
                {key ? t(key) : 'SSH'}
              </button>
            ))}
          </div>
          {tab === 'general' ? general : tab === 'auth' ? authentication : advanced}
          <div className="sm-msg">{message}</div>
        </div>
        <div className="modal-actions">
          {hostId !== null ? (
            <button className="danger" onClick={() => void remove()}>
              {t('delete')}
            </button>
          ) : null}
          <div style={{ flex: 1 }} />
          <button className="primary" onClick={() => void save()}>
            {t('save')}
          </button>
          <button onClick={onClose}>{t('cancel')}</button>
        </div>
      </DialogFrame>
      {identitiesShown ? <IdentityManager onClose={() => setIdentitiesShown(false)} /> : null}
    </>
  );
}
