// AccountDialog: signing in to the account service, taking over the session
// found in the account-session file, pushing the whole vault, signing out.
//
// The view follows the store's sync status: the sign-in form while no e-mail
// is reported, the signed-in view otherwise. While signed out it offers the
// stored session, asked for again whenever the reported e-mail changes. Its
// fields, error and offer start empty at every opening. A failure shows as
// text in the error line: the sync client's as "Error: <message>", the host's
// and the network's as they come.
import { useEffect, useState } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import type { DialogProps } from '../shell/slotProps';
import { DialogFrame } from '../shell/DialogFrame';
import { useMain, useMainStore } from '../store/context';
import { syncClient } from './pageSyncClient';
import type { Session } from './syncClient';

export function AccountDialog({ onClose }: DialogProps) {
  const t = useTranslate();
  const store = useMainStore();
  const syncOnline = useMain((state) => state.syncOnline);
  const syncEmail = useMain((state) => state.syncEmail);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [offer, setOffer] = useState<Session | null>(null);

  useEffect(() => {
    if (syncEmail) return;
    let current = true;
    void syncClient.readSharedSession().then((session) => current && setOffer(session));
    return () => {
      current = false;
    };
  }, [syncEmail]);

  // Enter in the password field signs in whatever the button's state.
  const signIn = async () => {
    setBusy(true);
    setError('');
    try {
      await syncClient.syncLogin(email, password);
      onClose();
    } catch (reason) {
      setError(String(reason));
    }
    setBusy(false);
  };

  const adoptOffer = async (session: Session) => {
    setBusy(true);
    setError('');
    try {
      await syncClient.adoptSession(session.token, session.email);
      onClose();
    } catch (reason) {
      setError(String(reason));
      setBusy(false);
    }
  };

  const pushAll = () => void syncClient.pushAll().then(() => store.getState().pushLog(t('sync_pushed')));

  return (
    <DialogFrame className="modal account-modal" onClose={onClose}>
      <div className="vlm-title">
        vlm-id
        <span className={syncOnline ? 'sync-dot on' : 'sync-dot'} title={syncOnline ? 'online' : 'offline'} />
        <span className="modal-x" onClick={onClose}>
          ×
        </span>
      </div>
      <div className="vlm-body">
        {syncEmail ? (
          <>
            <div className="vlm-status">
              <div className="vlm-email">{syncEmail}</div>
              <div className={syncOnline ? 'vlm-state ok-text' : 'vlm-state err-text'}>
                {syncOnline ? '● online' : '● offline — reconectando…'}
              </div>
            </div>
            <div className="vlm-actions">
              <button className="primary" onClick={pushAll}>
                {t('sync_push_all')}
              </button>
              <button className="danger" onClick={() => void syncClient.syncLogout()}>
                {t('sync_logout')}
              </button>
            </div>
          </>
        ) : (
          <>
            <label className="vlm-field">
              Email
              <input type="email" autoFocus value={email} onChange={(event) => setEmail(event.target.value)} />
            </label>
            <label className="vlm-field">
              Password
              <input
                type="password"
                value={password}
                onChange={(event) => setPassword(event.target.value)}
                onKeyDown={(event) => event.key === 'Enter' && void signIn()}
              />
            </label>
            {error ? (
              <div className="err-text" style={{ fontSize: 12 }}>
                {error}
              </div>
            ) : null}
            <div className="vlm-actions">
              <button className="primary" disabled={busy || !email || !password} onClick={() => void signIn()}>
                {busy ? '…' : t('sync_login')}
              </button>
              {offer ? (
                <button disabled={busy} onClick={() => void adoptOffer(offer)}>
                  {t('use_session', { e: offer.email })}
                </button>
              ) : null}
            </div>
          </>
        )}
      </div>
    </DialogFrame>
  );
}
