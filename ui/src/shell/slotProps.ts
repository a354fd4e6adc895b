// What the shell hands the views that fill its slots (slots.tsx), and what
// they hand back. Kept apart from the slots, which import those views, so
// that the views' imports run one way: view -> slotProps, never back to the
// slots.
import type { ReactNode } from 'react';

// Every dialog of the dialog slot.
export interface DialogProps {
  onClose: () => void;
}

// What the update prompt adds to the shell: the tab bar's badge, the main
// menu's first entry with its separator, and the overlay while installing.
export interface UpdatePromptParts {
  badge: ReactNode;
  menuEntry: ReactNode;
  overlay: ReactNode;
}
