// Real input for the window under Xvfb through xdotool: what WebDriver cannot
// reach (the program's native GTK dialogs, the web view's own context menu, a
// real pointer), and the clipboard as other programs see it. Under bare Xvfb
// there is no window manager: keys reach a window only after `focus`
// (xdotool windowfocus --sync).
import { execFileSync } from 'node:child_process';

// Runs xdotool on the test's display (`env.DISPLAY`); answers its output.
export function xdotool(env, ...args) {
  // Its complaints (a window gone meanwhile) stay with the thrown error.
  return execFileSync('xdotool', args.map(String), { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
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

// Binds each of `characters` to a key of its own among those the layout
// leaves empty, until the answer is called; xdotool then types them as keys
// of the layout. Its own way with a character the layout lacks binds a spare
// key for the press and binds it back right after: a busy window that reads
// the press only then reads no character at all.
export function bindSpareKeys(env, characters) {
  const xmodmap = (...args) => execFileSync('xmodmap', args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const spare = xmodmap('-pke')
    .split('\n')
    .flatMap((line) => /^keycode\s+(\d+)\s*=\s*$/.exec(line)?.[1] ?? []);
  const wanted = [...new Set(characters)];
  if (wanted.length > spare.length) throw new Error(`${wanted.length} characters to bind, ${spare.length} spare keys`);
  // The last ones: xdotool's own binding takes the first spare key.
  const keys = spare.slice(spare.length - wanted.length);
  const bind = (symbols) => {
    if (keys.length) xmodmap(...keys.flatMap((code, i) => ['-e', `keycode ${code} = ${symbols[i]}`]));
  };
  bind(wanted.map((character) => `U${character.codePointAt(0).toString(16).toUpperCase()}`));
  return () => bind(keys.map(() => ''));
}

// xdotool's `--shell` answer ("X=12\nY=34\n...") as numbers by name.
function shellValues(text) {
  return Object.fromEntries(text.split('\n').map((line) => line.split('=')).map(([name, value]) => [name, Number(value)]));
}

// Moves the pointer to (x, y) inside window `id` and clicks `button`
// (1 left, 2 middle, 3 right) `times` times in a row (2: a double click). A
// pointer already there is not moved: `mousemove --sync` waits for a motion,
// and for none it waits some 15 s.
export function clickAt(env, id, x, y, button = 1, times = 1) {
  const origin = shellValues(xdotool(env, 'getwindowgeometry', '--shell', id));
  const pointer = shellValues(xdotool(env, 'getmouselocation', '--shell'));
  if (pointer.X !== origin.X + x || pointer.Y !== origin.Y + y) xdotool(env, 'mousemove', '--sync', '--window', id, x, y);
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until a window named `name` (and not among the ids `exclude`) is
// shown; answers it ({ id, name }).
export async function waitForWindow(env, name, exclude = [], timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const shown = visibleWindows(env).find((w) => w.name === name && !exclude.includes(w.id));
    if (shown) return shown;
    await sleep(100);
  }
  throw new Error(`no window named "${name}" was shown`);
}

// True once window `id` is no longer shown, false if it still is after
// `timeoutMs`.
async function gone(env, id, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (!visibleWindows(env).some((w) => w.id === id)) return true;
    await sleep(100);
  }
  return false;
}

async function waitUntilGone(env, id, timeoutMs = 20000) {
  if (await gone(env, id, timeoutMs)) return;
  throw new Error(`window ${id} stayed open`);
}

// Answers the program's next GTK dialog, found by its title (a message box
// bears the product's name, as the main window does: exclude that one's
// id), and waits until it has closed. The file dialogs' titles, when the
// page gives none: "Open", "Select Folder", "Save As". `answer`:
//   "ok"        Return: OK of a message box; a save dialog's offered name
//               in the folder it opened in
//   "cancel"    Escape
//   { open }    an open dialog: the location field (Ctrl+L), the path, Return
//   { save }    a save dialog: the whole name field replaced by the path, Return
// GTK completes a typed path as it goes, reading each folder named: a path
// under "~/" (the program's HOME) keeps that quick even when the machine is
// busy, where one under /tmp may lose keys.
export async function answerDialog(env, title, answer, exclude = []) {
  if (answer !== 'ok' && answer !== 'cancel' && answer?.open === undefined && answer?.save === undefined) {
    throw new Error(`unknown answer ${JSON.stringify(answer)}`);
  }
  const dialog = await waitForWindow(env, title, exclude);
  const press = async () => {
    focus(env, dialog.id);
    if (answer.open !== undefined) {
      key(env, 'ctrl+l'); // also selects what the field holds
      await sleep(300);
      typeText(env, answer.open);
    } else if (answer.save !== undefined) {
      key(env, 'ctrl+a');
      typeText(env, answer.save);
    }
    await sleep(300); // a path's completion settles
    key(env, answer === 'cancel' ? 'Escape' : 'Return');
  };
  // GTK lays out and focuses its fields once the window is mapped; keys that
  // come before are lost.
  await sleep(300);
  await press();
  // A busy GTK may lose keys: the answer is given again while the dialog
  // stays (focusing fails once it has gone).
  for (let attempt = 0; attempt < 3 && !(await gone(env, dialog.id, 4000)); attempt++) {
    try {
      await press();
    } catch {
      // gone meanwhile
    }
  }
  await waitUntilGone(env, dialog.id);
}
