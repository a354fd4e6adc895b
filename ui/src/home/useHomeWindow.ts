// The part of the home view's sections to draw: the layout of them all
// (homeLayout.ts) at the body's width, and the sections and rows of cards in
// or near the view. Each drawing reads the heights of the heads and cards
// it drew for the first time (measuredHeights.ts); when they move the
// layout, the row at the top of the view keeps its place on the screen.
//
// Which drawn cards come in (the theme's card-in animation): those new to
// the list (its first showing, a filter, a new host, an unfolded group) that
// are drawn in view before the view next moves. Cards that scrolling brings
// into view, and those drawn ahead of the view, out of sight, are simply
// there.
import { useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { rangeBetween, useViewport } from '../util/visibleRows';
import { ROW_GAP, columnCount, drawnPart, homeLayout, type DrawnPart, type DrawnSection, type HomeLayout, type LayoutSection } from './homeLayout';
import { MeasuredHeights, cardChrome, naturalCardHeight } from './measuredHeights';
import { newInList } from './newInList';

// Pixels drawn beyond the view above and below it, so that scrolling shows
// cards already drawn.
const OVERSCAN = 400;

// The body's padding: where the sections begin and end, and the width they
// lose.
interface Inset {
  top: number;
  bottom: number;
  sides: number;
}

// The item at the top of the view before read heights moved the layout, and
// whether the view was at the end (where it stays).
interface Anchor {
  layout: HomeLayout;
  item: number;
  atEnd: boolean;
}

// The list as drawn last, and as it was before its last change.
interface Listing {
  sections: readonly LayoutSection[];
  before: readonly LayoutSection[];
  scrollTop: number;
}

export interface HomeWindow {
  layout: HomeLayout;
  drawn: DrawnPart;
  // Whether the card at `card` in section `section` (indexes into the
  // layout) comes in as it is drawn.
  comesIn: (section: number, card: number) => boolean;
}

// `body`: the scrolling element holding the sections, then drawn as `drawn`
// says: the space above, the sections (each a head and a grid), the space
// below.
export function useHomeWindow(body: RefObject<HTMLElement | null>, sections: readonly LayoutSection[]): HomeWindow {
  const viewport = useViewport(body);
  const [inset, setInset] = useState<Inset>({ top: 0, bottom: 0, sides: 0 });
  useLayoutEffect(() => {
    const style = getComputedStyle(body.current!);
    const px = (value: string) => parseFloat(value) || 0;
    setInset({ top: px(style.paddingTop), bottom: px(style.paddingBottom), sides: px(style.paddingLeft) + px(style.paddingRight) });
  }, [body]);

  const [heights] = useState(() => new MeasuredHeights());
  const [heightsVersion, setHeightsVersion] = useState(0);
  const contentWidth = Math.max(0, viewport.width - inset.sides);
  const columns = columnCount(contentWidth);
  const layout = useMemo(() => {
    heights.setCardWidth((contentWidth - (columns - 1) * ROW_GAP) / columns);
    return homeLayout(sections, columns, heights);
    // A new heightsVersion: heights read since have moved the layout.
  }, [sections, columns, contentWidth, heights, heightsVersion]);
  // A list shorter than where the view was pulls the view up to its end:
  // drawn from there at once (the body's scroll event comes a frame later).
  const scrollTop = Math.max(0, Math.min(viewport.scrollTop, inset.top + layout.tops[layout.tops.length - 1] + inset.bottom - viewport.height));
  const viewTop = scrollTop - inset.top;
  // Nothing before the body's size is known (read before the first paint):
  // the cards first drawn are those in view, and they come in.
  const drawn = viewport.width
    ? drawnPart(layout, viewTop - OVERSCAN, viewTop + viewport.height + OVERSCAN)
    : { spaceAbove: 0, sections: [], spaceBelow: layout.tops[layout.tops.length - 1] };

  // Until the view moves, what the list held before its last change.
  const listing = useRef<Listing>({ sections: [], before: [], scrollTop: 0 });
  let before = listing.current.before;
  if (sections !== listing.current.sections) before = listing.current.sections;
  else if (scrollTop !== listing.current.scrollTop) before = sections;
  useLayoutEffect(() => {
    listing.current = { sections, before, scrollTop };
  });
  const isNew = useMemo(() => (before === sections ? () => false : newInList(before)), [before, sections]);
  const comesIn = (section: number, card: number) => {
    const item = layout.firstItem[section] + 1 + Math.floor(card / layout.columns); // the card's row
    const inView = layout.tops[item] < viewTop + viewport.height && layout.tops[item + 1] > viewTop;
    return inView && isNew(layout.sections[section].key, layout.sections[section].hosts[card].id);
  };

  const anchor = useRef<Anchor | null>(null);
  useLayoutEffect(() => {
    const scroller = body.current;
    if (!scroller || scroller.clientHeight === 0) return;
    const kept = anchor.current;
    anchor.current = null;
    if (kept && kept.layout !== layout && kept.layout.sections === layout.sections && kept.layout.columns === layout.columns) {
      const shift = layout.tops[kept.item] - kept.layout.tops[kept.item];
      if (kept.atEnd) scroller.scrollTop = scroller.scrollHeight;
      else if (Math.abs(shift) > 0.5) scroller.scrollTop += shift;
    }
    const top = scroller.scrollTop - inset.top;
    const item = rangeBetween(layout.tops, top, top).first;
    // Only a row seen before is held in place: after a jump nothing drawn
    // has been seen yet, and moving the view would stop a scroll that the
    // web view animates (End, Home).
    const seen = item < layout.sectionOf.length && measured(layout, item, heights);
    if (measureDrawn(scroller, layout, drawn.sections, heights)) {
      const atEnd = scroller.scrollTop > 0 && scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
      if (seen || atEnd) anchor.current = { layout, item, atEnd };
      setHeightsVersion((version) => version + 1);
    }
  });

  return { layout, drawn, comesIn };
}

// Whether the heights of item `item` (a head or a row of cards) have been
// read: it has been drawn before.
function measured(layout: HomeLayout, item: number, heights: MeasuredHeights): boolean {
  const index = layout.sectionOf[item];
  const section = layout.sections[index];
  const row = item - layout.firstItem[index] - 1;
  if (row < 0) return heights.hasHead(section.key);
  const end = Math.min(section.hosts.length, (row + 1) * layout.columns);
  for (let card = row * layout.columns; card < end; card++) if (!heights.hasCard(section.hosts[card])) return false;
  return true;
}

// Reads the heights of the drawn heads and cards not read before; answers
// whether the layout worked with any other height.
function measureDrawn(body: HTMLElement, layout: HomeLayout, drawn: readonly DrawnSection[], heights: MeasuredHeights): boolean {
  const elements = body.querySelectorAll<HTMLElement>(':scope > .home-section');
  let changed = false;
  let chrome: number | null = null;
  drawn.forEach((part, index) => {
    const element = elements[index];
    const section = layout.sections[part.index];
    if (!element) return;
    const head = element.firstElementChild as HTMLElement;
    if (!heights.hasHead(section.key) && heights.noteHead(section.key, head.getBoundingClientRect().height)) changed = true;
    const cards = element.querySelector(':scope > .host-grid')?.children;
    if (!cards) return;
    const first = part.rowsFrom * layout.columns;
    for (let k = 0; k < cards.length; k++) {
      const host = section.hosts[first + k];
      if (!host || heights.hasCard(host)) continue;
      const card = cards[k] as HTMLElement;
      chrome ??= cardChrome(card);
      if (heights.noteCard(host, naturalCardHeight(card, chrome))) changed = true;
    }
  });
  return changed;
}
