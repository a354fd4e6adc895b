import { describe, expect, it } from 'vitest';
import { draggedPanelSize, initialPanelSize } from './resizablePanel';

describe('initialPanelSize', () => {
  it.each([
    [null, 110, 110],
    ['', 110, 110],
    ['0', 110, 110], // a panel dragged to 0 opens at its initial size next time
    ['-5', 320, 320],
    ['abc', 320, 320],
    ['250', 110, 250],
  ])('stored %j, initial %i -> %i', (stored, initial, expected) => {
    expect(initialPanelSize(stored, initial)).toBe(expected);
  });
});

describe('draggedPanelSize', () => {
  const sftp = { invert: true, min: 220, max: 700 };
  const log = { invert: true, min: 0, max: 500 };
  it.each([
    ['sftp: left widens', sftp, 320, 500, 400, 420],
    ['sftp: far left stops at 700', sftp, 320, 900, 0, 700],
    ['sftp: far right stops at 220', sftp, 320, 100, 1000, 220],
    ['log: up makes it taller', log, 110, 600, 560, 150],
    ['log: down to 0', log, 110, 600, 900, 0],
    ['not inverted, no max', { invert: false, min: 10 }, 100, 0, 5000, 5100],
  ])('%s', (_name, options, size, from, to, expected) => {
    expect(draggedPanelSize(size, from, to, options)).toBe(expected);
  });
});
