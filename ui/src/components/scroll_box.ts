// Keys for a box that scrolls by itself once it has the focus.
import type { KeyboardEvent } from 'react';

/**
 * Ctrl+Home and Ctrl+End for a focused scroll box, as its key handler: every
 * engine scrolls such a box for Home and End, but WebKitGTK does nothing for
 * them with Ctrl held. The box scrolls to its top or its end, or `toStart`
 * and `toEnd` do it (for a box whose rows are measured on the way).
 */
export function scrollBoxEnds(e: KeyboardEvent<HTMLElement>, toStart?: () => void, toEnd?: () => void) {
  if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || (e.key !== 'Home' && e.key !== 'End')) return;
  e.preventDefault();
  const box = e.currentTarget;
  if (e.key === 'Home') {
    if (toStart) toStart();
    else box.scrollTo({ top: 0 });
  } else if (toEnd) toEnd();
  else box.scrollTo({ top: box.scrollHeight });
}
