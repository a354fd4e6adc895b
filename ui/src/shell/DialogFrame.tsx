// DialogFrame: the overlay and box every modal dialog of the shell sits in.
// A mouse-down on the overlay itself closes the dialog (when `onClose` is
// given); one that starts inside the box does not, so a drag from a field
// that ends outside the box closes nothing. No key closes it.
import type { ReactNode } from 'react';

export interface DialogFrameProps {
  className: string; // the box's classes, "modal" and its size class
  onClose?: () => void;
  children: ReactNode;
}

export function DialogFrame({ className, onClose, children }: DialogFrameProps) {
  return (
    <div className="modal-overlay" onMouseDown={(event) => event.target === event.currentTarget && onClose?.()}>
      <div className={className}>{children}</div>
    </div>
  );
}
