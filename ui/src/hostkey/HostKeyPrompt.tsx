// HostKeyPrompt: the modal question about a server key that the host does not
// know, or that differs from the stored one. Drawn while the store holds a
// question (the newest "ssh:hostkey"; a newer one replaces the one shown).
// It is left only through its two buttons: no close button, no key, and a
// press on the overlay does nothing. A button sends the answer for the shown
// question's connection without waiting (a failure is ignored) and empties
// the question at once.
import { CommandApi } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { useMain, useMainStore } from '../store/context';
import { ignoreFailure } from '../util/failureText';

export function HostKeyPrompt() {
  const store = useMainStore();
  const question = useMain((state) => state.hostkeyPrompt);
  const t = useTranslate();
  if (!question) return null;

  const answer = (accept: boolean) => {
    CommandApi.sshConfirmHostkey(question.connId, accept).catch(ignoreFailure);
    store.getState().setHostkeyPrompt(null);
  };

  return (
    <div className="modal-overlay">
      <div className="modal" style={{ width: 460 }}>
        <div className={question.changed ? 'modal-title danger' : 'modal-title'}>
          {t(question.changed ? 'hostkey_changed_title' : 'hostkey_title')}
        </div>
        <div className="dlg-body">
          {question.changed ? <div className="warn-box">{t('hostkey_changed_msg')}</div> : null}
          <div>{t('hostkey_msg', { h: question.host, p: question.port, t: question.keyType })}</div>
          <div className="fingerprint-box">{question.fingerprint}</div>
        </div>
        <div className="modal-actions">
          <button className={question.changed ? 'danger' : 'primary'} onClick={() => answer(true)}>
            {t('trust')}
          </button>
          <button onClick={() => answer(false)}>{t('reject')}</button>
        </div>
      </div>
    </div>
  );
}
