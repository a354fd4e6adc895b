// Element keys for a windowed list (one that draws only the items in or near
// the view), so that scrolling hands elements over instead of dropping them
// and making new ones: an item drawn before keeps its key; an item drawn
// anew takes the key of one no longer drawn, so a jump of many screens shows
// other items in the elements it had and makes none (unless it draws more
// items than before). An item that needs an element of its own (one that
// comes in with an animation, which only a new element plays) gets a key
// never used before.
//
// Keys are handed over so that the items kept never move in the document
// (React moves an element whose key comes after a kept one's in the old
// order): an item drawn anew before the first kept item takes only a key
// that was above that item, and new keys when there are none of those (a
// small scroll upwards); one drawn after it takes the keys that were after
// it first, then those above it, each in their old order.
//
// Pure: the caller keeps the answer drawn last and passes it in again.

export interface RecycledKeys<T> {
  // Every drawn item's key, in drawing order.
  readonly keyOf: ReadonlyMap<T, number>;
  // The keys made for items that needed their own element, while those
  // items hold them.
  readonly own: ReadonlySet<number>;
  readonly made: number; // keys made so far: the next new key
}

export const NO_KEYS: RecycledKeys<never> = { keyOf: new Map<never, number>(), own: new Set(), made: 0 };

// The keys of `items` (each once, in drawing order) after `previous`;
// `needsOwn(index)` is asked only for items not drawn before.
export function recycleKeys<T>(
  previous: RecycledKeys<T>,
  items: readonly T[],
  needsOwn: (index: number) => boolean = () => false,
): RecycledKeys<T> {
  const drawn = new Set(items);
  // The keys set free above the first kept item and after it (all of them
  // "above" when nothing is kept), each in the old order.
  const freeAbove: number[] = [];
  const freeAfter: number[] = [];
  let keptSeen = false;
  for (const [item, key] of previous.keyOf) {
    if (drawn.has(item)) keptSeen = true;
    else (keptSeen ? freeAfter : freeAbove).push(key);
  }
  let above = 0;
  let after = 0;
  let made = previous.made;
  keptSeen = false;
  const keyOf = new Map<T, number>();
  const own = new Set<number>();
  items.forEach((item, index) => {
    let key = previous.keyOf.get(item);
    if (key !== undefined) {
      keptSeen = true;
      if (previous.own.has(key)) own.add(key);
    } else if (needsOwn(index)) {
      key = made++;
      own.add(key);
    } else if (!keptSeen) {
      key = above < freeAbove.length ? freeAbove[above++] : made++;
    } else if (after < freeAfter.length) {
      key = freeAfter[after++];
    } else {
      key = above < freeAbove.length ? freeAbove[above++] : made++;
    }
    keyOf.set(item, key);
  });
  return { keyOf, own, made };
}
