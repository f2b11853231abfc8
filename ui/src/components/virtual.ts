// Helpers for long lists that render only the rows in view.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import type { Range } from '@tanstack/react-virtual';
import { rowsToRender } from '../lib/virtual_rows';

/**
 * A range extractor for a virtualizer and the focus handlers for its rows;
 * the row that holds the focus (or a control inside it) stays rendered.
 */
export function useKeyboardRows() {
  const focused = useRef<number | null>(null);
  const rangeExtractor = useCallback((range: Range) => rowsToRender(range, focused.current), []);
  const focusHandlers = useCallback(
    (index: number) => ({
      onFocus: () => {
        focused.current = index;
      },
      onBlur: () => {
        focused.current = null;
      },
    }),
    [],
  );
  return { rangeExtractor, focusHandlers };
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
