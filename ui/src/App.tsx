import { useEffect, useState } from 'react';
import { CommandApi, DRAG_REGION_ATTRIBUTE, appWindow, listen, type HostEventName, type Vault } from './bridge';

// The events the application shell handles (the data events belong to the
// terminal views).
const SHELL_EVENTS: HostEventName[] = ['ssh:hostkey', 'ssh:connclosed', 'ssh:closed', 'pty:closed', 'app:log'];

export function App() {
  const [vault, setVault] = useState<Vault | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [lastEvent, setLastEvent] = useState<string | null>(null);

  useEffect(() => {
    CommandApi.getVault().then(setVault, (reason) => setError(String(reason)));
  }, []);

  useEffect(() => {
    const subscriptions = SHELL_EVENTS.map((name) =>
      listen(name, (e) => setLastEvent(`${e.event} ${JSON.stringify(e.payload)}`)),
    );
    return () => {
      for (const subscription of subscriptions) subscription.then((unlisten) => unlisten(), () => {});
    };
  }, []);

  const ignore = () => {};
  return (
    <div className="app">
      <div className="title-bar" {...{ [DRAG_REGION_ATTRIBUTE]: '' }}>
        <span className="title">Velmoran SSH Client</span>
        <span className="window-buttons">
          <button onClick={() => appWindow.minimize().catch(ignore)}>–</button>
          <button onClick={() => appWindow.toggleMaximize().catch(ignore)}>□</button>
          <button onClick={() => appWindow.close().catch(ignore)}>×</button>
        </span>
      </div>
      <main>
        <p data-testid="vault-status">
          {error !== null
            ? `vault error: ${error}`
            : vault === null
              ? 'loading vault…'
              : `vault: ${vault.hosts.length} hosts, ${vault.groups.length} groups, ${vault.identities.length} identities, ${vault.snippets.length} snippets, ${vault.forwards.length} forwards`}
        </p>
        <ul data-testid="hosts">
          {vault?.hosts.map((host) => (
            <li key={host.id}>
              {host.label} ({host.username}@{host.hostname}:{host.port})
            </li>
          ))}
        </ul>
        <p data-testid="last-event">{lastEvent ?? 'no event yet'}</p>
      </main>
    </div>
  );
}
