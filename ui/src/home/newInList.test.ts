import { describe, expect, it } from 'vitest';
import type { Host } from '../bridge';
import type { LayoutSection } from './homeLayout';
import { newInList } from './newInList';

const section = (key: string, ids: string[], folded = false): LayoutSection => ({
  key,
  hosts: ids.map((id) => ({ id }) as Host),
  folded,
});

describe('newInList', () => {
  const isNew = newInList([section('favourites', ['a']), section('group:1', ['a', 'b']), section('group:2', ['c'], true)]);

  it.each([
    // section, host → new to the list
    ['group:1', 'b', false],
    ['group:1', 'c', true], // moved into this section
    ['favourites', 'a', false],
    ['favourites', 'b', true], // starred
    ['group:2', 'c', true], // its group unfolded
    ['group:3', 'd', true], // a section not listed before
  ])('%s holding %s: %s', (key, id, expected) => {
    expect(isNew(key, id)).toBe(expected);
  });
});
