// The web view's local storage as the page uses it: text values under dotted
// keys. Reads, writes and removals never throw: storage that is unavailable
// or full reads as missing and drops the change, which the callers treat as a
// lost preference, never as an error.

export type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export function readText(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(storage: KeyValueStorage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // A preference that cannot be kept is not worth interrupting the user for.
  }
}

export function removeText(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // As for writes: nothing the user must hear about.
  }
}

// The stored JSON value of `key`, or undefined when it is missing or not JSON.
export function readJson(storage: KeyValueStorage, key: string): unknown {
  const text = readText(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A Map-backed storage (tests; a page without local storage).
export class MemoryStorage implements KeyValueStorage {
  readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, String(value));
  }
  removeItem(key: string): void {
    this.values.delete(key);
  }
}

let fallback: MemoryStorage | null = null;

// The web view's local storage; a page without one keeps its values in memory.
export function pageStorage(): KeyValueStorage {
  if (typeof localStorage !== 'undefined') return localStorage;
  return (fallback ??= new MemoryStorage());
}
