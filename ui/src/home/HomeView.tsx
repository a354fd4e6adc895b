// HomeView: the home tab's grid of saved hosts, with the filter, favourites,
// recently connected hosts and group sections, and the card menu (edit,
// duplicate, delete). It reads the vault and acts through the store only.
//
// Mounted once with the home tab and never unmounted, so its filter, folded
// groups and favourites last until the page is reloaded.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { confirm, type Host } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { useMain, useMainStore } from '../store/context';
import { readRecent, readUseCounts } from '../store/settings';
import { ignoreFailure } from '../util/failureText';
import { newId } from '../util/ids';
import { pageStorage } from '../util/storage';
import { HostCard } from './HostCard';
import { deleteHostAfterConfirm, saveDuplicate, saveNewGroup } from './hostActions';
import {
  favouriteHosts,
  filterHosts,
  hostDisplayName,
  hostSections,
  readFavourites,
  recentHosts,
  toggleFavourite,
  writeFavourites,
} from './hostLists';

export interface HomeViewProps {
  // A host id to edit, or null for a new host.
  onEditHost: (hostId: string | null) => void;
}

interface CardMenu {
  x: number;
  y: number;
  host: Host;
}

export function HomeView({ onEditHost }: HomeViewProps) {
  const t = useTranslate();
  const store = useMainStore();
  const hosts = useMain((state) => state.vault.hosts);
  const groups = useMain((state) => state.vault.groups);

  const [filter, setFilter] = useState('');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [favIds, setFavIds] = useState<string[]>(() => readFavourites(pageStorage()));
  const favIdsRef = useRef(favIds);
  const [menu, setMenu] = useState<CardMenu | null>(null);

  const filtered = useMemo(() => filterHosts(hosts, filter), [hosts, filter]);
  // Read again whenever the host list is replaced (every vault reload).
  const useCounts = useMemo(() => readUseCounts(pageStorage()), [hosts]);
  const favSet = useMemo(() => new Set(favIds), [favIds]);
  const favourites = useMemo(() => favouriteHosts(filtered, favSet, useCounts), [filtered, favSet, useCounts]);
  const recents = useMemo(() => recentHosts(filtered, readRecent(pageStorage()), favSet), [filtered, favSet]);
  const sections = useMemo(() => hostSections(filtered, groups), [filtered, groups]);

  const pushLog = (text: string, level?: 'info' | 'error') => store.getState().pushLog(text, level);
  const connect = (host: Host) => store.getState().connectTo(host).catch(ignoreFailure);
  const toggleFav = (hostId: string) => {
    const next = toggleFavourite(favIdsRef.current, hostId);
    favIdsRef.current = next;
    writeFavourites(pageStorage(), next);
    setFavIds(next);
  };
  const toggleGroup = (groupId: string) =>
    setCollapsed((previous) => {
      const next = new Set(previous);
      if (!next.delete(groupId)) next.add(groupId);
      return next;
    });
  const newGroup = () => {
    const answer = window.prompt(t('group'), '');
    void saveNewGroup(answer, newId(), { saveGroup: (group) => store.getState().saveGroup(group), pushLog });
  };

  const grid = (list: Host[]) => {
    // Keyed by id, so filtering keeps the cards that stay; a repeated id
    // (only a hand-edited vault has one) gets its place added.
    const seen = new Set<string>();
    return (
      <div className="host-grid">
        {list.map((host, index) => {
          const key = seen.has(host.id) ? `${host.id}#${index}` : host.id;
          seen.add(host.id);
          return (
            <HostCard
              key={key}
              host={host}
              favourite={favSet.has(host.id)}
              t={t}
              onConnect={connect}
              onToggleFavourite={toggleFav}
              onMenu={(menuHost, x, y) => setMenu({ x, y, host: menuHost })}
            />
          );
        })}
      </div>
    );
  };
  const section = (key: string, head: ReactNode, list: Host[], options: { folded?: boolean; onHead?: () => void } = {}) => (
    <div className="home-section" key={key}>
      <div className="home-sec-head" onClick={options.onHead}>
        {head}
      </div>
      {options.folded ? null : grid(list)}
    </div>
  );

  return (
    <div className="home-view">
      <div className="home-top">
        <input
          className="hostlist-filter"
          placeholder={t('filter_placeholder')}
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
        />
        <button onClick={() => onEditHost(null)}>{t('new_host')}</button>
        <button onClick={newGroup}>{t('new_group')}</button>
      </div>
      <div className="home-body">
        {hosts.length === 0 ? (
          <div className="welcome">
            <h2>Brenvik Clone</h2>
            <p>{t('welcome_sub')}</p>
            <button className="primary" onClick={() => onEditHost(null)}>
              {t('new_host')}
            </button>
          </div>
        ) : null}
        {favourites.length > 0
          ? section(
              'favourites',
              <>
                <span className="ic-fav">★</span> {t('fav_tab')} ({favourites.length})
              </>,
              favourites,
            )
          : null}
        {recents.length > 0
          ? section(
              'recents',
              <>
                <span className="ic-recent">🕒</span> {t('recents')} ({recents.length})
              </>,
              recents,
            )
          : null}
        {sections.root.length > 0
          ? section(
              'root',
              <span className="dim">
                {t('hosts')} ({sections.root.length})
              </span>,
              sections.root,
            )
          : null}
        {sections.groups.map(({ group, hosts: groupHosts }) => {
          const folded = collapsed.has(group.id);
          return section(
            `group:${group.id}`,
            <>
              <span className="tree-caret">{folded ? '▸' : '▾'}</span>
              <span className="ic-group">🗀</span> {group.label}
              <span className="dim"> ({groupHosts.length})</span>
            </>,
            groupHosts,
            { folded, onHead: () => toggleGroup(group.id) },
          );
        })}
      </div>
      {menu ? (
        <>
          <div
            className="ctx-overlay"
            onMouseDown={(event) => {
              // The right button closes on its own contextmenu below: closing
              // on its press would take the overlay away first, and the right
              // click would open the menu of the card underneath.
              if (event.button !== 2) setMenu(null);
            }}
            onContextMenu={(event) => {
              event.preventDefault();
              setMenu(null);
            }}
          />
          <div className="menu ctx-menu" style={{ left: menu.x, top: menu.y }}>
            <div
              className="menu-item"
              onClick={() => {
                setMenu(null);
                onEditHost(menu.host.id);
              }}
            >
              ✎ {t('edit')}
            </div>
            <div
              className="menu-item"
              onClick={() => {
                setMenu(null);
                void saveDuplicate(menu.host, newId(), { saveHost: (host) => store.getState().saveHost(host), pushLog });
              }}
            >
              ⧉ {t('duplicate')}
            </div>
            <div
              className="menu-item"
              onClick={() => {
                setMenu(null);
                void deleteHostAfterConfirm(menu.host, t('delete_confirm_host', { n: hostDisplayName(menu.host) }), {
                  confirm,
                  deleteHost: (id) => store.getState().deleteHost(id),
                  pushLog,
                });
              }}
            >
              × {t('delete')}
            </div>
          </div>
        </>
      ) : null}
    </div>
  );
}
