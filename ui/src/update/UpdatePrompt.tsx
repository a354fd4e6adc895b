// The update prompt in the shell (the logic is updatePrompt.ts): while an
// update is offered, the tab bar's badge "⬆ v{version}" and the main menu's
// first entry "⬆ {menu_update} v{version}" with a separator after it; while
// installing, the overlay over the whole window. A press on the badge does
// not reach the tab bar (no window move, the open menu stays).
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import type { UpdatePromptParts } from '../shell/slotProps';
import { bridgeUpdateHost, startUpdatePrompt, type UpdatePrompt, type UpdateView } from './updatePrompt';

const stopPress = (event: MouseEvent) => event.stopPropagation();

export function useUpdatePrompt(closeMenu: () => void): UpdatePromptParts {
  const t = useTranslate();
  const latestT = useRef(t);
  latestT.current = t;
  const [view, setView] = useState<UpdateView>({ offered: null, installing: false });
  const prompt = useRef<UpdatePrompt | null>(null);

  useEffect(() => {
    const started = startUpdatePrompt(bridgeUpdateHost, () => latestT.current, setView);
    prompt.current = started;
    return () => started.stop();
  }, []);

  const { offered, installing } = view;
  return {
    badge: offered ? (
      <div
        className="upd-badge"
        title={t('update_confirm', { v: offered.version })}
        onMouseDown={stopPress}
        onClick={() => void prompt.current?.offer(offered, 'badge')}
      >
        {`⬆ v${offered.version}`}
      </div>
    ) : null,
    menuEntry: offered ? (
      <>
        <div
          className="menu-item"
          onClick={() => {
            closeMenu();
            void prompt.current?.offer(offered, 'menu');
          }}
        >
          {`⬆ ${t('menu_update')} v${offered.version}`}
        </div>
        <div className="menu-sep" />
      </>
    ) : null,
    overlay: installing ? (
      <div className="upd-overlay">
        <div className="upd-splash">{`⬆ ${t('updating')}`}</div>
      </div>
    ) : null,
  };
}
