import { describe, expect, it } from 'vitest';
import { formatPerms, formatSize, joinPath, parentPath, uploadName } from './sftpFormat';

describe('formatSize', () => {
  it.each([
    [0, false, '0'],
    [1023, false, '1023'],
    [1024, false, '1.0K'],
    [1280, false, '1.3K'],
    [1_048_524, false, '1023.9K'],
    [1_048_525, false, '1024.0K'],
    [1_048_575, false, '1024.0K'],
    [1_048_576, false, '1.0M'],
    [2 ** 30 - 1, false, '1024.0M'],
    [2 ** 30, false, '1.0G'],
    [2 * 2 ** 40, false, '2048.0G'],
    [4096, true, ''],
    [0, true, ''],
  ])('%d bytes (directory: %s) → %j', (size, isDir, text) => {
    expect(formatSize(size, isDir)).toBe(text);
  });
});

describe('formatPerms', () => {
  it.each([
    [0o100644, '0644'],
    [0o41777, '1777'],
    [0o40755, '0755'],
    [0o104755, '4755'],
    [0o120777, '0777'],
    [0, '0000'],
    [null, ''],
    [undefined, ''],
  ])('%o → %j', (mode, text) => {
    expect(formatPerms(mode)).toBe(text);
  });
});

describe('remote paths', () => {
  it.each([
    ['/home/user/', '/home'],
    ['/home/user', '/home'],
    ['/home/user//', '/home'],
    ['/home', '/'],
    ['/', '/'],
    ['//', '/'],
    ['abc', '/'],
    ['a/b', 'a'],
  ])('parentPath(%j) → %j', (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });

  it.each([
    ['/', 'etc', '/etc'],
    ['/home/user', 'notes.txt', '/home/user/notes.txt'],
    ['/home/user/', 'notes.txt', '/home/user/notes.txt'],
    ['/home/user', 'a/b', '/home/user/a/b'],
  ])('joinPath(%j, %j) → %j', (directory, name, path) => {
    expect(joinPath(directory, name)).toBe(path);
  });

  it.each([
    ['/home/me/report.pdf', 'report.pdf'],
    ['/home/me/back\\slash.txt', 'back\\slash.txt'],
    ['plain.txt', 'plain.txt'],
  ])('uploadName(%j) → %j', (local, name) => {
    expect(uploadName(local)).toBe(name);
  });
});
