import { describe, expect, it } from 'vitest';
import { HIGHLIGHT_RULES, findMatches } from './highlightRules';

const IP = '#79b8ff'; // rules 1 and 3
const MODE = '#5c9a8f';
const PATH = '#66e0e0'; // rules 4 and 6
const NUM = '#c678dd';
const AT = '#98c379';
const STR = '#e5c07b';
const BAD = '#f26d6d';
const WARN = '#ffd866';
const GOOD = '#a5e07b';

type Expected = [col: number, length: number, colour: string];

// Each row: its text, every match in registration order, and, where matches
// overlap, the colour each cell shows (the earlier match wins), one letter
// per cell: . none, b IP/option, m mode, c path/URL, n number, g user@host,
// y string, r error, w warning, k success.
const LETTER: Record<string, string> = { [IP]: 'b', [MODE]: 'm', [PATH]: 'c', [NUM]: 'n', [AT]: 'g', [STR]: 'y', [BAD]: 'r', [WARN]: 'w', [GOOD]: 'k' };

const q90 = 'x'.repeat(90);
const q91 = 'x'.repeat(91);

const ROWS: Array<{ text: string; matches: Expected[]; shown?: string }> = [
  {
    text: '10.0.0.1:22',
    matches: [[0, 11, IP], [0, 2, NUM], [3, 1, NUM], [5, 1, NUM], [7, 1, NUM], [9, 2, NUM]],
    shown: 'bbbbbbbbbbb',
  },
  { text: 'drwxr-xr-x 2 root root 4096 src', matches: [[0, 10, MODE], [11, 1, NUM], [23, 4, NUM]] },
  {
    // The leading hyphen takes the option colour, the rest the mode colour.
    text: '-rw-r--r-- 1 me me 12K notes.txt',
    matches: [[1, 9, MODE], [0, 10, IP], [11, 1, NUM], [19, 3, NUM]],
    shown: 'bmmmmmmmmm.n.......nnn..........',
  },
  { text: '-rw-r--r--. 1 a b', matches: [[0, 10, IP], [12, 1, NUM]], shown: 'bbbbbbbbbb..n....' },
  {
    // A 10-letter word inside a string keeps the mode colour; an error word
    // inside a string shows the string colour.
    text: 'echo "connection error here"',
    matches: [[6, 10, MODE], [5, 23, STR], [17, 5, BAD]],
    shown: '.....ymmmmmmmmmmyyyyyyyyyyyy',
  },
  { text: `"${q90}"`, matches: [[0, 92, STR]] },
  { text: `"${q91}"`, matches: [] },
  { text: `'it works'`, matches: [[0, 10, STR]] },
  { text: 'Error ERROR error errors', matches: [[0, 5, BAD], [6, 5, BAD], [12, 5, BAD]] },
  { text: 'fatal: access denied, connection refused, host unreachable, failed', matches: [[22, 10, MODE], [0, 5, BAD], [14, 6, BAD], [33, 7, BAD], [47, 11, BAD], [60, 6, BAD]] },
  { text: 'warn WARNING warned', matches: [[0, 4, WARN], [5, 7, WARN]] },
  // A 9- or 10-letter lower-case word before a blank takes the mode colour.
  { text: 'ok done running active listening SUCCESS oks', matches: [[23, 9, MODE], [0, 2, GOOD], [3, 4, GOOD], [8, 7, GOOD], [16, 6, GOOD], [23, 9, GOOD], [33, 7, GOOD]] },
  { text: 'user@host.example.com:~/src$', matches: [[22, 5, PATH], [0, 21, AT]] },
  { text: 'ls -la --color=auto foo-bar', matches: [[3, 3, IP], [7, 7, IP]] },
  { text: 'cd /var/log/nginx', matches: [[3, 14, PATH]] },
  { text: '1.5G 20MiB 3KB 7T 42', matches: [[0, 4, NUM], [5, 5, NUM], [11, 3, NUM], [15, 2, NUM], [18, 2, NUM]] },
  {
    text: 'see https://127.0.0.1:8080/x?y=1 now',
    matches: [
      [12, 14, IP],
      [10, 11, PATH], [22, 6, PATH],
      [12, 3, NUM], [16, 1, NUM], [18, 1, NUM], [20, 1, NUM], [22, 4, NUM], [31, 1, NUM],
      [4, 28, PATH],
    ],
    shown: '....ccccccccbbbbbbbbbbbbbbcccccn....',
  },
  { text: '', matches: [] },
];

function shownColours(text: string, matches: Expected[]): string {
  const cells: string[] = [...text].map(() => '.');
  for (const [col, length, colour] of [...matches].reverse()) {
    for (let x = col; x < col + length; x++) cells[x] = LETTER[colour];
  }
  return cells.join('');
}

describe('highlight rules', () => {
  it('are the eleven rules in order', () => {
    expect(HIGHLIGHT_RULES.map((rule) => rule.colour)).toEqual([IP, MODE, IP, PATH, NUM, PATH, AT, STR, BAD, WARN, GOOD]);
    expect(HIGHLIGHT_RULES.every((rule) => rule.pattern.global)).toBe(true);
  });

  it.each(ROWS)('$text', ({ text, matches, shown }) => {
    const found = findMatches(text).map((m): Expected => [m.col, m.length, m.colour]);
    expect(found).toEqual(matches);
    if (shown !== undefined) expect(shownColours(text, found)).toBe(shown.padEnd(text.length, '.').slice(0, text.length));
  });

  it('start every search at the row start, whatever the previous row left', () => {
    expect(findMatches('a 1')).toEqual([{ col: 2, length: 1, colour: NUM }]);
    expect(findMatches('7')).toEqual([{ col: 0, length: 1, colour: NUM }]);
  });
});
