// SftpPanel: the remote files of one connection, beside its terminal.
//
// Top to bottom: the path bar (up, the path field, refresh), the action bar
// (upload, new folder, the entry count or "…" while a listing loads), the
// last listing's error, and the list: a header and one row per entry, in the
// host's order (directories first). Only the rows in view are drawn.
//
// What it does lives in SftpBrowser; this view draws its state and hands it
// the user's clicks. The panel starts at the server's start directory when
// it mounts and forgets everything when it goes; a panel for another
// connection is a new panel (the terminal view keys it by connection id).
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from 'react';
import { CommandApi, confirm, open, save, type SftpEntry } from '../bridge';
import { useTranslate, type Translate } from '../i18n/useTranslate';
import type { LogLevel } from '../store/types';
import { useVisibleRows } from '../util/visibleRows';
import { SftpBrowser } from './sftpBrowser';
import { displayPath, formatPerms, formatSize } from './sftpFormat';

export interface SftpPanelProps {
  connId: string;
  width: number; // pixels
  onLog: (text: string, level?: LogLevel) => void;
}

const ROW_HEIGHT = 24; // pixels; every row has this height
const COUNT_STYLE: CSSProperties = { fontSize: 11 };
const ROW_STYLE: CSSProperties = { height: ROW_HEIGHT };

// The panel's browser over the real host. It reads the latest `onLog` and
// language when it writes, not those of its first drawing.
function useSftpBrowser(connId: string, onLog: SftpPanelProps['onLog'], t: Translate): SftpBrowser {
  const latest = useRef({ onLog, t });
  useLayoutEffect(() => {
    latest.current = { onLog, t };
  });
  const [browser] = useState(
    () =>
      new SftpBrowser(connId, {
        api: CommandApi,
        prompt: (message, answer) => window.prompt(message, answer),
        confirm: (message) => confirm(message),
        openFile: () => open({ multiple: false, directory: false }),
        saveFile: (name) => save({ defaultPath: name }),
        log: (text, level) => latest.current.onLog(text, level),
        text: (key, placeholders) => latest.current.t(key, placeholders),
      }),
  );
  useEffect(() => {
    browser.start();
    return () => browser.stop();
  }, [browser]);
  return browser;
}

function EntryIcon({ entry }: { entry: SftpEntry }) {
  if (entry.isSymlink) return <span className="ic-link">↗</span>;
  if (entry.isDir) return <span className="ic-dir">🗀</span>;
  return <span className="ic-file">🗎</span>;
}

export function SftpPanel({ connId, width, onLog }: SftpPanelProps) {
  const t = useTranslate();
  const browser = useSftpBrowser(connId, onLog, t);
  const state = useSyncExternalStore(browser.subscribe, browser.getState);
  const listRef = useRef<HTMLDivElement>(null);
  const rows = useVisibleRows(listRef, ROW_HEIGHT, state.entries.length);

  // Another directory is shown from its top.
  useLayoutEffect(() => {
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [state.directory]);

  return (
    <div className="sftp-panel" style={{ width }}>
      <div className="sftp-toolbar">
        <button className="mini-btn" title={t('up')} onClick={() => void browser.up()}>
          ⬆
        </button>
        <input
          className="sftp-path"
          spellCheck={false}
          value={state.pathField}
          onChange={(event) => browser.setPathField(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void browser.goTo(event.currentTarget.value);
          }}
        />
        <button className="mini-btn" title={t('refresh')} onClick={() => void browser.refresh()}>
          ⟳
        </button>
      </div>
      <div className="sftp-toolbar">
        <button className="mini-btn" title={t('upload')} onClick={() => void browser.upload()}>
          ⇪
        </button>
        <button className="mini-btn" title={t('mkdir')} onClick={() => void browser.newFolder()}>
          🗀+
        </button>
        <span className="dim" style={COUNT_STYLE}>
          {state.busy ? '…' : state.entries.length}
        </span>
      </div>
      {state.error ? <div className="error-box">{state.error}</div> : null}
      <div className="sftp-list" ref={listRef}>
        <div className="sftp-head">
          <span className="f-name">{t('name')}</span>
          <span className="f-size">{t('size')}</span>
          <span className="f-perms">{t('perms')}</span>
          <span className="f-acts" />
        </div>
        <div style={{ height: rows.first * ROW_HEIGHT }} />
        {state.entries.slice(rows.first, rows.end).map((entry) => (
          <div
            key={entry.path}
            className={entry.isDir ? 'sftp-row dir' : 'sftp-row'}
            style={ROW_STYLE}
            title={displayPath(entry.path)}
            onDoubleClick={() => void browser.open(entry)}
          >
            <span className="f-name">
              <EntryIcon entry={entry} />
              <span>{entry.name}</span>
            </span>
            <span className="f-size">{formatSize(entry.size, entry.isDir)}</span>
            <span className="f-perms">{formatPerms(entry.permissions)}</span>
            {/* A double-click on a button is no double-click on the row. */}
            <span className="f-acts" onDoubleClick={(event) => event.stopPropagation()}>
              {entry.isDir ? null : (
                <button className="mini-btn" title={t('download')} onClick={() => void browser.download(entry)}>
                  ⇩
                </button>
              )}
              <button className="mini-btn" title={t('rename')} onClick={() => void browser.rename(entry)}>
                ✎
              </button>
              <button className="mini-btn" title={t('delete')} onClick={() => void browser.remove(entry)}>
                ×
              </button>
            </span>
          </div>
        ))}
        <div style={{ height: (state.entries.length - rows.end) * ROW_HEIGHT }} />
      </div>
    </div>
  );
}
