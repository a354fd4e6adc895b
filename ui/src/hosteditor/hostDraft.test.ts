import { describe, expect, it } from 'vitest';
import type { Host } from '../bridge';
import { editHost, editTags, hostToSave, newHost, portFromInput, reseedAfterReload, seedDraft, tagsFromText, type HostDraft } from './hostDraft';

const stored = (fields: Partial<Host> = {}): Host => ({
  ...newHost('h1'),
  label: 'web',
  hostname: 'web.lan',
  tags: ['prod', 'eu'],
  ...fields,
});

describe('what the fields write', () => {
  it.each([
    ['', 22],
    ['0', 22],
    ['abc', 22],
    ['1e999', 22],
    ['2222', 2222],
    // Left for the host to refuse, its error shown in the message line.
    ['70000', 70000],
    ['-1', -1],
    ['1.5', 1.5],
  ])('port field %j -> %j', (text, port) => {
    expect(portFromInput(text)).toBe(port);
  });

  it.each([
    ['', []],
    ['prod', ['prod']],
    ['  prod ,  eu-west,,db , ', ['prod', 'eu-west', 'db']],
    ['a, b, a', ['a', 'b', 'a']],
    [' , ,', []],
  ])('tags text %j -> %j', (text, tags) => {
    expect(tagsFromText(text)).toEqual(tags);
  });
});

describe('saving', () => {
  it.each([
    ['', 'hostname?'],
    ['   ', 'hostname?'],
    ['\t', 'hostname?'],
  ])('hostname %j is refused with %j', (hostname, message) => {
    expect(hostToSave({ host: stored({ hostname }), tagsText: 'x', changed: true })).toEqual({ message });
  });

  it('sends every field as edited, the hostname and label untrimmed, the tags from the tags text', () => {
    const host = stored({ label: ' web ', hostname: 'web.lan ', password: 'pw', identityId: 'i1', authKind: 'password' });
    expect(hostToSave({ host, tagsText: ' a ,, b,a, ', changed: true })).toEqual({ host: { ...host, tags: ['a', 'b', 'a'] } });
  });
});

describe('seeding the working copy', () => {
  const hosts = [stored(), stored({ id: 'h2', tags: [] })];

  it.each([
    ['an existing host', 'h1', { host: stored(), tagsText: 'prod, eu', changed: false }],
    ['a host without tags', 'h2', { host: stored({ id: 'h2', tags: [] }), tagsText: '', changed: false }],
    ['a new host', null, { host: newHost('fresh'), tagsText: '', changed: false }],
    ['a host that is not in the vault', 'gone', { host: newHost('fresh'), tagsText: '', changed: false }],
  ])('opening on %s', (_name, hostId, draft) => {
    expect(seedDraft(hosts, hostId, 'fresh')).toEqual(draft);
  });

  it('the copy shares nothing with the vault record', () => {
    const draft = editHost(seedDraft(hosts, 'h1', 'x'), { label: 'renamed' });
    draft.host.tags.push('more');
    expect(hosts[0]).toEqual(stored());
  });

  // A reload brings the vault below; the copy was opened on `hostId`.
  const reloaded = [stored({ label: 'web (synced)', tags: ['prod'] })];
  it.each([
    ['an untouched existing host follows the reload', 'h1', (d: HostDraft) => d,
      { host: stored({ label: 'web (synced)', tags: ['prod'] }), tagsText: 'prod', changed: false }],
    ['an edited existing host keeps its values', 'h1', (d: HostDraft) => editHost(d, { port: 2222 }),
      { host: stored({ port: 2222 }), tagsText: 'prod, eu', changed: true }],
    ['edited tags keep the whole copy', 'h1', (d: HostDraft) => editTags(d, 'a, b'),
      { host: stored(), tagsText: 'a, b', changed: true }],
    ['an untouched new host is seeded afresh', null, (d: HostDraft) => d,
      { host: newHost('second'), tagsText: '', changed: false }],
    ['a half-typed new host keeps its values and its id', null,
      (d: HostDraft) => editTags(editHost(d, { hostname: 'db.la', authKind: 'identity' }), 'db'),
      { host: { ...newHost('first'), hostname: 'db.la', authKind: 'identity' }, tagsText: 'db', changed: true }],
  ])('%s', (_name, hostId, change, expected) => {
    const draft = change(seedDraft(hosts, hostId, 'first'));
    expect(reseedAfterReload(draft, reloaded, hostId, 'second')).toEqual(expected);
  });
});
