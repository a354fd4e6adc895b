import { describe, expect, it } from 'vitest';
import { displayPath, formatPerms, formatSize, joinPath, parentPath, uploadName } from './sftpFormat';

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

describe('displayPath', () => {
  it.each([
    ['/home/me/notes.txt', '/home/me/notes.txt'],
    ['/srv/x\uFFFD', '/srv/x\uFFFD'],
    ['/srv/x\u0000ff', '/srv/x\uFFFD'],
    ['/srv/dir\u0000fe/in\u0000ff', '/srv/dir\uFFFD/in\uFFFD'],
    // One U+FFFD per ill-formed part, as the host writes `name`.
    ['/srv/cut\u0000e2\u000082', '/srv/cut\uFFFD'],
    ['/srv/caf\u00e9\u0000c0\u0000af', '/srv/caf\u00e9\uFFFD\uFFFD'],
    ['a\u000000b', 'a\u0000b'],
  ])('%j → %j', (path, shown) => {
    expect(displayPath(path)).toBe(shown);
  });
});
