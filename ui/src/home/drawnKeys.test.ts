import { describe, expect, it } from 'vitest';
import { NO_DRAWN_KEYS, drawnKeys, type DrawnItems } from './drawnKeys';

const part = (section: string, cards: string[]): DrawnItems => ({ section, cards, comesIn: () => false });
const cardKeys = (keys: ReturnType<typeof drawnKeys>, section: string, cards: string[]) => {
  const of = keys.cards.get(keys.sections.keyOf.get(section)!)!;
  return cards.map((card) => of.keyOf.get(card));
};

describe('drawnKeys', () => {
  it("hands a section's element, with its cards' elements, over to the section drawn in its place", () => {
    const top = drawnKeys(NO_DRAWN_KEYS, [part('group:1', ['a', 'b', 'c']), part('group:2', ['d'])]);
    const far = drawnKeys(top, [part('group:40', ['x', 'y', 'z', 'w'])]);
    expect(far.sections.keyOf.get('group:40')).toBe(top.sections.keyOf.get('group:1'));
    expect(cardKeys(far, 'group:40', ['x', 'y', 'z', 'w'])).toEqual([0, 1, 2, 3]);
    expect(far.sections.made).toBe(2);
  });
});
