// The SFTP panel's pure functions: the texts of its size and permission
// columns, and the remote paths it builds and shows. Remote paths are POSIX
// paths joined with "/" whatever the local system is.

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;

// The size column: empty for a directory, bytes below 1 KiB, else one decimal
// with K, M or G (no larger unit). An exact half rounds up: the divisions are
// by powers of two, so the quotient is exact and toFixed picks the larger
// neighbour.
export function formatSize(size: number, isDir: boolean): string {
  if (isDir) return '';
  if (size < KIB) return String(size);
  if (size < MIB) return `${(size / KIB).toFixed(1)}K`;
  if (size < GIB) return `${(size / MIB).toFixed(1)}M`;
  return `${(size / GIB).toFixed(1)}G`;
}

// The permission column: the low 12 bits of the mode (set-id and sticky bits
// included, file type dropped) as four octal digits; empty without a mode.
export function formatPerms(mode: number | null | undefined): string {
  if (mode === null || mode === undefined) return '';
  return (mode & 0o7777).toString(8).padStart(4, '0');
}

export function joinPath(directory: string, name: string): string {
  return directory.endsWith('/') ? directory + name : `${directory}/${name}`;
}

// The directory above `path`; "/" above "/", above a top-level entry and
// above a relative name without a slash.
export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash <= 0 ? '/' : trimmed.slice(0, slash);
}

// The name an uploaded file takes on the server: the local path after its
// last "/" (a backslash is an ordinary character of a Linux file name).
export function uploadName(localPath: string): string {
  return localPath.slice(localPath.lastIndexOf('/') + 1);
}

// A remote path as a person reads it. The host writes each byte of a name
// that is not UTF-8 into `path` as a NUL and two hex digits, so that the
// commands act on exactly that file (a real name holds no NUL); shown, each
// ill-formed part is one U+FFFD, as in the entry's `name`. Any other path
// shows as it is.
export function displayPath(path: string): string {
  if (!path.includes('\0')) return path;
  const encoder = new TextEncoder();
  const bytes: number[] = [];
  for (let at = 0; at < path.length; ) {
    const escaped = path[at] === '\0' ? /^[0-9a-f]{2}/.exec(path.slice(at + 1, at + 3)) : null;
    if (escaped) {
      bytes.push(parseInt(escaped[0], 16));
      at += 3;
      continue;
    }
    const character = String.fromCodePoint(path.codePointAt(at) ?? 0);
    bytes.push(...encoder.encode(character));
    at += character.length;
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}
