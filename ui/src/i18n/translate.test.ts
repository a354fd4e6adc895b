import { describe, expect, it } from 'vitest';
import { STRING_TABLE } from './strings';
import { translate } from './translate';

describe('the string table', () => {
  it('holds the same 140 keys in Spanish and English, none empty, keys in snake case', () => {
    const es = Object.keys(STRING_TABLE.es);
    expect(es).toHaveLength(140);
    expect(Object.keys(STRING_TABLE.en)).toEqual(es);
    for (const key of es) {
      expect(key).toMatch(/^[a-z0-9]+(_[a-z0-9]+)*$/);
      expect(STRING_TABLE.es[key as keyof typeof STRING_TABLE.es]).not.toBe('');
      expect(STRING_TABLE.en[key as keyof typeof STRING_TABLE.en]).not.toBe('');
    }
  });

  it('uses only one-letter placeholders, the same ones in both languages', () => {
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(STRING_TABLE.es) as Array<keyof typeof STRING_TABLE.es>) {
      expect(names(STRING_TABLE.es[key]), key).toEqual(names(STRING_TABLE.en[key]));
      for (const name of names(STRING_TABLE.es[key])) expect(name).toMatch(/^[a-z]$/);
    }
  });
});

describe('translate', () => {
  it.each([
    ['es', 'delete', undefined, 'Eliminar'],
    ['en', 'delete', undefined, 'Delete'],
    ['es', 'no_such_key', undefined, 'no_such_key'],
    ['en', 'no_such_key', undefined, 'no_such_key'],
    ['fr', 'delete', undefined, 'Delete'],
    ['fr', 'tab_home', undefined, 'Home'],
    ['es', 'constructor', undefined, 'constructor'],
    ['constructor', 'delete', undefined, 'Delete'],
    ['en', 'fwd_started', { k: 'local', a: '127.0.0.1', p: 8080 }, 'local forward on 127.0.0.1:8080'],
    ['es', 'fwd_started', { k: 'local', a: '127.0.0.1', p: 8080 }, 'Redirección local en 127.0.0.1:8080'],
    ['es', 'connection_error', { e: '' }, 'Error de conexión: '],
    ['en', 'connected', undefined, 'Connected to {h}'],
    ['en', 'connected', {}, 'Connected to {h}'],
    ['en', 'connected', { z: 'x' }, 'Connected to {h}'],
    ['en', 'hostkey_msg', { h: 'a', p: 22 }, 'Server a:22 presented a {t} key:'],
    ['en', 'delete_confirm_host', { n: 'db' }, 'Delete host "db"?'],
    ['es', 'delete_confirm_host', { n: 'db' }, '¿Eliminar el host «db»?'],
    ['en', 'import_skipped', { n: 1234567 }, '1234567 entries skipped'],
    // Values are inserted literally, and every occurrence is replaced.
    ['en', 'connection_error', { e: '$& $1 $$' }, 'Connection error: $& $1 $$'],
    ['en', 'no_such_key {e} {e}', { e: 'x' }, 'no_such_key x x'],
  ] as const)('%s %s %j -> %s', (lang, key, placeholders, expected) => {
    expect(translate(lang, key, placeholders as Record<string, string | number> | undefined)).toBe(expected);
  });

  it('replaces placeholders in the order they are listed', () => {
    // {h}'s value holds "{u}", which the later-listed u then replaces.
    expect(translate('en', 'import_done', { h: '{u}', u: 2, i: 3, g: 4, f: 5, k: 6 })).toBe(
      'Imported 2 new hosts, 2 updated, 3 identities, 4 groups, 5 forwards, 6 known_hosts.',
    );
    // Listed the other way round, {u} is already gone when h brings it in.
    expect(translate('en', 'import_done', { u: 2, h: '{u}', i: 3, g: 4, f: 5, k: 6 })).toBe(
      'Imported {u} new hosts, 2 updated, 3 identities, 4 groups, 5 forwards, 6 known_hosts.',
    );
  });
});
