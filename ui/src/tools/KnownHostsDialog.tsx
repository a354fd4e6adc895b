// KnownHostsDialog: the server keys the user has accepted, one row each
// (host:port, key type, fingerprint; never the key itself), with "×" to
// forget every key of that host, port and key type at once, so that the next
// connection asks about the key again.
//
// The list is read at opening and after each forget, nothing else: a key
// accepted meanwhile shows at the next opening. Failures go to the log.
import { useCallback, useEffect, useState } from 'react';
import { CommandApi, type KnownHost } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { DialogFrame } from '../shell/DialogFrame';
import type { DialogProps } from '../shell/slotProps';
import { useMainStore } from '../store/context';
import { failureText } from '../util/failureText';

const HOST_COLUMN = { flex: '1.2 1 0' };
const TYPE_COLUMN = { width: 120, flex: 'none', padding: 0 };
const FINGERPRINT_COLUMN = { flex: '2 1 0' };
const FINGERPRINT_CELL = { ...FINGERPRINT_COLUMN, fontFamily: 'var(--font-mono)', fontSize: 11 };
const BUTTON_COLUMN = { width: 40, flex: 'none', textAlign: 'right' } as const;

export function KnownHostsDialog({ onClose }: DialogProps) {
  const t = useTranslate();
  const store = useMainStore();
  const [entries, setEntries] = useState<KnownHost[]>([]);

  const logFailure = useCallback((reason: unknown) => store.getState().pushLog(failureText(reason), 'error'), [store]);
  const reload = useCallback(() => CommandApi.listKnownHosts().then(setEntries, logFailure), [logFailure]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // No question: the tool dialogs delete at once.
  const forget = (entry: KnownHost) =>
    CommandApi.forgetKnownHost(entry.host, entry.port, entry.keyType).then(() => void reload(), logFailure);

  return (
    <DialogFrame className="modal wide-modal" onClose={onClose}>
      <div className="modal-title">{t('known_hosts')}</div>
      <div className="dlg-body" style={{ flex: '1 1 auto' }}>
        <div className="lt">
          <div className="lt-head">
            <span style={HOST_COLUMN}>{t('host')}</span>
            <span style={TYPE_COLUMN}>{t('kind')}</span>
            <span style={FINGERPRINT_COLUMN}>{t('fingerprint')}</span>
            <span style={BUTTON_COLUMN} />
          </div>
          {entries.length === 0 ? <div className="dim">{t('no_known_hosts')}</div> : null}
          {entries.map((entry, index) => (
            // Two entries may share host, port and key type (an import can
            // bring both): rows are told apart by place.
            <div key={index} className="lt-row" style={{ cursor: 'default' }}>
              <span className="grow" style={HOST_COLUMN}>
                {entry.host}:{entry.port}
              </span>
              <span className="dim" style={TYPE_COLUMN}>
                {entry.keyType}
              </span>
              <span className="grow" style={FINGERPRINT_CELL}>
                {entry.fingerprint}
              </span>
              <span style={BUTTON_COLUMN}>
                <button className="mini-btn" title={t('delete')} onClick={() => void forget(entry)}>
                  ×
                </button>
              </span>
            </div>
          ))}
        </div>
      </div>
      <div className="modal-actions">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </DialogFrame>
  );
}
