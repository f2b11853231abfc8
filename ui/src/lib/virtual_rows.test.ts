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
  // Rows 38 to 44 are in view; the first and last control row (10 and 90) are always kept.
  it.each([
    { focused: 5, controls: [10, 20, 80, 90], kept: [5, 10, 90], why: 'before the first control row' },
    { focused: 10, controls: [10, 20, 80, 90], kept: [10, 20, 90], why: 'on the first control row' },
    { focused: 20, controls: [10, 20, 80, 90], kept: [10, 20, 80, 90], why: 'on a control row in between' },
    { focused: 90, controls: [10, 20, 80, 90], kept: [10, 80, 90], why: 'on the last control row' },
    { focused: 95, controls: [10, 20, 80, 90], kept: [10, 90, 95], why: 'after the last control row' },
    { focused: 50, controls: [], kept: [50], why: 'with no control rows' },
  ])('keeps the control rows either side of a focused row $why', ({ focused, controls, kept }) => {
    const rows = [...kept, 38, 39, 40, 41, 42, 43, 44].sort((a, b) => a - b);
    expect(rowsToRender(range(40, 42, 100), focused, controls)).toEqual(rows);
  });
  it('keeps nothing outside the list', () => {
    expect(rowsToRender(range(0, 0, 1), 0)).toEqual([0]);
    expect(rowsToRender(range(0, 0, 0), null)).toEqual([]);
  });
});
