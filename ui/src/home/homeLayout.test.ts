import { describe, expect, it } from 'vitest';
import type { Host } from '../bridge';
import { columnCount, drawnPart, homeLayout, type LayoutSection } from './homeLayout';

describe('columnCount', () => {
  it.each([
    // width → columns: as many of at least 300 px, 8 px apart, as fit; at least one
    [0, 1],
    [299, 1],
    [607, 1],
    [608, 2],
    [1044, 3],
    [1232, 4],
  ])('%d px → %d', (width, columns) => {
    expect(columnCount(width)).toBe(columns);
  });
});

const host = (id: string, tall = false) => ({ id, tags: tall ? ['x'] : [] }) as unknown as Host;
const hosts = (prefix: string, count: number, tallAt: number[] = []) =>
  Array.from({ length: count }, (_, i) => host(`${prefix}${i}`, tallAt.includes(i)));
// Heads 20 px, cards 50 px, cards with tags 70 px.
const heights = { head: () => 20, card: (h: Host) => (h.tags.length ? 70 : 50) };

// Three sections in two columns:
//   a: head 0-20, rows 20-70 (+8), 78-148 (a tall card; +8), 156-206 (+14)
//   b: folded, head 220-240 (+14)
//   c: head 254-274, row 274-324 (+14) → 338 in all
const sections: LayoutSection[] = [
  { key: 'a', hosts: hosts('a', 6, [3]), folded: false },
  { key: 'b', hosts: hosts('b', 500), folded: true },
  { key: 'c', hosts: hosts('c', 1), folded: false },
];
const layout = homeLayout(sections, 2, heights);

describe('homeLayout', () => {
  it('stacks heads and rows, a row as high as its highest card; a folded section is its head', () => {
    expect([...layout.tops]).toEqual([0, 20, 78, 156, 220, 254, 274, 338]);
    expect([...layout.heights]).toEqual([20, 50, 70, 50, 20, 20, 50]);
    expect([...layout.firstItem]).toEqual([0, 4, 5, 7]);
  });

  it.each([
    // from, to → space above, [section, rows from, rows to, space above/below in the grid], space below
    ['the top', 0, 30, 0, [[0, 0, 1, 0, 136]], 118],
    ['inside a section, its head above', 100, 120, 0, [[0, 1, 2, 58, 58]], 118],
    ['across a folded section', 200, 260, 0, [[0, 2, 3, 136, 0], [1, 0, 0, 0, 0], [2, 0, 0, 0, 50]], 0],
    ['a head alone', 255, 270, 254, [[2, 0, 0, 0, 50]], 0],
    ['everything', -100, 1000, 0, [[0, 0, 3, 0, 0], [1, 0, 0, 0, 0], [2, 0, 1, 0, 0]], 0],
    ['below the end', 400, 500, 338, [], 0],
  ])('%s (%d to %d px)', (_, from, to, spaceAbove, drawn, spaceBelow) => {
    const part = drawnPart(layout, from as number, to as number);
    expect(part.spaceAbove).toBe(spaceAbove);
    expect(part.sections.map((s) => [s.index, s.rowsFrom, s.rowsTo, s.spaceAbove, s.spaceBelow])).toEqual(drawn);
    expect(part.spaceBelow).toBe(spaceBelow);
  });

  it('every height is accounted for: what is drawn and the space around it add up to the whole', () => {
    const many = homeLayout([{ key: 'big', hosts: hosts('h', 10_000, [17, 4000]), folded: false }, ...sections], 3, heights);
    const total = many.tops[many.tops.length - 1];
    for (const from of [0, 1234, 50_000, 150_000, total - 10]) {
      const part = drawnPart(many, from, from + 700);
      let drawnHeight = 0;
      for (const s of part.sections) {
        const head = many.firstItem[s.index];
        // Head, the grid's space and rows (none when folded), the section gap.
        drawnHeight += many.heights[head] + s.spaceAbove + s.spaceBelow + 14;
        for (let row = s.rowsFrom; row < s.rowsTo; row++) drawnHeight += many.heights[head + 1 + row] + (row > s.rowsFrom ? 8 : 0);
      }
      expect(part.spaceAbove + drawnHeight + part.spaceBelow).toBeCloseTo(total, 6);
    }
  });
});
