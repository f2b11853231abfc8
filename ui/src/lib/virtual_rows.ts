// Which rows of a long list are put in the page: the library's choice (the rows
// in view and a few either side) plus rows that must stay reachable by keyboard.
import { defaultRangeExtractor, type Range } from '@tanstack/react-virtual';

/**
 * The rows in view plus the first and the last row, and the focused row with
 * its two neighbours, each once and in list order. The first and last row
 * keep Tab entering the list where it did when every row was in the page; the
 * focused row keeps its focus when it is scrolled away, and its neighbours
 * keep Tab and Shift+Tab moving one row at a time from there.
 */
export function rowsToRender(range: Range, focused: number | null): number[] {
  const rows = defaultRangeExtractor(range);
  if (range.count === 0) return rows;
  const kept = [0, range.count - 1];
  if (focused !== null) kept.push(focused - 1, focused, focused + 1);
  const extra = kept.filter((i) => i >= 0 && i < range.count && !rows.includes(i));
  if (extra.length === 0) return rows;
  return [...new Set([...rows, ...extra])].sort((a, b) => a - b);
}
