// The page's settings and connection history in local storage, and how the
// store reads them at start.
import { DEFAULT_LANG } from '../i18n/strings';
import { readJson, readText, writeText, type KeyValueStorage } from '../util/storage';

export const STORAGE_KEYS = {
  lang: 'ui.lang',
  termFontSize: 'term.fontSize',
  localShell: 'term.localShell',
  useCount: 'vault.useCount',
  recent: 'vault.recent',
  favs: 'vault.favs',
  panelSftp: 'panel.sftp',
  panelLog: 'panel.log',
} as const;

export const DEFAULT_FONT_SIZE = 14;
export const RECENT_LIMIT = 8;

export function initialLang(storage: KeyValueStorage): string {
  return readText(storage, STORAGE_KEYS.lang) || DEFAULT_LANG;
}

// A font size from text (the stored value, or the settings field as typed):
// any non-zero number is used as it is, outside 8 to 32 and with a fraction
// too; empty, not a number or 0 gives the default.
export function fontSizeFromText(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_FONT_SIZE;
}

export function initialTermFontSize(storage: KeyValueStorage): number {
  return fontSizeFromText(readText(storage, STORAGE_KEYS.termFontSize) ?? '');
}

export function initialLocalShell(storage: KeyValueStorage): string {
  return readText(storage, STORAGE_KEYS.localShell) ?? '';
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Host id -> connections started to it; values that are not numbers count 0.
// Missing or unreadable storage gives an empty map.
export function readUseCounts(storage: KeyValueStorage): Record<string, number> {
  const value = readJson(storage, STORAGE_KEYS.useCount);
  const counts: Record<string, number> = {};
  if (!isPlainObject(value)) return counts;
  for (const [id, count] of Object.entries(value)) if (typeof count === 'number') counts[id] = count;
  return counts;
}

// Host ids, newest first; only texts are kept.
export function readRecent(storage: KeyValueStorage): string[] {
  const value = readJson(storage, STORAGE_KEYS.recent);
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
}

// Counts one more connection to `hostId` and puts it first among the recent
// hosts. A value that is stored but not JSON of the right kind stops the
// bookkeeping there, silently: connecting matters more than the statistics.
export function noteConnection(storage: KeyValueStorage, hostId: string): void {
  const countsText = readText(storage, STORAGE_KEYS.useCount);
  let counts: unknown = {};
  if (countsText !== null) {
    try {
      counts = JSON.parse(countsText);
    } catch {
      return;
    }
  }
  if (!isPlainObject(counts)) return;
  const previous = counts[hostId];
  counts[hostId] = (typeof previous === 'number' ? previous : 0) + 1;
  writeText(storage, STORAGE_KEYS.useCount, JSON.stringify(counts));

  const recentText = readText(storage, STORAGE_KEYS.recent);
  let recent: unknown = [];
  if (recentText !== null) {
    try {
      recent = JSON.parse(recentText);
    } catch {
      return;
    }
  }
  if (!Array.isArray(recent)) return;
  const next = [hostId, ...recent.filter((id) => id !== hostId)].slice(0, RECENT_LIMIT);
  writeText(storage, STORAGE_KEYS.recent, JSON.stringify(next));
}
