// The tab bar, which is also the window's title bar: main-menu button and
// menu, the tabs, the update badge, the account button and the window
// buttons. A press on the bar's own empty space moves the window (drag
// region); every element inside stops the press, so it neither moves the
// window nor closes an open menu.
import type { MouseEvent, ReactNode } from 'react';
import { DRAG_REGION_ATTRIBUTE, appWindow } from '../bridge';
import { useMain, useMainStore } from '../store/context';
import type { Tab } from '../store/types';
import { ignoreFailure } from '../util/failureText';

const stopPress = (event: MouseEvent) => event.stopPropagation();
const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

export interface TabBarProps {
  menuOpen: boolean;
  onToggleMenu: () => void;
  menu: ReactNode; // drawn inside the menu's wrapper while open
  updateBadge: ReactNode;
  onAccount: () => void;
}

export function TabBar({ menuOpen, onToggleMenu, menu, updateBadge, onAccount }: TabBarProps) {
  const store = useMainStore();
  const tabs = useMain((state) => state.tabs);
  const activeTab = useMain((state) => state.activeTab);
  const syncOnline = useMain((state) => state.syncOnline);
  const syncEmail = useMain((state) => state.syncEmail);

  // By id, at click time: the bar may have changed since it was drawn.
  const indexOf = (tab: Tab) => store.getState().tabs.findIndex((other) => other.tabId === tab.tabId);
  const activate = (tab: Tab) => {
    const index = indexOf(tab);
    if (index >= 0) store.getState().activateTab(index);
  };
  const close = (event: MouseEvent, tab: Tab) => {
    event.stopPropagation(); // closing does not show the tab first
    const index = indexOf(tab);
    if (index >= 0) store.getState().closeTab(index).catch(ignoreFailure);
  };

  return (
    <div className="tab-bar" {...dragRegion}>
      <div className="tab-menu-wrap" onMouseDown={stopPress}>
        <button className={menuOpen ? 'tab-menu-btn on' : 'tab-menu-btn'} onClick={onToggleMenu}>
          ≡
        </button>
        {menuOpen ? menu : null}
      </div>
      {tabs.map((tab, index) => (
        <div
          key={tab.tabId}
          className={index === activeTab ? 'tab active' : 'tab'}
          onMouseDown={stopPress}
          onClick={() => activate(tab)}
        >
          {tab.kind === 'home' ? (
            <span className="tab-pin">🗄 vault</span>
          ) : (
            <>
              <span className={`tab-status ${tab.status}`} />
              <span className="tab-label">{tab.label}</span>
              <span className="tab-close" onClick={(event) => close(event, tab)}>
                ×
              </span>
            </>
          )}
        </div>
      ))}
      {updateBadge}
      <button
        className={syncOnline ? 'sb-btn acct-btn sync-ind' : 'sb-btn acct-btn'}
        title={syncEmail || 'vlm-id'}
        onMouseDown={stopPress}
        onClick={onAccount}
      >
        <span style={{ fontSize: 12 }}>🔑</span>
        {' VLM-ID'}
        {syncEmail ? <span className={syncOnline ? 'sync-dot on' : 'sync-dot'} /> : null}
      </button>
      <div className="win-btns" onMouseDown={stopPress}>
        <button className="win-btn" onClick={() => appWindow.minimize().catch(ignoreFailure)}>
          —
        </button>
        <button className="win-btn" onClick={() => appWindow.toggleMaximize().catch(ignoreFailure)}>
          □
        </button>
        <button className="win-btn win-close" onClick={() => appWindow.close().catch(ignoreFailure)}>
          ×
        </button>
      </div>
    </div>
  );
}
