// Links in terminal output open in the system's browser, through the window
// layer ("browser.open"), which takes http and https addresses only. The page
// itself never navigates or opens a window for them.
import { operate } from '../bridge';

const WEB_ADDRESS = /^https?:\/\//i;

export function openLink(_event: MouseEvent, uri: string): void {
  if (!WEB_ADDRESS.test(uri)) return;
  operate('browser.open', { url: uri }).catch((reason) => console.warn('opening a link failed:', reason));
}
