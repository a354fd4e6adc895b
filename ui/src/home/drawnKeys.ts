// The keys of the home view's drawn sections and cards (recycledKeys.ts): as
// the view moves, a section's element goes over to the section drawn in its
// place, and the card elements of its grid to that section's cards. A card
// that comes into the list in view gets an element of its own, which plays
// the card-in animation; an element handed over shows its new card at once.
import { useLayoutEffect, useRef } from 'react';
import { NO_KEYS, recycleKeys, type RecycledKeys } from '../util/recycledKeys';

export interface DrawnItems {
  section: string; // the section's key
  cards: readonly string[]; // one id per drawn card, unique in the section
  comesIn: (card: number) => boolean; // by the card's place in `cards`
}

export interface DrawnKeys {
  sections: RecycledKeys<string>;
  cards: ReadonlyMap<number, RecycledKeys<string>>; // by the section element's key
}

export const NO_DRAWN_KEYS: DrawnKeys = { sections: NO_KEYS, cards: new Map() };

export function drawnKeys(previous: DrawnKeys, drawn: readonly DrawnItems[]): DrawnKeys {
  const sections = recycleKeys(previous.sections, drawn.map((part) => part.section));
  const cards = new Map<number, RecycledKeys<string>>();
  for (const part of drawn) {
    const key = sections.keyOf.get(part.section)!;
    cards.set(key, recycleKeys(previous.cards.get(key) ?? NO_KEYS, part.cards, part.comesIn));
  }
  return { sections, cards };
}

// The keys for this drawing, worked out from those of the drawing last put
// on the page (a drawing React sets aside changes nothing).
export function useDrawnKeys(drawn: readonly DrawnItems[]): DrawnKeys {
  const committed = useRef(NO_DRAWN_KEYS);
  const keys = drawnKeys(committed.current, drawn);
  useLayoutEffect(() => {
    committed.current = keys;
  });
  return keys;
}
