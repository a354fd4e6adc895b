import { describe, expect, it } from 'vitest';
import { visibleRange } from './visibleRows';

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
