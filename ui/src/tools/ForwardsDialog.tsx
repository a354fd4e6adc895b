// ForwardsDialog: the vault's port-forward rules. The list on the left (a
// row per rule, with "▶" to start it as stored or "■" to stop its first
// running forward), the edited rule on the right, saved and deleted through
// the store; Start runs the edited rule as it stands, saved or not.
//
// Forwards run over a connection already open in a tab (forwardRunner.ts);
// the dialog opens none. Each opening starts with a new rule, an empty
// message line and one read of the running forwards.
import { useEffect, useMemo, useState } from 'react';
import { CommandApi, type ActiveForward, type ForwardRule } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { hostDisplayName } from '../home/hostLists';
import { DialogFrame } from '../shell/DialogFrame';
import { RecordActions } from '../shell/RecordActions';
import { RecordOptions } from '../shell/RecordOptions';
import type { DialogProps } from '../shell/slotProps';
import { useMain, useMainStore } from '../store/context';
import { failureText } from '../util/failureText';
import { newId } from '../util/ids';
import {
  bindPortFromEntry,
  isDynamic,
  newForwardRule,
  openConnections,
  ruleText,
  ruleTooltip,
  runningForwardOf,
  saveRefused,
  targetPortFromEntry,
} from './forwardRules';
import { forwardRunner } from './forwardRunner';

const PORT_FIELD = { maxWidth: 100 };

export function ForwardsDialog({ onClose }: DialogProps) {
  const t = useTranslate();
  const store = useMainStore();
  const vault = useMain((state) => state.vault);
  const canStart = useMain((state) => openConnections(state.tabs).length > 0);

  const [rule, setRule] = useState<ForwardRule>(() => newForwardRule(store.getState().vault, newId()));
  const [active, setActive] = useState<ActiveForward[]>([]);
  const [message, setMessage] = useState('');
  const runner = useMemo(() => forwardRunner({ api: CommandApi, store, setActive, setMessage }), [store]);

  useEffect(() => {
    void runner.refreshActive();
  }, [runner]);

  const edit = (fields: Partial<ForwardRule>) => setRule((current) => ({ ...current, ...fields }));
  const startAfresh = () => setRule(newForwardRule(store.getState().vault, newId()));

  const save = async () => {
    if (saveRefused(rule)) {
      setMessage('?');
      return;
    }
    try {
      await store.getState().saveForward(rule);
      startAfresh();
    } catch (reason) {
      setMessage(failureText(reason));
    }
  };

  // No question: the tool dialogs delete at once.
  const remove = async () => {
    try {
      await store.getState().deleteForward(rule.id);
      startAfresh();
    } catch (reason) {
      store.getState().pushLog(failureText(reason), 'error');
    }
  };

  return (
    <DialogFrame className="modal wide-modal" onClose={onClose}>
      <div className="modal-title">{t('forwards')}</div>
      <div className="dlg-body" style={{ flex: '1 1 auto', flexDirection: 'row' }}>
        <div style={{ width: 280, flex: 'none', display: 'flex', flexDirection: 'column', gap: 6, minHeight: 0 }}>
          <button onClick={startAfresh}>+</button>
          <div className="lt">
            {vault.forwards.map((stored) => {
              const running = runningForwardOf(active, stored.id);
              return (
                <div
                  key={stored.id}
                  className={stored.id === rule.id ? 'lt-row on' : 'lt-row'}
                  title={ruleTooltip(stored)}
                  onClick={() => setRule({ ...stored })}
                >
                  <span className="grow">{ruleText(stored)}</span>
                  <button
                    className="mini-btn"
                    title={t(running ? 'stop' : 'start')}
                    onClick={(event) => {
                      event.stopPropagation();
                      void (running ? runner.stopForward(running.id) : runner.startRule(stored));
                    }}
                  >
                    {running ? '■' : '▶'}
                  </button>
                </div>
              );
            })}
          </div>
          <div className="dim" style={{ padding: 0, fontSize: 11 }}>
            {t('forward_needs_conn')}
          </div>
        </div>
        <div style={{ flex: '1 1 0', minWidth: 0, display: 'flex', flexDirection: 'column', gap: 8 }}>
          <label>
            {t('rule_label')}
            <input value={rule.label} onChange={(event) => edit({ label: event.target.value })} />
          </label>
          <div className="row">
            <label>
              {t('host')}
              <select value={rule.hostId} onChange={(event) => edit({ hostId: event.target.value })}>
                <RecordOptions records={vault.hosts} text={hostDisplayName} />
              </select>
            </label>
            <label>
              {t('kind')}
              <select value={rule.kind} onChange={(event) => edit({ kind: event.target.value })}>
                <option value="local">{t('kind_local')}</option>
                <option value="dynamic">{t('kind_dynamic')}</option>
              </select>
            </label>
          </div>
          <div className="row">
            <label>
              {t('bind_addr')}
              <input value={rule.bindAddr} onChange={(event) => edit({ bindAddr: event.target.value })} />
            </label>
            <label style={PORT_FIELD}>
              {t('bind_port')}
              <input
                type="number"
                value={rule.bindPort}
                onChange={(event) => edit({ bindPort: bindPortFromEntry(event.target.value) })}
              />
            </label>
          </div>
          {isDynamic(rule) ? null : (
            <div className="row">
              <label>
                {t('target')}
                <input
                  value={rule.targetHost ?? ''}
                  onChange={(event) => edit({ targetHost: event.target.value || null })}
                />
              </label>
              <label style={PORT_FIELD}>
                {t('port')}
                <input
                  type="number"
                  value={rule.targetPort ?? 0}
                  onChange={(event) => edit({ targetPort: targetPortFromEntry(event.target.value) })}
                />
              </label>
            </div>
          )}
          <label className="chk">
            <input type="checkbox" checked={rule.autoStart} onChange={(event) => edit({ autoStart: event.target.checked })} />
            {t('auto_start')}
          </label>
          <RecordActions message={message} onSave={() => void save()} onDelete={() => void remove()}>
            <button disabled={!canStart} onClick={() => void runner.startRule(rule)}>
              {t('start')}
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
