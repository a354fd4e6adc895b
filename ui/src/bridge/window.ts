// The page's own window: minimize, toggle maximize, close, and moving it by
// its drag region.
//
// Drag region: an element with the attribute `data-vlm-drag-region` (no value
// or "true") moves the window when the primary button is pressed directly on
// it; the second press of a double click toggles maximize instead. A press on
// a child of the element (a tab, a button) does neither.
import { operate } from './transport';

export const DRAG_REGION_ATTRIBUTE = 'data-vlm-drag-region';

export const appWindow = {
  minimize: () => operate<null>('window.minimize'),
  toggleMaximize: () => operate<null>('window.toggle_maximize'),
  close: () => operate<null>('window.close'),
  startDragging: () => operate<null>('window.start_dragging'),
  isMaximized: () => operate<boolean>('window.is_maximized'),
};

export type DragAction = 'drag' | 'toggle-maximize' | null;

// What a mouse press on an element does: `attribute` is the pressed element's
// drag-region attribute (null when absent).
export function dragActionFor(attribute: string | null, button: number, clickCount: number): DragAction {
  if (attribute === null || (attribute !== '' && attribute !== 'true')) return null;
  if (button !== 0) return null;
  return clickCount === 2 ? 'toggle-maximize' : 'drag';
}

export function installDragRegion(target: Document = document): void {
  target.addEventListener('mousedown', (event: MouseEvent) => {
    const element = event.target instanceof Element ? event.target : null;
    const action = dragActionFor(element?.getAttribute(DRAG_REGION_ATTRIBUTE) ?? null, event.button, event.detail);
    if (!action) return;
    event.preventDefault();
    const op = action === 'drag' ? 'window.start_dragging' : 'window.toggle_maximize_from_drag';
    operate(op).catch((reason) => console.error(reason));
  });
}
