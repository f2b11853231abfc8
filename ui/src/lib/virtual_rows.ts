// Which rows of a long list are put in the page: the library's choice (the rows
// in view and a few either side) plus rows that must stay reachable by keyboard.
import { defaultRangeExtractor, type Range } from '@tanstack/react-virtual';

/**
 * The rows that hold a control Tab stops at: every row, or the listed row
 * indexes in ascending order.
 */
export type ControlRows = 'all' | readonly number[];

/** The first index of `sorted` whose value is at least `n`, or its length. */
function lowerBound(sorted: readonly number[], n: number): number {
  let low = 0;
  let high = sorted.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (sorted[mid] < n) low = mid + 1;
    else high = mid;
  }
  return low;
}

/** The last control row before `index`, or null. */
function controlBefore(controls: ControlRows, index: number): number | null {
  if (controls === 'all') return index > 0 ? index - 1 : null;
  const at = lowerBound(controls, index);
  return at > 0 ? controls[at - 1] : null;
}

/** The first control row after `index`, or null. */
function controlAfter(controls: ControlRows, index: number, count: number): number | null {
  if (controls === 'all') return index + 1 < count ? index + 1 : null;
  // Row indexes are whole numbers, so the first one above `index` is the first at least `index + 1`.
  const at = lowerBound(controls, index + 1);
  return at < controls.length ? controls[at] : null;
}

/**
 * The rows in view plus the first and the last control row, and the focused
 * row with the control rows just before and after it, each once and in list
 * order. The first and last control row keep Tab and Shift+Tab entering the
 * list where they did when every row was in the page; the focused row keeps
 * its focus when it is scrolled away, and its neighbours keep Tab and
 * Shift+Tab moving one control at a time from there.
 */
export function rowsToRender(range: Range, focused: number | null, controls: ControlRows = 'all'): number[] {
  const rows = defaultRangeExtractor(range);
  if (range.count === 0) return rows;
  const kept = [controlAfter(controls, -1, range.count), controlBefore(controls, range.count)];
  if (focused !== null) kept.push(controlBefore(controls, focused), focused, controlAfter(controls, focused, range.count));
  const extra = kept.filter((i): i is number => i !== null && i >= 0 && i < range.count && !rows.includes(i));
  if (extra.length === 0) return rows;
  return [...new Set([...rows, ...extra])].sort((a, b) => a - b);
}
