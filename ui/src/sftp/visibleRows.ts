// Drawing only the rows in view: a directory of many thousand entries stays
// quick to show and to scroll. Rows have one fixed height; the rows above and
// below the drawn ones are stood for by empty space of their height.
import { useEffect, useState, type RefObject } from 'react';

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

interface Viewport {
  scrollTop: number;
  height: number;
}

// The rows of the scrolling element `list` to draw, following its scrolling
// and its size.
export function useVisibleRows(list: RefObject<HTMLElement | null>, rowHeight: number, count: number, overscan = 10): RowRange {
  const [viewport, setViewport] = useState<Viewport>({ scrollTop: 0, height: 0 });
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const measure = () => setViewport({ scrollTop: element.scrollTop, height: element.clientHeight });
    measure();
    element.addEventListener('scroll', measure, { passive: true });
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => {
      element.removeEventListener('scroll', measure);
      observer.disconnect();
    };
  }, [list]);
  return visibleRange(viewport.scrollTop, viewport.height, rowHeight, count, overscan);
}
