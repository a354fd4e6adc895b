// Drawing only the rows in view: a list of many thousand rows (a directory
// listing, the home view's hosts) stays quick to show and to scroll. The rows
// above and below the drawn ones are stood for by empty space of their height.
//
// Rows of one fixed height are found by arithmetic (visibleRange); rows of
// differing heights by their tops (rangeBetween), which their owner works out
// again whenever a height changes.
import { useLayoutEffect, useState, type RefObject } from 'react';
import { flushSync } from 'react-dom';

export interface RowRange {
  first: number; // the first row drawn
  end: number; // one past the last row drawn
}

// The rows that meet the view from `scrollTop` over `viewHeight` pixels,
// with `overscan` more on either side, within 0..count.
export function visibleRange(scrollTop: number, viewHeight: number, rowHeight: number, count: number, overscan: number): RowRange {
  const first = Math.min(count, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan));
  const end = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscan);
  return { first, end: Math.max(first, end) };
}

// The rows that meet the span from `from` to `to` pixels, where row i takes
// the pixels from tops[i] up to tops[i + 1]: `tops` holds one entry more
// than there are rows (the last is the bottom of the last row) and never
// decreases. Binary searches: the cost does not grow with the rows drawn.
export function rangeBetween(tops: ArrayLike<number>, from: number, to: number): RowRange {
  const count = Math.max(0, tops.length - 1);
  // The first row whose bottom lies below `from`.
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid + 1] > from) high = mid;
    else low = mid + 1;
  }
  const first = low;
  // The first row from `first` on whose top is at or below `to`.
  high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid] >= to) high = mid;
    else low = mid + 1;
  }
  return { first, end: Math.max(first, low) };
}

export interface Viewport {
  scrollTop: number;
  height: number; // the visible height (clientHeight)
  width: number; // the inner width, scroll bar left out (clientWidth)
}

// The scrolling element's position and size, following its scrolling and
// its resizing. Read before the first paint, so that the first drawing
// already fills the view; after a scroll or a resize the rows are drawn at
// once, before the frame is painted (never a frame of empty space). While
// the element is hidden (no size) the last viewport stays: it is drawn as it
// was once it is shown again.
export function useViewport(element: RefObject<HTMLElement | null>): Viewport {
  const [viewport, setViewport] = useState<Viewport>({ scrollTop: 0, height: 0, width: 0 });
  useLayoutEffect(() => {
    const scroller = element.current;
    if (!scroller) return;
    const measure = () =>
      setViewport((last) => {
        const next = { scrollTop: scroller.scrollTop, height: scroller.clientHeight, width: scroller.clientWidth };
        if (next.height === 0 && next.width === 0) return last;
        return next.scrollTop === last.scrollTop && next.height === last.height && next.width === last.width ? last : next;
      });
    measure();
    const measureNow = () => flushSync(measure);
    scroller.addEventListener('scroll', measureNow, { passive: true });
    const observer = new ResizeObserver(measureNow);
    observer.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', measureNow);
      observer.disconnect();
    };
  }, [element]);
  return viewport;
}

// The rows of the scrolling element `list`, all `rowHeight` high, to draw.
export function useVisibleRows(list: RefObject<HTMLElement | null>, rowHeight: number, count: number, overscan = 10): RowRange {
  const viewport = useViewport(list);
  return visibleRange(viewport.scrollTop, viewport.height, rowHeight, count, overscan);
}
