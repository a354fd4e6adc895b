import { describe, expect, it } from 'vitest';
import { rangeBetween, visibleRange } from './visibleRows';

describe('visibleRange', () => {
  it.each([
    // scrollTop, height, count, overscan → first, end
    [0, 0, 0, 10, 0, 0],
    [0, 240, 5, 10, 0, 5],
    [0, 240, 20000, 0, 0, 10],
    [0, 250, 20000, 0, 0, 11],
    [240, 240, 20000, 0, 10, 20],
    [250, 240, 20000, 2, 8, 23],
    [24 * 19990, 240, 20000, 10, 19980, 20000],
    [24 * 30000, 240, 20000, 10, 20000, 20000], // scrolled past a listing that shrank
  ])('scrolled %d, %d high, %d rows, overscan %d → rows %d to %d', (scrollTop, height, count, overscan, first, end) => {
    expect(visibleRange(scrollTop, height, 24, count, overscan)).toEqual({ first, end });
  });
});

describe('rangeBetween', () => {
  // Rows of 10, 30, 5 and 55 pixels.
  const tops = [0, 10, 40, 45, 100];
  it.each([
    // from, to → first, end
    [0, 10, 0, 1],
    [0, 11, 0, 2],
    [9, 40, 0, 2],
    [10, 40, 1, 2],
    [39.5, 45.5, 1, 4],
    [44, 44, 2, 3], // a point inside a row meets that row
    [-50, 1000, 0, 4],
    [100, 200, 4, 4], // below the end: nothing
    [-50, 0, 0, 0],
  ])('from %d to %d → rows %d to %d', (from, to, first, end) => {
    expect(rangeBetween(tops, from, to)).toEqual({ first, end });
  });

  it('no rows', () => {
    expect(rangeBetween([0], 0, 100)).toEqual({ first: 0, end: 0 });
  });
});
