// The heights the home view lays its sections out with. A card's height is
// its natural one (as high as its content needs, before its row stretches
// it), read once it has been drawn at the present card width; a head's once
// it has been drawn. Until then an estimate stands in: the height of the
// last card drawn without tags, or the lowest drawn with tags (one line of
// tags; more lines are read when drawn), and of the last head drawn.
//
// Hosts are kept by identity: a vault reload keeps unchanged hosts as the
// same objects, so their heights are kept, and a changed host is read anew.
import type { Host } from '../bridge';
import type { LayoutHeights } from './homeLayout';

// Before anything has been drawn (pixels, as the theme draws them).
const FIRST_GUESS = { plain: 58, tagged: 78, head: 25 };

export class MeasuredHeights implements LayoutHeights {
  private cards = new WeakMap<Host, number>();
  private readonly heads = new Map<string, number>();
  private cardWidth = -1;
  private plain = FIRST_GUESS.plain;
  private tagged = FIRST_GUESS.tagged;
  private taggedRead = false;
  private lastHead = FIRST_GUESS.head;

  card(host: Host): number {
    return this.cards.get(host) ?? (host.tags?.length ? this.tagged : this.plain);
  }

  head(sectionKey: string): number {
    return this.heads.get(sectionKey) ?? this.lastHead;
  }

  hasCard(host: Host): boolean {
    return this.cards.has(host);
  }

  hasHead(sectionKey: string): boolean {
    return this.heads.has(sectionKey);
  }

  // Cards wrap their tags by their width: another width reads them anew.
  setCardWidth(width: number): void {
    if (width === this.cardWidth) return;
    this.cardWidth = width;
    this.cards = new WeakMap();
    this.taggedRead = false;
  }

  // Keeps a drawn card's height; answers whether any height the layout
  // worked with has changed.
  noteCard(host: Host, height: number): boolean {
    const before = this.card(host);
    this.cards.set(host, height);
    let changed = differs(before, height);
    if (host.tags?.length) {
      if (!this.taggedRead || height < this.tagged) {
        changed ||= differs(this.tagged, height);
        this.tagged = height;
        this.taggedRead = true;
      }
    } else {
      changed ||= differs(this.plain, height);
      this.plain = height;
    }
    return changed;
  }

  noteHead(sectionKey: string, height: number): boolean {
    const before = this.head(sectionKey);
    this.heads.set(sectionKey, height);
    const changed = differs(before, height) || differs(this.lastHead, height);
    this.lastHead = height;
    return changed;
  }
}

const differs = (a: number, b: number) => Math.abs(a - b) > 0.5;

// A drawn card's natural height: its icon or its text block, whichever is
// higher, with the card's padding and border (its colour strip stretches,
// its star and key mark lie over it).
export function naturalCardHeight(card: HTMLElement, chrome: number): number {
  let content = 0;
  for (const part of card.querySelectorAll<HTMLElement>(':scope > .hc-main, :scope > .hc-ico')) {
    content = Math.max(content, part.getBoundingClientRect().height);
  }
  return content + chrome;
}

// The padding and border above and below a card's content.
export function cardChrome(card: HTMLElement): number {
  const style = getComputedStyle(card);
  return ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce(
    (sum, side) => sum + (parseFloat(style[side as 'paddingTop']) || 0),
    0,
  );
}
