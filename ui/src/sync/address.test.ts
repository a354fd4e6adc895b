// Addresses, doc ids and the readers of outside input, as tables.
import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../util/storage';
import { INSECURE_BASE, docPath, docsPath, requestUrl, socketUrl } from './address';
import { SyncBookkeeping } from './bookkeeping';
import { duplicateKey, knownHostOfId, splitDocId } from './docs';
import { parseNotice, parsePullAnswer, parsePushAnswer, parseSharedSession, readPulledDoc } from './wire';

describe('addresses', () => {
  it.each([
    ['https://id.example.org', '/auth/login', 'https://id.example.org/auth/login'],
    ['https://id.example.org/', '/auth/me', 'https://id.example.org//auth/me'], // the base's "/" stays
    ['http://127.0.0.1:8080', docsPath(0), 'http://127.0.0.1:8080/apps/brenvik/docs'],
    ['http://127.9.9.9', docsPath(12), 'http://127.9.9.9/apps/brenvik/docs?since=12'],
    ['http://[::1]:9', docPath('hosts:a/b c'), 'http://[::1]:9/apps/brenvik/docs/hosts%3Aa%2Fb%20c'],
    ['http://localhost:9', docPath('known_hosts:fe80::1:22'), 'http://localhost:9/apps/brenvik/docs/known_hosts%3Afe80%3A%3A1%3A22'],
  ])('%s + %s', (base, path, expected) => {
    expect(requestUrl(base, path)).toBe(expected);
  });

  it.each([
    ['https://id.example.org', 'a b', 'wss://id.example.org/ws?token=a%20b'],
    ['http://127.0.0.1:80', "-_.!~*'()", "ws://127.0.0.1:80/ws?token=-_.!~*'()"],
    ['http://localhost', '+/=?&#:@', 'ws://localhost/ws?token=%2B%2F%3D%3F%26%23%3A%40'],
  ])('socket of %s with token %s', (base, token, expected) => {
    expect(socketUrl(base, token)).toBe(expected);
  });

  it.each([
    'http://id.example.org',
    'http://128.0.0.1',
    'http://127.0.0.1.example.org',
    'http://localhost.example.org',
    'ftp://127.0.0.1',
    'ws://127.0.0.1',
    'id.example.org',
    '',
  ])('refuses the base %j for requests and the socket, naming no address', (base) => {
    expect(() => requestUrl(base, '/auth/login')).toThrow(new Error(INSECURE_BASE));
    expect(() => socketUrl(base, 'secret-token')).toThrow(new Error(INSECURE_BASE));
  });
});

describe('doc ids', () => {
  it.each([
    ['hosts:abc', { collection: 'hosts', recordId: 'abc' }],
    ['hosts:a:b', { collection: 'hosts', recordId: 'a:b' }],
    ['nocolon', null],
  ])('splits %s', (docId, expected) => {
    expect(splitDocId(docId)).toEqual(expected);
  });

  it.each([
    ['10.0.0.1:22', { host: '10.0.0.1', port: 22 }],
    ['fe80::1:2222', { host: 'fe80::1', port: 2222 }],
    ['::1:22', { host: '::1', port: 22 }],
    ['example.org:x', { host: 'example.org', port: Number.NaN }],
    ['example.org', { host: 'example.org', port: Number.NaN }],
  ])('known host %s', (recordId, expected) => {
    expect(knownHostOfId(recordId)).toEqual(expected);
  });

  it.each([
    ['hosts', { hostname: 'h', port: 22, username: 'u', label: 'x' }, { hostname: 'h', port: 22, username: 'u', label: 'y' }, true],
    ['hosts', { hostname: 'h', port: 22, username: 'u' }, { hostname: 'H', port: 22, username: 'u' }, false],
    ['forwards', { label: 'l', hostId: 'h', bindPort: 1 }, { label: 'l', hostId: 'h', bindPort: 2 }, true],
    ['groups', { id: '1', label: 'g', parent: null }, { label: 'g' }, true],
    ['groups', { id: '1', label: 'g', parent: 'p' }, { label: 'g' }, false],
    ['snippets', { id: '1', label: 's', command: 'ls' }, { label: 's', command: 'ls -l' }, false],
    ['identities', { id: '1', label: 'k', username: null, password: null, privateKey: 'KEY-A', publicKey: null, passphrase: null },
      { label: 'k', privateKey: 'KEY-B' }, false],
    ['identities', { id: '1', label: 'k', username: null, password: null, privateKey: 'KEY-A', publicKey: null, passphrase: null },
      { label: 'k', privateKey: 'KEY-A', extra: 1 }, true],
    ['hosts', { hostname: 'h', port: 22, username: '' }, { hostname: 'h', port: 22 }, false],
    ['hosts', { hostname: 'h', port: 22, username: 'u' }, { hostname: ['h'], port: 22, username: 'u' }, false],
  ] as const)('a local %s %j duplicates %j: %s', (collection, local, data, expected) => {
    const key = duplicateKey(collection, data);
    expect(key !== null && key === duplicateKey(collection, local)).toBe(expected);
  });
});

