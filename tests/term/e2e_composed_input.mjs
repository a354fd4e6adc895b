// End to end: what the user types reaches the shell byte for byte, in a local
// terminal tab of the real program (test build) under an X server of its own,
// with real X key events (xdotool) on the Spanish and US layouts: dead-key
// accents, compose sequences, GTK's Unicode entry, emoji and other characters
// outside the BMP typed as keys (as X emoji pickers type them), CJK, and
// plain and control keys around them.
//
//   node e2e_composed_input.mjs PROGRAM
//
// The tab's shell hands the terminal to a reader that takes it raw and keeps
// each line, up to the carriage return of Return, in a file: the exact bytes
// the program in the terminal received, nothing edited or interpreted. One
// check per row of the table, in one session of the window; prints "N passed,
// M failed"; exit status 0 only when every row passed.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { check, equal, finish, setupFailed } from '../window/checks.mjs';
import { KEYS, WebDriver, pollUntil, startXvfb, tempHome } from '../window/driver.mjs';
import { bindSpareKeys, focus, windowNamed, xdotool } from '../window/xdo.mjs';

const [program] = process.argv.slice(2);
if (!program) {
  console.error('usage: node e2e_composed_input.mjs PROGRAM');
  process.exit(2);
}

// Steps: key names pressed one after another (xdotool's names), or text typed
// as xdotool types it (each character missing from the layout bound to a
// spare key of its own for the row, as X emoji pickers bind them). `expect`
// is what the shell receives before the closing Return.
const keys = (names) => ['key', ...names.split(' ')];
const text = (typed) => ['type', typed];
// Spanish, with the Menu key as the compose key.
const ES = ['-layout', 'es', '-option', '', '-option', 'compose:menu'];
const US = ['-layout', 'us', '-option', ''];
const ROWS = [
  // First, as a new user would: the terminal has seen no composition yet.
  { layout: US, what: 'emoji typed as keys, around plain keys', steps: [text('echo 😀x'), text('🎉y')], expect: 'echo 😀x🎉y' },
  { layout: US, what: 'CJK between emoji and plain keys', steps: [text('echo A😀B日本C🎉D')], expect: 'echo A😀B日本C🎉D' },
  { layout: US, what: 'CJK outside the BMP', steps: [text('a 𠮷野家 b')], expect: 'a 𠮷野家 b' },
  { layout: US, what: 'the input method\'s Unicode entry (Ctrl+Shift+U) between blanks',
    steps: [keys('a space ctrl+shift+u e 9 space space ctrl+shift+u 1 f 6 0 0 space b')], expect: 'a é 😀b' },
  { layout: ES, what: 'acute and diaeresis between blanks', steps: [keys('e c h o space 2 space dead_acute e space dead_acute o dead_diaeresis u z')],
    expect: 'echo 2 é óüz' },
  { layout: ES, what: 'grave, circumflex, diaeresis, tilde and acute, lower and upper case',
    steps: [keys('dead_grave a dead_grave A dead_circumflex e dead_circumflex E dead_diaeresis i dead_diaeresis I dead_tilde n dead_tilde N dead_acute U')],
    expect: 'àÀêÊïÏñÑÚ' },
  // The tilde is on the AltGr level: the keys after it are still their own.
  { layout: ES, what: 'Backspace and Enter after a tilde', steps: [keys('dead_tilde n BackSpace dead_tilde o')], expect: 'ñ\x7fõ' },
  { layout: ES, what: 'a dead key followed by a blank gives the accent itself',
    steps: [keys('a space dead_acute space dead_grave space dead_circumflex space dead_diaeresis space dead_tilde space b')], expect: "a '`^\"~b" },
  { layout: ES, what: 'arrows, Tab and Ctrl keys between accents are unchanged', steps: [keys('dead_acute a Left dead_acute e Right Up Down ctrl+a ctrl+c Tab dead_grave o')],
    expect: 'á\x1b[Dé\x1b[C\x1b[A\x1b[B\x01\x03\tò' },
  { layout: ES, what: 'a dead key that Backspace drops sends nothing', steps: [keys('x dead_acute BackSpace y')], expect: 'xy' },
  { layout: ES, what: 'compose sequences between blanks',
    steps: [keys('a space Multi_key apostrophe e space Multi_key o c space Multi_key quotedbl u Multi_key minus greater b')], expect: 'a é © ü→b' },
];

const home = tempHome();
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh', LANG: 'C.UTF-8' };
const received = path.join(home.HOME, 'received');
// Takes the terminal raw (no echo, no line editing, Ctrl+C a byte like any
// other) and appends each line it reads, up to a carriage return, to a file,
// which it makes once the terminal is raw.
writeFileSync(path.join(home.HOME, 'read-lines.py'), `import os, sys, tty
tty.setraw(0)
pending = b''
with open(sys.argv[1], 'ab', buffering=0) as out:
    while chunk := os.read(0, 4096):
        *lines, pending = (pending + chunk).split(b'\\r')
        for line in lines:
            out.write(line + b'\\n')
`);
// JSON with DEL escaped too.
const shown = (line) => JSON.stringify(line).replace(/\x7f/g, '\\u007f');
const receivedLines = () => (existsSync(received) ? readFileSync(received).toString('latin1').split('\n').slice(0, -1) : []);
let driver = null;

try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.statusbar .sb-btn:nth-child(2)');`);
  const windowId = windowNamed(env, 'Velmoran SSH Client');
  await driver.exec(`document.querySelector('.statusbar .sb-btn:nth-child(2)').click(); return true;`);
  await driver.waitFor(`const rows = document.querySelector('.tab-pane:not([hidden]) .xterm-rows');
    return rows && /[$#]/.test(rows.textContent);`);
  await driver.typeInto('.tab-pane:not([hidden]) .xterm-helper-textarea', `exec python3 ~/read-lines.py ~/received${KEYS.ENTER}`);
  await pollUntil(() => existsSync(received), Boolean, 'the reader');
  focus(env, windowId);

  let layout = null;
  for (const row of ROWS) {
    await check(`${row.what}: ${shown(row.expect)}`, async () => {
      if (row.layout !== layout) {
        execFileSync('setxkbmap', row.layout, { env });
        layout = row.layout;
      }
      const before = receivedLines().length;
      const typed = row.steps.flatMap(([kind, ...args]) => (kind === 'type' ? [...args.join('')] : []));
      const unbind = bindSpareKeys(env, typed.filter((character) => character.codePointAt(0) > 0x7e));
      let lines;
      try {
        for (const [kind, ...args] of row.steps) {
          if (kind === 'key') xdotool(env, 'key', ...args);
          else xdotool(env, 'type', '--delay', 60, ...args);
        }
        xdotool(env, 'key', 'Return');
        lines = await pollUntil(receivedLines, (lines) => lines.length > before, 'the line', 10000);
      } finally {
        unbind();
      }
      // The bytes as UTF-8: a stray byte shows, a broken one as U+FFFD.
      const line = Buffer.from(lines[before], 'latin1').toString('utf8');
      if (line !== row.expect) throw new Error(`received ${shown(line)}`);
      equal(lines.length, before + 1, 'lines received');
    });
  }
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  await home.remove();
}

finish();
