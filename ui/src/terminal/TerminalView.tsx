// TerminalView: the content of a terminal tab, remote ("ssh") or local.
//
// Top to bottom: the toolbar (paste, SFTP for a remote tab, reconnect for a
// remote tab that is neither connecting nor connected, the snippet menu when
// the vault has snippets), then the work area: the terminal, the SFTP panel
// beside it when shown, and an overlay over both while the tab's status is
// "error" or "closed".
//
// The terminal lives from the view's mount to its teardown (the tab's life).
// Its keystrokes, size and output are connected once the tab has its stream
// id (the channel id of a remote tab, the pty id of a local one) and again
// whenever that id changes (terminalStream.ts). The view never moves the
// keyboard focus.
import { useEffect, useRef, useState } from 'react';
import { CommandApi, claimOutput } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { useMain, useMainStore } from '../store/context';
import { useResizablePanel } from '../store/resizablePanel';
import { STORAGE_KEYS } from '../store/settings';
import type { TerminalTab } from '../store/types';
import type { MountedTerminal } from './mountTerminal';
import { SftpPanel } from './sftpPanelSlot';
import { pasteClipboard } from './terminalClipboard';
import { connectStream } from './terminalStream';

const ROOT_STYLE = { display: 'flex', flexDirection: 'column', flex: '1 1 0', minHeight: 0, minWidth: 0 } as const;
const OVERLAY_STYLE = { position: 'absolute', inset: 0, background: '#101012e6' } as const;

export function TerminalView({ tab }: { tab: TerminalTab }) {
  const store = useMainStore();
  const t = useTranslate();
  const fontSize = useMain((state) => state.termFontSize);
  const snippets = useMain((state) => state.vault.snippets);
  const boxRef = useRef<HTMLDivElement>(null);
  const [mounted, setMounted] = useState<MountedTerminal | null>(null);
  const [sftpShown, setSftpShown] = useState(false);
  const [snippetMenuOpen, setSnippetMenuOpen] = useState(false);
  const sftpPanel = useResizablePanel({ axis: 'x', invert: true, min: 220, max: 700, initial: 320, storageKey: STORAGE_KEYS.panelSftp });

  const remote = tab.kind === 'ssh';
  const streamId = tab.kind === 'ssh' ? tab.chanId : tab.ptyId;
  const connId = tab.kind === 'ssh' ? tab.connId : undefined;

  useEffect(() => {
    // xterm.js (a script of its own) is fetched and evaluated when the first
    // terminal opens, not before the page's first paint; output held for the
    // tab waits meanwhile.
    let terminal: MountedTerminal | null = null;
    let gone = false;
    void import('./mountTerminal').then(({ mountTerminal }) => {
      if (gone) return;
      terminal = mountTerminal(boxRef.current!, store.getState().termFontSize);
      setMounted(terminal);
    });
    return () => {
      gone = true;
      terminal?.dispose();
    };
  }, [store]);

  useEffect(() => {
    mounted?.setFontSize(fontSize);
  }, [mounted, fontSize]);

  useEffect(() => {
    if (!mounted || !streamId) return;
    return connectStream(mounted.terminal, tab.kind, streamId, { api: CommandApi, claimOutput });
  }, [mounted, tab.kind, streamId]);

  const paste = () => {
    if (mounted) void pasteClipboard(mounted.terminal);
  };
  const runSnippet = (command: string) => {
    setSnippetMenuOpen(false);
    store.getState().sendToTab(tab.tabId, `${command}\r`);
  };
  const reconnect = () => void store.getState().reconnectTab(tab.tabId);
  const failed = tab.status === 'error' || tab.status === 'closed';

  return (
    <div style={ROOT_STYLE}>
      <div className="term-toolbar">
        {/* A press does not take the focus: typing goes on in the terminal. */}
        <button title={t('paste')} onMouseDown={(event) => event.preventDefault()} onClick={paste}>
          📋
        </button>
        {remote ? (
          <button className={sftpShown ? 'primary' : undefined} onClick={() => setSftpShown((shown) => !shown)}>
            {t('sftp')}
          </button>
        ) : null}
        <div className="spacer" />
        {remote && failed ? <button onClick={reconnect}>{t('reconnect')}</button> : null}
        {snippets.length > 0 ? <button onClick={() => setSnippetMenuOpen((open) => !open)}>{t('run_snippet')}</button> : null}
        {snippetMenuOpen ? (
          <div className="snip-menu">
            {snippets.map((snippet) => (
              <div key={snippet.id} className="snip-item" onClick={() => runSnippet(snippet.command)}>
                {snippet.label}
                <span className="s-cmd">{snippet.command}</span>
              </div>
            ))}
          </div>
        ) : null}
      </div>
      <div className="term-wrap">
        <div className="term-box" ref={boxRef} />
        {sftpShown && remote && connId ? (
          <>
            <div className="splitter-v" onMouseDown={sftpPanel.onMouseDown} />
            {/* Keyed: another connection starts a new panel at its start directory. */}
            <SftpPanel key={connId} connId={connId} width={sftpPanel.size} onLog={(text, level) => store.getState().pushLog(text, level)} />
          </>
        ) : null}
        {failed ? (
          <div className="term-overlay" style={OVERLAY_STYLE}>
            <div>{tab.status === 'error' ? t('connection_error', { e: '' }) : t('status_closed')}</div>
            {remote ? (
              <button className="primary" onClick={reconnect}>
                {t('reconnect')}
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
