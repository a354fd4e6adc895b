// AppShell: the page's root component and the frame of the window. From top to
// bottom: the tab bar (also the title bar), the tab panes, the log panel under
// its splitter while shown, the status bar; over them the one dialog slot,
// the host-key prompt and the update overlay.
//
// At mount it starts the first vault read, subscribes to the five host events
// it turns into tab states and log lines (hostEvents.ts), and lets the update
// prompt start its checks; the subscriptions are released when it goes away.
import { useEffect, useState } from 'react';
import { CommandApi, appWindow, open } from '../bridge';
import { HomeView } from '../home/HomeView';
import { useMain, useMainStore } from '../store/context';
import { useResizablePanel } from '../store/resizablePanel';
import { STORAGE_KEYS } from '../store/settings';
import { ignoreFailure } from '../util/failureText';
import { releaseSubscriptions, subscribeShellEvents } from './hostEvents';
import { runImport } from './importBrenvik';
import { MainMenu, type MenuAction } from './MainMenu';
import {
  AccountDialog,
  ForwardsDialog,
  HostEditor,
  HostKeyPrompt,
  KnownHostsDialog,
  LogPanel,
  SettingsDialog,
  SnippetsDialog,
  TerminalView,
  useUpdatePrompt,
} from './slots';
import { StatusBar } from './StatusBar';
import { TabBar } from './TabBar';

export type DialogName = 'host' | 'snippets' | 'forwards' | 'knownhosts' | 'settings' | 'sync';

export function AppShell() {
  const store = useMainStore();
  const tabs = useMain((state) => state.tabs);
  const activeTab = useMain((state) => state.activeTab);

  const [dialog, setDialog] = useState<DialogName | null>(null);
  const [editedHost, setEditedHost] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [logShown, setLogShown] = useState(false);
  const logPanel = useResizablePanel({ axis: 'y', invert: true, min: 0, max: 500, initial: 110, storageKey: STORAGE_KEYS.panelLog });

  useEffect(() => {
    void store.getState().reloadVault();
    const subscriptions = subscribeShellEvents(store);
    return () => releaseSubscriptions(subscriptions);
  }, [store]);
  // After the mount effect above: the update checks start last.
  const update = useUpdatePrompt(() => setMenuOpen(false));

  const editHost = (hostId: string | null) => {
    setEditedHost(hostId);
    setDialog('host');
  };
  const openLocalTab = () => store.getState().openLocalTab().catch(ignoreFailure);
  const closeDialog = () => setDialog(null);

  const onMenu = (action: MenuAction) => {
    switch (action) {
      case 'newHost':
        return editHost(null);
      case 'import':
        return void runImport({ openFile: open, importBrenvik: CommandApi.importBrenvik, store });
      case 'localTerminal':
        return void openLocalTab();
      case 'account':
        return setDialog('sync');
      case 'snippets':
        return setDialog('snippets');
      case 'forwards':
        return setDialog('forwards');
      case 'knownHosts':
        return setDialog('knownhosts');
      case 'settings':
        return setDialog('settings');
      case 'exit':
        return void appWindow.close().catch(ignoreFailure);
    }
  };

  return (
    <div className="app" onMouseDown={() => menuOpen && setMenuOpen(false)}>
      <div className="main">
        <div className="main-right">
          <TabBar
            menuOpen={menuOpen}
            onToggleMenu={() => setMenuOpen((shown) => !shown)}
            menu={<MainMenu updateEntry={update.menuEntry} onHide={() => setMenuOpen(false)} onChoose={onMenu} />}
            updateBadge={update.badge}
            onAccount={() => setDialog('sync')}
          />
          <div className="tab-content">
            {tabs.map((tab, index) => (
              <div key={tab.tabId} className="tab-pane" hidden={index !== activeTab}>
                {tab.kind === 'home' ? <HomeView onEditHost={editHost} /> : <TerminalView tab={tab} />}
              </div>
            ))}
          </div>
        </div>
      </div>
      {logShown ? (
        <>
          <div className="splitter-h" onMouseDown={logPanel.onMouseDown} />
          <LogPanel height={logPanel.size} />
        </>
      ) : null}
      <StatusBar
        logShown={logShown}
        onToggleLog={() => setLogShown((shown) => !shown)}
        onLocalTerminal={() => void openLocalTab()}
        onSnippets={() => setDialog('snippets')}
        onForwards={() => setDialog('forwards')}
        onSettings={() => setDialog('settings')}
      />
      {dialog === 'host' ? <HostEditor hostId={editedHost} onClose={closeDialog} /> : null}
      {dialog === 'snippets' ? <SnippetsDialog onClose={closeDialog} /> : null}
      {dialog === 'forwards' ? <ForwardsDialog onClose={closeDialog} /> : null}
      {dialog === 'knownhosts' ? <KnownHostsDialog onClose={closeDialog} /> : null}
      {dialog === 'settings' ? <SettingsDialog onClose={closeDialog} /> : null}
      {dialog === 'sync' ? <AccountDialog onClose={closeDialog} /> : null}
      <HostKeyPrompt />
      {update.overlay}
    </div>
  );
}
