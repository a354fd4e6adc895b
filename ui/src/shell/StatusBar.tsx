// The status bar: log toggle and local terminal on the left; snippets,
// forwards and settings on the right.
import { useTranslate } from '../i18n/useTranslate';

export interface StatusBarProps {
  logShown: boolean;
  onToggleLog: () => void;
  onLocalTerminal: () => void;
  onSnippets: () => void;
  onForwards: () => void;
  onSettings: () => void;
}

export function StatusBar({ logShown, onToggleLog, onLocalTerminal, onSnippets, onForwards, onSettings }: StatusBarProps) {
  const t = useTranslate();
  return (
    <div className="statusbar">
      <button className={logShown ? 'sb-btn on' : 'sb-btn'} title="Log" onClick={onToggleLog}>
        ≡
      </button>
      <button className="sb-btn" title={t('local_terminal')} onClick={onLocalTerminal}>
        &gt;_
      </button>
      <div className="sb-spacer" />
      <button className="sb-btn" title={t('snippets')} onClick={onSnippets}>
        ⚡
      </button>
      <button className="sb-btn" title={t('forwards')} onClick={onForwards}>
        ⇄
      </button>
      <button className="sb-btn" title={t('settings')} onClick={onSettings}>
        ⚙
      </button>
    </div>
  );
}
