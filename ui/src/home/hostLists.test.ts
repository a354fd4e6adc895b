import { describe, expect, it } from 'vitest';
import type { Group, Host } from '../bridge';
import { MemoryStorage } from '../util/storage';
import {
  duplicateHost,
  favouriteHosts,
  filterHosts,
  hostIcon,
  hostSections,
  readFavourites,
  recentHosts,
  toggleFavourite,
  writeFavourites,
} from './hostLists';

function host(id: string, fields: Partial<Host> = {}): Host {
  return {
    id,
    label: id,
    hostname: `${id}.lan`,
    port: 22,
    username: 'root',
    group: null,
    tags: [],
    color: null,
    authKind: 'password',
    password: null,
    identityId: null,
    startupCommand: null,
    keepalive: true,
    ...fields,
  };
}
const ids = (hosts: Host[]) => hosts.map((h) => h.id);

describe('filterHosts', () => {
  const hosts = [
    host('a', { label: 'web-1' }),
    host('b', { label: 'x', hostname: 'Web.example.org' }),
    host('c', { label: 'y', username: 'webadmin' }),
    host('d', { label: 'z', tags: ['db', 'WEBSERVERS'] }),
    host('e', { label: 'mail', group: 'web', port: 80 }),
    host('f', { label: '', hostname: '10.0.0.1', username: '' }),
  ];
  it.each([
    ['', ['a', 'b', 'c', 'd', 'e', 'f']],
    ['   ', ['a', 'b', 'c', 'd', 'e', 'f']],
    ['  WEB ', ['a', 'b', 'c', 'd']], // group and port are not searched
    ['10.0', ['f']],
    ['db', ['d']],
    ['80', []],
    ['nothing', []],
  ])('%j -> %j', (filter, expected) => {
    expect(ids(filterHosts(hosts, filter))).toEqual(expected);
  });
});

describe('favouriteHosts', () => {
  const hosts = [host('a'), host('b'), host('c'), host('d')];
  it.each([
    ['most used first', ['a', 'b', 'c'], { a: 2, b: 3 }, ['b', 'a', 'c']],
    ['equal counts keep the vault order', ['c', 'a'], { a: 1, c: 1 }, ['a', 'c']],
    ['no counts', ['d', 'b'], {}, ['b', 'd']],
    ['ids of gone hosts are skipped', ['zz', 'a'], { zz: 9 }, ['a']],
  ])('%s', (_name, favs, counts, expected) => {
    expect(ids(favouriteHosts(hosts, new Set(favs), counts))).toEqual(expected);
  });
});

describe('recentHosts', () => {
  const hosts = [host('a'), host('b'), host('c')];
  it.each([
    ['stored order', ['c', 'a'], [], ['c', 'a']],
    ['favourites are left out', ['c', 'a', 'b'], ['a'], ['c', 'b']],
    ['gone and filtered-out hosts are dropped', ['x', 'b', 'd'], [], ['b']],
  ])('%s', (_name, recent, favs, expected) => {
    expect(ids(recentHosts(hosts, recent, new Set(favs)))).toEqual(expected);
  });
});

describe('hostSections', () => {
  const groups: Group[] = [
    { id: 'g2', label: 'Second', parent: null },
    { id: 'g1', label: 'First', parent: 'g2' }, // nested groups are listed flat
    { id: 'g3', label: 'Empty', parent: null },
  ];
  it('puts ungrouped hosts, then hosts of missing groups, in the root; then one section per group in vault order', () => {
    const hosts = [
      host('a', { group: 'gone-1' }),
      host('b', { group: 'g1' }),
      host('c'),
      host('d', { group: 'gone-2' }),
      host('e', { group: 'g2' }),
      host('f', { group: 'gone-1' }),
      host('g', { group: 'g1' }),
      host('h'),
    ];
    const sections = hostSections(hosts, groups);
    expect(ids(sections.root)).toEqual(['c', 'h', 'a', 'f', 'd']);
    expect(sections.groups.map(({ group, hosts: list }) => [group.id, ids(list)])).toEqual([
      ['g2', ['e']],
      ['g1', ['b', 'g']],
    ]);
  });

  it('an empty host list has no sections', () => {
    expect(hostSections([], groups)).toEqual({ root: [], groups: [] });
  });
});

describe('hostIcon', () => {
  it.each([
    [{ label: 'macmini' }, ''],
    [{ label: 'darwin-build' }, ''],
    [{ label: 'build', tags: ['ubuntu'] }, '🐧'],
    [{ label: '', hostname: 'winsrv' }, '🪟'],
    [{ label: 'x', tags: ['freebsd'] }, '😈'],
    [{ label: 'db1', hostname: '192.168.0.10' }, '🖧'],
    [{ label: 'Server 2019 box' }, '🪟'],
    [{ label: 'jump', tags: ['RDP'] }, '🪟'],
    [{ label: 'darwin windows' }, '🪟'], // "win" outside "darwin" still counts
    [{ label: 'win-mac' }, '🪟'], // rule order: windows before mac
    [{ label: 'ubuntu-on-mac' }, '🐧'],
    [{ label: 'openbsd-fw' }, '😈'],
  ])('%j -> %j', (fields, icon) => {
    expect(hostIcon(host('x', { hostname: '10.1.1.1', ...fields }))).toBe(icon);
  });
});

describe('duplicateHost', () => {
  it.each([
    ['web', 'web (copy)'],
    ['', ' (copy)'],
  ])('label %j -> %j, new id, every other field copied', (label, copyLabel) => {
    const original = host('a', { label, tags: ['t'], color: '#fff', password: 'p' });
    expect(duplicateHost(original, 'new')).toEqual({ ...original, id: 'new', label: copyLabel });
  });
});

describe('favourites in local storage', () => {
  it('keeps the stored order, appends new stars and removes unstarred ids', () => {
    const storage = new MemoryStorage();
    storage.setItem('vault.favs', '["b","gone","a"]');
    let favs = readFavourites(storage);
    favs = toggleFavourite(favs, 'c');
    favs = toggleFavourite(favs, 'b');
    writeFavourites(storage, favs);
    expect(JSON.parse(storage.getItem('vault.favs')!)).toEqual(['gone', 'a', 'c']);
  });

  it.each([['not json'], ['{"a":1}'], ['null'], ['[1,"a"]']])('reads %j leniently', (stored) => {
    const storage = new MemoryStorage();
    storage.setItem('vault.favs', stored);
    expect(readFavourites(storage)).toEqual(stored === '[1,"a"]' ? ['a'] : []);
  });
});
