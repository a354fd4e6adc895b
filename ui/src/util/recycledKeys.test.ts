import { describe, expect, it } from 'vitest';
import { NO_KEYS, recycleKeys, type RecycledKeys } from './recycledKeys';

// Items i..j-1 of a long list, as a windowed list draws them.
const span = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);
const keysOf = (keys: RecycledKeys<number>, items: number[]) => items.map((item) => keys.keyOf.get(item));

// The elements React moves in the document when the keys of its children go
// from `before` to `after` (its rule: an element is moved when its old place
// is above that of an element already placed in the new order).
function movedKeys(before: readonly number[], after: readonly number[]): number[] {
  const oldPlace = new Map(before.map((key, place) => [key, place]));
  let lastPlaced = -1;
  const moved: number[] = [];
  for (const key of after) {
    const place = oldPlace.get(key);
    if (place === undefined) continue; // a new element, inserted
    if (place < lastPlaced) moved.push(key);
    else lastPlaced = place;
  }
  return moved;
}

describe('recycleKeys', () => {
  const first = recycleKeys(NO_KEYS, span(100, 106));

  it('gives a first drawing new keys in order', () => {
    expect(keysOf(first, span(100, 106))).toEqual([0, 1, 2, 3, 4, 5]);
    expect(first.made).toBe(6);
  });

  it.each([
    // window moved to → keys of its items, keys made in all
    ['two items down: the two that left go over to the two that came', span(102, 108), [2, 3, 4, 5, 0, 1], 6],
    ['two items up: the two that came get new keys, those of the two that left are dropped', span(98, 104), [6, 7, 0, 1, 2, 3], 8],
    ['a jump: every element goes over, in its order', span(5000, 5006), [0, 1, 2, 3, 4, 5], 6],
    ['a jump to a longer window: new keys for the rest', span(5000, 5008), [0, 1, 2, 3, 4, 5, 6, 7], 8],
    ['a jump to a shorter window', span(5000, 5003), [0, 1, 2], 6],
  ])('%s', (_, items, keys, made) => {
    const next = recycleKeys(first, items);
    expect(keysOf(next, items)).toEqual(keys);
    expect(next.made).toBe(made);
  });

  it('never moves the element of an item kept, whichever way the window goes', () => {
    let keys = first;
    let from = 100;
    for (const [shift, length] of [[1, 6], [3, 6], [-1, 6], [-4, 7], [2, 5], [-2, 6], [6, 6], [-9, 6], [0, 8], [1, 4], [-1, 6]]) {
      from += shift;
      const items = span(from, from + length);
      const next = recycleKeys(keys, items);
      const before = [...keys.keyOf.values()];
      const after = keysOf(next, items) as number[];
      const keptKeys = new Set(items.filter((item) => keys.keyOf.has(item)).map((item) => keys.keyOf.get(item)));
      expect(movedKeys(before, after).filter((key) => keptKeys.has(key)), `window from ${from}`).toEqual([]);
      expect(new Set(after).size, 'keys are unique').toBe(after.length);
      keys = next;
    }
  });

  it('gives an item that needs its own element a new key, own while it holds it', () => {
    // A jump where the second and third items need elements of their own.
    const jumped = recycleKeys(first, span(300, 306), (index) => index === 1 || index === 2);
    expect(keysOf(jumped, span(300, 306))).toEqual([0, 6, 7, 1, 2, 3]);
    expect([...jumped.own]).toEqual([6, 7]);
    // Kept, they stay own; once handed over, the keys are no longer.
    expect([...recycleKeys(jumped, span(301, 307)).own]).toEqual([6, 7]);
    const away = recycleKeys(jumped, span(9000, 9006));
    expect(keysOf(away, span(9000, 9006))).toEqual([0, 6, 7, 1, 2, 3]);
    expect([...away.own]).toEqual([]);
  });
});
