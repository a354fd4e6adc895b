// Where the home view's sections and card rows lie, so that only those in or
// near the view are drawn. The body is laid out as one column of items: each
// section's head, then its rows of cards (none while it is folded). A row is
// as high as its highest card; rows are `rowGap` apart, a section ends with
// `sectionGap`. Heights come from the caller (measured, or estimated until a
// card has been drawn once).
import type { Host } from '../bridge';
import { rangeBetween } from '../util/visibleRows';

export interface LayoutSection {
  key: string;
  hosts: readonly Host[];
  folded: boolean;
}

export interface LayoutHeights {
  head(sectionKey: string): number;
  card(host: Host): number;
}

export const CARD_MIN_WIDTH = 300; // pixels: a column is never narrower
export const ROW_GAP = 8; // pixels between rows and between columns
export const SECTION_GAP = 14; // pixels under every section

export interface HomeLayout {
  columns: number;
  sections: readonly LayoutSection[];
  // Item i (a head or a row) begins at tops[i], its space (and the gap after
  // it) reaches to tops[i + 1]; the last entry is the height of it all.
  tops: Float64Array;
  heights: Float64Array; // of each item, gap left out
  firstItem: Int32Array; // per section: its head's item; one entry more: the item count
  sectionOf: Int32Array; // per item: its section
}

// How many columns the grid has in `width` pixels, as a grid of as many
// columns of at least CARD_MIN_WIDTH as fit, ROW_GAP apart.
export function columnCount(width: number): number {
  return Math.max(1, Math.floor((width + ROW_GAP) / (CARD_MIN_WIDTH + ROW_GAP)));
}

export function homeLayout(sections: readonly LayoutSection[], columns: number, heights: LayoutHeights): HomeLayout {
  let itemCount = 0;
  for (const section of sections) itemCount += 1 + rowCount(section, columns);
  const tops = new Float64Array(itemCount + 1);
  const itemHeights = new Float64Array(itemCount);
  const firstItem = new Int32Array(sections.length + 1);
  const sectionOf = new Int32Array(itemCount);
  let item = 0;
  let top = 0;
  const place = (height: number, gap: number, section: number) => {
    tops[item] = top;
    itemHeights[item] = height;
    sectionOf[item] = section;
    top += height + gap;
    item++;
  };
  sections.forEach((section, index) => {
    firstItem[index] = item;
    const rows = rowCount(section, columns);
    place(heights.head(section.key), rows ? 0 : SECTION_GAP, index);
    for (let row = 0; row < rows; row++) {
      let height = 0;
      const end = Math.min(section.hosts.length, (row + 1) * columns);
      for (let card = row * columns; card < end; card++) height = Math.max(height, heights.card(section.hosts[card]));
      place(height, row + 1 < rows ? ROW_GAP : SECTION_GAP, index);
    }
  });
  firstItem[sections.length] = item;
  tops[item] = top;
  return { columns, sections, tops, heights: itemHeights, firstItem, sectionOf };
}

function rowCount(section: LayoutSection, columns: number): number {
  return section.folded ? 0 : Math.ceil(section.hosts.length / columns);
}

// One section as drawn: its head, and the cards of rows `rowsFrom` up to
// `rowsTo`, with the space of the rows left out above and below them.
export interface DrawnSection {
  index: number;
  rowsFrom: number;
  rowsTo: number;
  spaceAbove: number; // pixels, inside the grid above the drawn rows
  spaceBelow: number;
}

export interface DrawnPart {
  spaceAbove: number; // pixels, for the sections before the drawn ones
  sections: DrawnSection[];
  spaceBelow: number; // pixels, for the sections after them
}

// The sections and rows that meet the span from `from` to `to` pixels. A
// section is drawn with its head whenever one of its rows is drawn.
export function drawnPart(layout: HomeLayout, from: number, to: number): DrawnPart {
  const { tops, heights, firstItem, sectionOf } = layout;
  const total = tops[tops.length - 1];
  const range = rangeBetween(tops, from, to);
  if (range.first >= range.end) return { spaceAbove: total, sections: [], spaceBelow: 0 };
  const firstSection = sectionOf[range.first];
  const lastSection = sectionOf[range.end - 1];
  const sections: DrawnSection[] = [];
  for (let index = firstSection; index <= lastSection; index++) {
    const headItem = firstItem[index];
    const lastItem = firstItem[index + 1] - 1;
    const rows = lastItem - headItem;
    const rowsFrom = Math.min(rows, Math.max(0, range.first - headItem - 1));
    const rowsTo = Math.max(rowsFrom, Math.min(rows, range.end - headItem - 1));
    // The grid's own top and bottom: under the head, above the section gap.
    const gridTop = tops[headItem + 1];
    const gridBottom = tops[lastItem] + heights[lastItem];
    const spaceAbove = tops[headItem + 1 + rowsFrom] - gridTop;
    const spaceBelow = rowsTo > rowsFrom ? gridBottom - (tops[headItem + rowsTo] + heights[headItem + rowsTo]) : gridBottom - gridTop - spaceAbove;
    sections.push({ index, rowsFrom, rowsTo, spaceAbove, spaceBelow: Math.max(0, spaceBelow) });
  }
  return {
    spaceAbove: tops[firstItem[firstSection]],
    sections,
    spaceBelow: total - tops[firstItem[lastSection + 1]],
  };
}