describe('outside input', () => {
  it('a pull answer is read as a list of docs and a change number; its docs are left for one at a time', () => {
    expect(parsePullAnswer('{"docs":[{"rev":"r"},7],"seq":3,"more":1}')).toEqual({ docs: [{ rev: 'r' }, 7], seq: 3 });
  });

  it.each([
    [{ id: 'a:1', seq: 4, deleted: true, rev: 'x' }, { id: 'a:1', deleted: true, rev: 4 }],
    [{ id: 'a:1', deleted: true }, { id: 'a:1', deleted: true, rev: undefined }],
    [{ id: 'a:1', rev: { v: [1, null] }, seq: 4, data: { x: 1 } }, { id: 'a:1', deleted: false, rev: { v: [1, null] }, data: { x: 1 } }],
    [{ id: 'a:1', rev: null, data: 'text' }, { id: 'a:1', deleted: false, rev: null, data: 'text' }],
    [{ id: 'a:1' }, { id: 'a:1', deleted: false, rev: undefined, data: undefined }],
    [{ id: 7, rev: 'r', data: {} }, { id: null, rev: 'r', reason: 'no_id' }],
    [['a:1'], { id: null, rev: undefined, reason: 'not_object' }],
    [null, { id: null, rev: undefined, reason: 'not_object' }],
  ])('a pulled doc %j reads as %j', (doc, expected) => {
    expect(readPulledDoc(doc)).toEqual(expected);
  });

  it.each([
    ['{"rev":{"n":[1,"a"]},"seq":5}', { n: [1, 'a'] }],
    ['{"rev":false}', false],
    ['{"seq":5}', undefined],
  ])('push answer %s gives the revision %j', (text, expected) => {
    expect(parsePushAnswer(text)).toEqual(expected);
  });

  it.each([
    'secret-in-body',
    'null',
    '[]',
    '{"docs":[]}',
    '{"docs":{},"seq":1}',
    '{"docs":[],"seq":"1"}',
  ])('malformed pull answer %s fails without quoting it', (text) => {
    expect(() => parsePullAnswer(text)).toThrow(/^the pull answer/);
    try {
      parsePullAnswer(text);
    } catch (error) {
      expect(String(error)).not.toContain('secret');
    }
  });

  it.each([
    ['{"t":"change","app":"brenvik","seq":7}', { seq: 7 }],
    ['{"t":"del","app":"brenvik","seq":8}', { seq: 8 }],
    ['{"t":"change","app":"brenvik"}', { seq: null }],
    ['{"t":"change","app":"other","seq":7}', undefined],
    ['{"t":"hello","app":"brenvik","seq":7}', undefined],
    ['not json', undefined],
    ['[1]', undefined],
  ])('socket message %s', (data, expected) => {
    expect(parseNotice(data, 'brenvik')).toEqual(expected);
  });

  it.each([
    [{ token: 't', email: 'e' }, { token: 't', email: 'e' }],
    [{ token: '', email: 'e' }, null],
    [{ token: 't' }, null],
    [{ email: 'e' }, null],
    [['t', 'e'], null],
    [null, null],
  ])('account-session file %j', (value, expected) => {
    expect(parseSharedSession(value)).toEqual(expected);
  });

  it.each([
    ['missing', undefined, { cursor: 0, revs: undefined, pending: [] }],
    ['null', 'null', { cursor: 0, revs: undefined, pending: [] }],
    ['not JSON', '{', { cursor: 0, revs: undefined, pending: [] }],
    ['of another type', '"x"', { cursor: 0, revs: undefined, pending: [] }],
  ])('stored keys %s', (_case, text, expected) => {
    const storage = new MemoryStorage();
    if (text !== undefined) for (const key of ['vlmid.cursor', 'vlmid.revs', 'vlmid.pending']) storage.setItem(key, text);
    const book = new SyncBookkeeping(storage);
    expect({ cursor: book.cursor, revs: book.revision('hosts:a'), pending: book.pending }).toEqual(expected);
  });

  it('stored keys are read as written, keeping only well-formed entries', () => {
    const storage = new MemoryStorage();
    storage.setItem('vlmid.cursor', '41');
    storage.setItem('vlmid.revs', '{"hosts:a":"r1","known_hosts:h:22":5,"obj":{"n":[1]}}');
    storage.setItem('vlmid.pending', '["hosts:a",3,"del:hosts:b","hosts:a"]');
    const book = new SyncBookkeeping(storage);
    expect([book.cursor, book.revision('hosts:a'), book.revision('known_hosts:h:22'), book.revision('obj')]).toEqual([41, 'r1', 5, { n: [1] }]);
    expect(book.pending).toEqual(['hosts:a', 'del:hosts:b']);
    book.raiseCursor(40);
    book.enqueue('hosts:a');
    book.enqueue('hosts:c');
    book.settle('hosts:b');
    expect([storage.getItem('vlmid.cursor'), storage.getItem('vlmid.pending')]).toEqual(['41', '["hosts:a","hosts:c"]']);
  });
});
