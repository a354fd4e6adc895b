import { describe, expect, it } from 'vitest';
import type { Host } from '../bridge';
import { MeasuredHeights } from './measuredHeights';

const host = (tags: string[] = []) => ({ id: 'h', tags }) as unknown as Host;

describe('MeasuredHeights', () => {
  it('estimates cards not drawn yet from those drawn: the last without tags, the lowest with tags', () => {
    const heights = new MeasuredHeights();
    heights.setCardWidth(340);
    const [plain, tagged, twoLines, unread] = [host(), host(['a']), host(['a', 'b']), host(['c'])];
    expect(heights.noteCard(twoLines, 96)).toBe(true);
    expect(heights.card(unread)).toBe(96);
    expect(heights.noteCard(tagged, 80)).toBe(true);
    expect(heights.card(unread)).toBe(80);
    expect(heights.card(twoLines)).toBe(96); // read, not estimated
    expect(heights.noteCard(plain, 60)).toBe(true);
    expect(heights.card(host())).toBe(60);
    // Read again as it was: nothing moves.
    expect(heights.noteCard(plain, 60.2)).toBe(false);
  });

  it('another card width reads every card anew', () => {
    const heights = new MeasuredHeights();
    heights.setCardWidth(340);
    const tagged = host(['a', 'b']);
    heights.noteCard(tagged, 96);
    heights.setCardWidth(340);
    expect(heights.hasCard(tagged)).toBe(true);
    heights.setCardWidth(600);
    expect(heights.hasCard(tagged)).toBe(false);
    // The next card with tags read sets the estimate, even a higher one.
    heights.noteCard(host(['x']), 112);
    expect(heights.card(tagged)).toBe(112);
  });

  it('heads: each read once, the last read stands for the others', () => {
    const heights = new MeasuredHeights();
    expect(heights.noteHead('favourites', 26)).toBe(true);
    expect(heights.head('group:g1')).toBe(26);
    expect(heights.noteHead('group:g1', 26)).toBe(false);
  });
});
