import { describe, expect, it } from 'vitest';
import { rowsToRender } from './virtual_rows';

const range = (startIndex: number, endIndex: number, count: number, overscan = 2) => ({ startIndex, endIndex, count, overscan });

describe('rowsToRender', () => {
  it('keeps the rows in view with their overscan, and the first and last row', () => {
    expect(rowsToRender(range(10, 12, 100), null)).toEqual([0, 8, 9, 10, 11, 12, 13, 14, 99]);
  });
  it('adds nothing to a list that is all in view', () => {
    expect(rowsToRender(range(0, 4, 5), null)).toEqual([0, 1, 2, 3, 4]);
  });
  it('keeps the focused row and its neighbours when scrolled away', () => {
    expect(rowsToRender(range(0, 2, 100), 50)).toEqual([0, 1, 2, 3, 4, 49, 50, 51, 99]);
  });
  it('keeps the first and last control row, and the control rows either side of the focused row', () => {
    const controls = [5, 40, 80, 95];
    expect(rowsToRender(range(60, 62, 100), null, controls)).toEqual([5, 58, 59, 60, 61, 62, 63, 64, 95]);
    expect(rowsToRender(range(60, 62, 100), 40, controls)).toEqual([5, 40, 58, 59, 60, 61, 62, 63, 64, 80, 95]);
    expect(rowsToRender(range(0, 2, 100), 41, controls)).toEqual([0, 1, 2, 3, 4, 5, 40, 41, 80, 95]);
  });
  it('keeps a single control row where it is', () => {
    expect(rowsToRender(range(0, 2, 100), null, [70])).toEqual([0, 1, 2, 3, 4, 70]);
    expect(rowsToRender(range(0, 2, 100), null, [])).toEqual([0, 1, 2, 3, 4]);
  });
  it('keeps nothing outside the list', () => {
    expect(rowsToRender(range(0, 0, 1), 0)).toEqual([0]);
    expect(rowsToRender(range(0, 0, 0), null)).toEqual([]);
  });
});
