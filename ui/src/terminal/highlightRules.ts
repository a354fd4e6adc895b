// The output colouring rules: which pieces of a terminal row get which colour.
//
// Pure: findMatches(text) lists every match of every rule in one row's text,
// rule by rule in the listed order, each rule's matches from left to right.
// Matches of different rules may overlap; where they do, the earlier one in
// this list is the one shown (OutputHighlighter registers accordingly).
export interface HighlightRule {
  pattern: RegExp; // global; searched from the start of each row
  colour: string;
}

export interface HighlightMatch {
  col: number; // position in the row's text, used as the cell column
  length: number;
  colour: string;
}

export const HIGHLIGHT_RULES: readonly HighlightRule[] = [
  // IPv4 address, optional port
  { pattern: /\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b/g, colour: '#79b8ff' },
  // mode string of a directory listing (also any lower-case word of 9 or 10 letters)
  { pattern: /\b[a-zrwx-]{9,10}(?=\s)/g, colour: '#5c9a8f' },
  // command-line option
  { pattern: /\B-{1,2}[a-zA-Z][\w-]*/g, colour: '#79b8ff' },
  // path
  { pattern: /[\w.~-]*\/[\w./~-]+/g, colour: '#66e0e0' },
  // size or whole number
  { pattern: /\b\d+(?:\.\d+)?[KMGT]i?B?\b|\b\d+\b/g, colour: '#c678dd' },
  // URL
  { pattern: /\bhttps?:\/\/[^\s"'<>]+/g, colour: '#66e0e0' },
  // user@host
  { pattern: /\b[A-Za-z_][\w.-]*@[A-Za-z_][\w.-]*\b/g, colour: '#98c379' },
  // quoted string
  { pattern: /"[^"\n]{1,90}"|'[^'\n]{1,90}'/g, colour: '#e5c07b' },
  // failure words
  { pattern: /\b(?:error|failed|denied|fatal|refused|unreachable)\b/gi, colour: '#f26d6d' },
  // warnings
  { pattern: /\bwarn(?:ing)?\b/gi, colour: '#ffd866' },
  // success words
  { pattern: /\b(?:success|ok|done|running|active|listening)\b/gi, colour: '#a5e07b' },
];

export function findMatches(text: string, rules: readonly HighlightRule[] = HIGHLIGHT_RULES): HighlightMatch[] {
  const matches: HighlightMatch[] = [];
  for (const { pattern, colour } of rules) {
    pattern.lastIndex = 0;
    for (let found = pattern.exec(text); found !== null; found = pattern.exec(text)) {
      // None of the rules can match nothing; stop rather than loop if one did.
      if (found[0].length === 0) break;
      matches.push({ col: found.index, length: found[0].length, colour });
    }
  }
  return matches;
}
