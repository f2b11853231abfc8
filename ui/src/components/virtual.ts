// Helpers for long lists that render only the rows in view.
import { useCallback, useLayoutEffect, useMemo, useState, type FocusEvent, type RefObject } from 'react';
import type { Range } from '@tanstack/react-virtual';
import { rowsToRender, type ControlRows } from '../lib/virtual_rows';

type Key = string | number;

/**
 * A range extractor for a virtualizer and the focus handlers for its rows;
 * the row that holds the focus (or a control inside it) stays rendered, with
 * the control rows Tab and Shift+Tab go to next. The row is known by its key,
 * so rows inserted above it move it along rather than swap it out.
 */
export function useKeyboardRows(keyAt: (index: number) => Key, count: number, controls: ControlRows = 'all') {
  const [focusedKey, setFocusedKey] = useState<Key | null>(null);
  const focused = useMemo(() => {
    if (focusedKey === null) return null;
    for (let i = 0; i < count; i++) if (keyAt(i) === focusedKey) return i;
    return null;
  }, [focusedKey, keyAt, count]);
  const rangeExtractor = useCallback((range: Range) => rowsToRender(range, focused, controls), [focused, controls]);
  const focusHandlers = useCallback(
    (key: Key) => ({
      onFocus: () => setFocusedKey(key),
      // Forgotten only when the focus went nowhere: on its way to another
      // element, the render that drops this row and its neighbours could run
      // before the focus arrives, and take the next row out of the page.
      // A window that loses the focus keeps its focused element.
      onBlur: (e: FocusEvent) => {
        if (e.relatedTarget === null && document.activeElement === document.body) setFocusedKey(null);
      },
    }),
    [],
  );
  return { rangeExtractor, focusHandlers };
}

/**
 * A row's height before it is measured, for a list whose rows are all of one
 * height: `guess` until a row is in the page, then that row's own height. The
 * rows are then placed where they end up, so measuring them never moves the
 * view (a jump to the end and back lands exactly where it started).
 */
export function useRowHeight(guess: number, body: RefObject<HTMLElement | null>): () => number {
  const [height, setHeight] = useState(guess);
  useLayoutEffect(() => {
    const row = body.current?.querySelector('[data-index]');
    if (!row) return;
    // Rounded as the virtualizer rounds what it measures.
    const measured = Math.round(row.getBoundingClientRect().height);
    if (measured > 0 && measured !== height) setHeight(measured);
  });
  return useCallback(() => height, [height]);
}

/**
 * The distance from the top of the document to the element, for a list that
 * scrolls with the window. Read after every render, so content above the
 * list that grows or shrinks (a banner, a note) moves the list's rows along.
 */
export function useDocumentTop(ref: RefObject<HTMLElement | null>): number {
  const [top, setTop] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const next = el.getBoundingClientRect().top + window.scrollY;
    if (next !== top) setTop(next);
  });
  return top;
}
