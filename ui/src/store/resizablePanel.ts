// The hook behind the page's splitters: a panel size in pixels, kept in local
// storage under its own key, changed by dragging the splitter.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { pageStorage, readText, writeText, type KeyValueStorage } from '../util/storage';

export interface PanelOptions {
  axis: 'x' | 'y';
  invert: boolean; // dragging towards smaller coordinates makes the panel larger
  min: number;
  max?: number;
  initial: number;
  storageKey: string;
}

// The stored size when it is greater than 0, else `initial`.
export function initialPanelSize(stored: string | null, initial: number): number {
  const value = Number(stored ?? '');
  return value > 0 ? value : initial;
}

// The size while dragging: the pointer's travel since the press (negated when
// inverted) added to the size at the press, limited to `max`, then to `min`.
export function draggedPanelSize(
  sizeAtPress: number,
  coordinateAtPress: number,
  coordinate: number,
  options: Pick<PanelOptions, 'invert' | 'min' | 'max'>,
): number {
  const travel = coordinate - coordinateAtPress;
  let size = sizeAtPress + (options.invert ? -travel : travel);
  if (options.max !== undefined) size = Math.min(size, options.max);
  return Math.max(size, options.min);
}

export interface ResizablePanel {
  size: number;
  onMouseDown: (event: ReactMouseEvent) => void;
}

export function useResizablePanel(options: PanelOptions, storage: KeyValueStorage = pageStorage()): ResizablePanel {
  const [size, setSize] = useState(() => initialPanelSize(readText(storage, options.storageKey), options.initial));
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const stopRef = useRef<(() => void) | null>(null);

  // A drag in progress ends with the component.
  useEffect(() => () => stopRef.current?.(), []);

  const onMouseDown = useCallback(
    (event: ReactMouseEvent) => {
      event.preventDefault();
      const { axis, storageKey } = optionsRef.current;
      const coordinateOf = (e: { clientX: number; clientY: number }) => (axis === 'x' ? e.clientX : e.clientY);
      const coordinateAtPress = coordinateOf(event);
      const sizeAtPress = sizeRef.current;
      const body = document.body.style;
      body.cursor = axis === 'x' ? 'col-resize' : 'row-resize';
      body.userSelect = 'none';

      const onMove = (move: MouseEvent) => {
        const next = draggedPanelSize(sizeAtPress, coordinateAtPress, coordinateOf(move), optionsRef.current);
        sizeRef.current = next;
        setSize(next);
      };
      const stop = () => {
        window.removeEventListener('mousemove', onMove);
        window.removeEventListener('mouseup', stop);
        stopRef.current = null;
        writeText(storage, storageKey, String(sizeRef.current));
        body.cursor = '';
        body.userSelect = '';
      };
      stopRef.current?.();
      stopRef.current = stop;
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseup', stop);
    },
    [storage],
  );

  return { size, onMouseDown };
}
