// The options every terminal of the page is made with; the rest keep the
// library's defaults (80 by 24 until the first fit, the document renderer).
import type { ITerminalOptions, ITheme } from '@xterm/xterm';

export const TERMINAL_THEME: ITheme = {
  background: '#161b26',
  foreground: '#d8dee9',
  cursor: '#61afef',
  cursorAccent: '#161b26',
  selectionBackground: '#3a4a63',
  black: '#1e222a',
  red: '#e06c75',
  green: '#98c379',
  yellow: '#e5c07b',
  blue: '#61afef',
  magenta: '#c678dd',
  cyan: '#56b6c2',
  white: '#abb2bf',
  brightBlack: '#5c6370',
  brightRed: '#f26d6d',
  brightGreen: '#a5e07b',
  brightYellow: '#ffd866',
  brightBlue: '#79b8ff',
  brightMagenta: '#d8a0e8',
  brightCyan: '#66e0e0',
  brightWhite: '#ffffff',
};

export function terminalOptions(fontSize: number): ITerminalOptions {
  return {
    allowProposedApi: true, // decorations of the output highlighter
    fontSize,
    fontFamily: "Consolas, 'Cascadia Mono', monospace",
    cursorBlink: true,
    scrollback: 10_000,
    theme: TERMINAL_THEME,
  };
}
