// HomeView: the home tab's grid of saved hosts, with the filter, favourites,
// recently connected hosts and group sections, and the card menu (edit,
// duplicate, delete). It reads the vault and acts through the store only.
//
// Mounted once with the home tab and never unmounted, so its filter, folded
// groups and favourites last until the page is reloaded.
//
// Only the sections and rows of cards in or near the view are drawn
// (useHomeWindow.ts); the space of the others stays, so the scroll bar spans
// them all. As the view moves, the elements of what leaves the drawn part
// show what enters it (drawnKeys.ts).
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { confirm, type Group, type Host } from '../bridge';
import { useTranslate } from '../i18n/useTranslate';
import { useMain, useMainStore } from '../store/context';
import { readRecent, readUseCounts } from '../store/settings';
import { ignoreFailure } from '../util/failureText';
import { newId } from '../util/ids';
import { pageStorage } from '../util/storage';
import { HostCard } from './HostCard';
import { deleteHostAfterConfirm, saveDuplicate, saveNewGroup } from './hostActions';
import { useDrawnKeys, type DrawnItems } from './drawnKeys';
import { CARD_MIN_WIDTH, type DrawnSection, type LayoutSection } from './homeLayout';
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
import { useHomeWindow } from './useHomeWindow';

export interface HomeViewProps {
  // A host id to edit, or null for a new host.
  onEditHost: (hostId: string | null) => void;
}

interface CardMenu {
  x: number;
  y: number;
  host: Host;
}

interface HomeSection extends LayoutSection {
  kind: 'favourites' | 'recents' | 'root' | 'group';
  group?: Group;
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

  const homeSections = useMemo(() => {
    const list: HomeSection[] = [];
    if (favourites.length) list.push({ key: 'favourites', kind: 'favourites', hosts: favourites, folded: false });
    if (recents.length) list.push({ key: 'recents', kind: 'recents', hosts: recents, folded: false });
    if (sections.root.length) list.push({ key: 'root', kind: 'root', hosts: sections.root, folded: false });
    for (const { group, hosts: groupHosts } of sections.groups) {
      list.push({ key: `group:${group.id}`, kind: 'group', group, hosts: groupHosts, folded: collapsed.has(group.id) });
    }
    return list;
  }, [favourites, recents, sections, collapsed]);

  const bodyRef = useRef<HTMLDivElement>(null);
  const { layout, drawn, comesIn } = useHomeWindow(bodyRef, homeSections);

  const pushLog = (text: string, level?: 'info' | 'error') => store.getState().pushLog(text, level);
  // The cards' handlers stay the same functions, so that cards are drawn
  // again only when their host or star changes.
  const connect = useCallback((host: Host) => store.getState().connectTo(host).catch(ignoreFailure), [store]);
  const toggleFav = useCallback((hostId: string) => {
    const next = toggleFavourite(favIdsRef.current, hostId);
    favIdsRef.current = next;
    writeFavourites(pageStorage(), next);
    setFavIds(next);
  }, []);
  const openMenu = useCallback((host: Host, x: number, y: number) => setMenu({ x, y, host }), []);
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

  const head = (section: HomeSection): ReactNode => {
    const count = section.hosts.length;
    switch (section.kind) {
      case 'favourites':
        return (
          <>
            <span className="ic-fav">★</span> {t('fav_tab')} ({count})
          </>
        );
      case 'recents':
        return (
          <>
            <span className="ic-recent">🕒</span> {t('recents')} ({count})
          </>
        );
      case 'root':
        return (
          <span className="dim">
            {t('hosts')} ({count})
          </span>
        );
      case 'group':
        return (
          <>
            <span className="tree-caret">{section.folded ? '▸' : '▾'}</span>
            <span className="ic-group">🗀</span> {section.group!.label}
            <span className="dim"> ({count})</span>
          </>
        );
    }
  };

  // Keys scroll the element that has the focus (WebKit: else the one last
  // clicked), and the list draws only what is near the view: when a drawing
  // takes the focused element away (its card scrolled out of the drawn part,
  // or handed over to another host), the focus goes to the list itself.
  const focusInList = bodyRef.current?.contains(document.activeElement) ?? false;
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (focusInList && (!active || active === document.body)) bodyRef.current?.focus({ preventScroll: true });
  });

  // End goes to the end at once: an animated scroll aims at the end as it
  // was when the key was pressed, and cards drawn on the way, taller than
  // their estimates, make the list longer.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'End' || event.defaultPrevented || event.altKey || event.shiftKey || event.metaKey) return;
    event.preventDefault();
    event.currentTarget.scrollTop = event.currentTarget.scrollHeight;
  };

  const { columns } = layout;
  const gridColumns = `repeat(${columns}, minmax(${CARD_MIN_WIDTH}px, 1fr))`;
  // Each drawn card's id in its section: the host's, with its place added
  // for a repeated id (only a hand-edited vault has one).
  const drawnItems = drawn.sections.map((part): DrawnItems => {
    const section = layout.sections[part.index];
    const first = part.rowsFrom * columns;
    const cards: string[] = [];
    const seen = new Set<string>();
    for (let index = first; index < Math.min(section.hosts.length, part.rowsTo * columns); index++) {
      const { id } = section.hosts[index];
      cards.push(seen.has(id) ? `${id}#${index}` : id);
      seen.add(id);
    }
    return { section: section.key, cards, comesIn: (card) => comesIn(part.index, first + card) };
  });
  const keys = useDrawnKeys(drawnItems);

  const grid = (section: HomeSection, part: DrawnSection, items: DrawnItems, sectionKey: number) => {
    const cardKeys = keys.cards.get(sectionKey)!;
    const first = part.rowsFrom * columns;
    const cards = items.cards.map((id, card) => {
      const host = section.hosts[first + card];
      const key = cardKeys.keyOf.get(id)!;
      return (
        <HostCard
          key={key}
          host={host}
          favourite={favSet.has(host.id)}
          place={first + card + 1}
          comeIn={cardKeys.own.has(key)}
          t={t}
          onConnect={connect}
          onToggleFavourite={toggleFav}
          onMenu={openMenu}
        />
      );
    });
    const style = { gridTemplateColumns: gridColumns, paddingTop: part.spaceAbove, paddingBottom: part.spaceBelow };
    return (
      <div className="host-grid" style={style}>
        {cards}
      </div>
    );
  };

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
      <div className="home-body" ref={bodyRef} tabIndex={-1} onKeyDown={onKeyDown}>
        {hosts.length === 0 ? (
          <div className="welcome">
            <h2>Brenvik Clone</h2>
            <p>{t('welcome_sub')}</p>
            <button className="primary" onClick={() => onEditHost(null)}>
              {t('new_host')}
            </button>
          </div>
        ) : null}
        {drawn.spaceAbove > 0 ? <div style={{ height: drawn.spaceAbove, flexShrink: 0 }} /> : null}
        {drawn.sections.map((part, drawnIndex) => {
          const section = layout.sections[part.index] as HomeSection;
          const toggle = section.kind === 'group' ? () => toggleGroup(section.group!.id) : undefined;
          const key = keys.sections.keyOf.get(section.key)!;
          return (
            <div className="home-section" key={key}>
              <div className="home-sec-head" onClick={toggle}>
                {head(section)}
              </div>
              {section.folded ? null : grid(section, part, drawnItems[drawnIndex], key)}
            </div>
          );
        })}
        {drawn.spaceBelow > 0 ? <div style={{ height: drawn.spaceBelow, flexShrink: 0 }} /> : null}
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

