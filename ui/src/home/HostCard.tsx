// One saved host in the home view's grid: a click connects, the star toggles
// the favourite, a right click opens the card menu. Drawn again only when
// one of its properties changes (the handlers stay the same functions), so
// that a vault reload redraws only the cards of changed hosts. The grid
// hands a card's element over to another host as the view moves.
import { memo, useLayoutEffect, useRef, type CSSProperties, type MouseEvent } from 'react';
import type { Host } from '../bridge';
import type { Translate } from '../i18n/useTranslate';
import { hostIcon } from './hostLists';

export interface HostCardProps {
  host: Host;
  favourite: boolean;
  // Its place among the section's cards, from 1: the theme delays each
  // card's coming in by it.
  place: number;
  // Whether it comes in (the theme's animation): true only for an element
  // made for it, from its first drawing on; an element handed over from
  // another host shows it at once.
  comeIn: boolean;
  t: Translate;
  onConnect: (host: Host) => void;
  onToggleFavourite: (hostId: string) => void;
  onMenu: (host: Host, x: number, y: number) => void;
}

const ALREADY_IN: CSSProperties = { animation: 'none' };

export const HostCard = memo(function HostCard({ host, favourite, place, comeIn, t, onConnect, onToggleFavourite, onMenu }: HostCardProps) {
  // Handed over with the focus in it (its star), the element lets the focus
  // go: the star would stand for another host than the one focused.
  const element = useRef<HTMLDivElement>(null);
  const shownHost = useRef(host.id);
  useLayoutEffect(() => {
    if (shownHost.current === host.id) return;
    shownHost.current = host.id;
    const active = document.activeElement;
    if (active instanceof HTMLElement && element.current?.contains(active)) active.blur();
  }, [host.id]);
  const address = `${host.username}@${host.hostname}:${host.port}`;
  const tags = host.tags ?? [];
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    onMenu(host, event.clientX, event.clientY);
  };
  return (
    <div
      ref={element}
      className="host-card"
      data-place={place % 4}
      style={comeIn ? undefined : ALREADY_IN}
      title={`${t('connect')} — ${address}`}
      onClick={() => onConnect(host)}
      onContextMenu={onContextMenu}
    >
      {host.color ? <div className="hc-color" style={{ background: host.color }} /> : null}
      <div className="hc-ico">{hostIcon(host)}</div>
      <div className="hc-main">
        <div className="hc-label">{host.label || host.hostname}</div>
        <div className="hc-sub">{address}</div>
        {tags.length > 0 ? (
          <div className="hc-tags">
            {tags.map((tag, index) => (
              <span key={index} className="tag-chip">
                {tag}
              </span>
            ))}
          </div>
        ) : null}
      </div>
      <button
        className={favourite ? 'mini-btn fav-star on' : 'mini-btn fav-star'}
        title="★"
        onClick={(event) => {
          event.stopPropagation();
          onToggleFavourite(host.id);
        }}
      >
        {favourite ? '★' : '☆'}
      </button>
      <span className="hc-key">{host.authKind === 'identity' ? '🔑' : ''}</span>
    </div>
  );
});
