// Native dialogs of the host. Each resolves when the user has answered; the
// page goes on meanwhile.
//
// installDialogReplacements() replaces the page's alert and confirm:
// alert(text) shows a native message box and returns at once; confirm(text)
// asks a native OK/Cancel question and returns a promise of true (OK) or
// false. Code that asks with confirm must await it.
import { operate } from './transport';

export type DialogKind = 'info' | 'warning' | 'error';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
}

export interface AskOptions extends MessageOptions {
  okLabel?: string;
  cancelLabel?: string;
}

export interface OpenOptions {
  title?: string;
  filters?: FileFilter[];
  multiple?: boolean; // only false: one path is chosen
  directory?: boolean;
  defaultPath?: string;
}

export interface SaveOptions {
  title?: string;
  filters?: FileFilter[];
  defaultPath?: string;
}

type Buttons = 'ok' | 'ok_cancel' | 'yes_no';

function box(message: string, buttons: Buttons, options: AskOptions = {}): Promise<boolean> {
  const args: Record<string, unknown> = { message, buttons };
  for (const [key, value] of Object.entries(options)) if (value !== undefined) args[key] = value;
  return operate<boolean>('dialog.message', args);
}

// A message box with one OK button.
export async function message(text: string, options?: MessageOptions): Promise<void> {
  await box(text, 'ok', options);
}

// A yes/no question: true when the affirmative button was chosen.
export function ask(text: string, options?: AskOptions): Promise<boolean> {
  return box(text, 'yes_no', options);
}

// An OK/Cancel question: true for OK.
export function confirm(text: string, options?: AskOptions): Promise<boolean> {
  return box(text, 'ok_cancel', options);
}

// The chosen file (or directory) path, or null when cancelled.
export function open(options: OpenOptions = {}): Promise<string | null> {
  return operate<string | null>('dialog.open', { ...options });
}

// The chosen path to save to, or null when cancelled.
export function save(options: SaveOptions = {}): Promise<string | null> {
  return operate<string | null>('dialog.save', { ...options });
}

export interface DialogGlobals {
  alert: (text?: string) => void;
  confirm: (text?: string) => unknown;
}

export function installDialogReplacements(target: DialogGlobals = window as unknown as DialogGlobals): void {
  target.alert = (text?: string) => {
    message(text === undefined ? '' : String(text)).catch((reason) => console.error(reason));
  };
  target.confirm = (text?: string) => confirm(text === undefined ? '' : String(text));
}
