// LogPanel: the page's log (the store's last 1,000 lines), one line per
// entry with its time and text, as plain text; error lines carry log-error.
// After every change of the list, and once after mounting, it scrolls to the
// end, also when the user had scrolled up. `height` in pixels, from the
// shell's splitter.
import { useLayoutEffect, useRef } from 'react';
import { useMain } from '../store/context';

export function LogPanel({ height }: { height: number }) {
  const log = useMain((state) => state.log);
  const panel = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const element = panel.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [log]);

  return (
    <div className="log-panel" ref={panel} style={{ height }}>
      {log.map((entry) => (
        <div key={entry.id} className={`log-line log-${entry.level}`}>
          <span className="log-time">{entry.time}</span>
          <span className="log-text">{entry.text}</span>
        </div>
      ))}
    </div>
  );
}
