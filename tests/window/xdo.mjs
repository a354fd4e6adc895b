// Real input for the window under Xvfb through xdotool: what WebDriver cannot
// reach (the program's native GTK dialogs, the web view's own context menu, a
// real pointer), and the clipboard as other programs see it. Under bare Xvfb
// there is no window manager: keys reach a window only after `focus`
// (xdotool windowfocus --sync).
import { execFileSync } from 'node:child_process';

// Runs xdotool on the test's display (`env.DISPLAY`); answers its output.
export function xdotool(env, ...args) {
  return execFileSync('xdotool', args.map(String), { env, encoding: 'utf8' }).trim();
}

// The mapped windows on the display, as [{ id, name }], oldest first.
export function visibleWindows(env) {
  let ids;
  try {
    ids = xdotool(env, 'search', '--onlyvisible', '--name', '').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
  return ids.map((id) => {
    try {
      return { id, name: xdotool(env, 'getwindowname', id) };
    } catch {
      return { id, name: null }; // gone meanwhile
    }
  });
}

export function focus(env, id) {
  xdotool(env, 'windowfocus', '--sync', id);
}

// Presses keys (xdotool names: "Return", "ctrl+l") in the focused window.
export function key(env, ...keys) {
  xdotool(env, 'key', '--clearmodifiers', ...keys);
}

export function typeText(env, text) {
  xdotool(env, 'type', '--delay', 5, text);
}

// Moves the pointer to (x, y) inside window `id` and clicks `button`
// (1 left, 3 right) `times` times in a row (2: a double click).
export function clickAt(env, id, x, y, button = 1, times = 1) {
  xdotool(env, 'mousemove', '--sync', '--window', id, x, y);
  xdotool(env, 'click', '--repeat', times, '--delay', 80, button);
}

// The id of the mapped window titled `name`; fails when there is none.
export function windowNamed(env, name) {
  const found = visibleWindows(env).find((window) => window.name === name);
  if (!found) throw new Error(`no window named ${name}`);
  return found.id;
}

// The text on the display's clipboard (the CLIPBOARD selection) as another
// program reads it, through xclip; null when nothing owns it.
export function clipboardText(env) {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env, encoding: 'utf8', timeout: 5000 });
  } catch {
    return null;
  }
}
