// Helpers for long lists that render only the rows in view.
import { useCallback, useEffect, useLayoutEffect, useMemo, useState, type FocusEvent, type RefObject } from 'react';
import type { Range, Virtualizer } from '@tanstack/react-virtual';
import { rowsToRender, type ControlRows } from '../lib/virtual_rows';
import { dialogOpen } from './dialog_focus';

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

/** Where a key that scrolls the window by a page or to an end takes it; null for other keys. */
type PageMove = 'start' | 'end' | 'pageUp' | 'pageDown';

function pageMove(e: KeyboardEvent): PageMove | null {
  if (e.altKey || e.metaKey || e.isComposing) return null;
  const plain = !e.ctrlKey && !e.shiftKey;
  switch (e.key) {
    case 'Home':
      return e.shiftKey ? null : 'start';
    case 'End':
      return e.shiftKey ? null : 'end';
    case 'PageUp':
      return plain ? 'pageUp' : null;
    case 'PageDown':
      return plain ? 'pageDown' : null;
    case ' ':
      // Space pages only where it presses nothing.
      if (e.ctrlKey || (e.target !== document.body && e.target !== document.documentElement)) return null;
      return e.shiftKey ? 'pageUp' : 'pageDown';
    default:
      return null;
  }
}

/**
 * Whether the key pressed on the element scrolls the window: not while a
 * dialog is open (it takes the keys, wherever the focus is), not in a text
 * field, and not in a box that scrolls that way itself.
 */
function keyScrollsWindow(target: EventTarget | null): boolean {
  if (dialogOpen()) return false;
  if (!(target instanceof Element)) return true;
  if (target.closest('input, textarea, select, [contenteditable], [role="dialog"]')) return false;
  for (let el: Element | null = target; el && el !== document.body && el !== document.documentElement; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && el.scrollHeight > el.clientHeight) return false;
  }
  return true;
}

/**
 * Home, End (with or without Ctrl), PageUp, PageDown and Space for a long list
 * that scrolls with the window, done by the list's virtualizer rather than
 * the engine. The engine's own scroll is animated and aims at where the end
 * was when the key was pressed; rows measured on the way change the list's
 * height, and the virtualizer's corrections for them cut the animation short.
 * The virtualizer's scroll lands at once and follows the measured rows to
 * the very top or end; a page is what the window shows below the top bar, less
 * an eighth that stays in view.
 */
export function usePageKeys(virtualizer: Virtualizer<Window, Element>) {
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const move = pageMove(e);
      if (move === null || !keyScrollsWindow(e.target)) return;
      e.preventDefault();
      const barHeight = parseFloat(getComputedStyle(document.documentElement).scrollPaddingTop) || 0;
      const page = Math.round((window.innerHeight - barHeight) * 0.875);
      if (move === 'start') virtualizer.scrollToOffset(0);
      else if (move === 'end') virtualizer.scrollToEnd();
      else virtualizer.scrollBy(move === 'pageDown' ? page : -page);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [virtualizer]);
}
