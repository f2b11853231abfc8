// The focus and keys of an open dialog, as a modal dialog keeps them in every
// desktop toolkit: focus moves in when it opens, Tab and Shift+Tab go round
// its own controls, the scroll keys scroll its body (or a box in it) and never
// the page behind, Escape closes it, and closing gives the focus back to the
// control that opened it.
import { useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { isHorizontal, scrollMoveOf, scrollTarget, type ScrollMove } from '../lib/scroll';

/** The open dialogs' boxes, the topmost last: only it takes the keys and the focus. */
const openDialogs: HTMLElement[] = [];

/**
 * Holds the page behind the dialogs still: keys pressed in a dialog's text
 * field that the field cannot use, and the wheel over the backdrop, would
 * otherwise scroll the window once the dialog's body is at its end. The
 * window's scrollbar goes while the page is held, and padding of its width
 * keeps the page where it was. Answers the undoing.
 */
function holdPage(): () => void {
  const root = document.documentElement;
  const bar = window.innerWidth - root.clientWidth;
  root.style.overflow = 'hidden';
  root.style.paddingRight = `${bar}px`;
  return () => {
    root.style.removeProperty('overflow');
    root.style.removeProperty('padding-right');
  };
}

let releasePage: (() => void) | null = null;

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable]';

/** Whether the radio button is its group's Tab stop: the checked one, else the first. */
function radioStop(radio: HTMLInputElement, all: HTMLElement[]): boolean {
  if (radio.name === '') return true;
  const group = all.filter((el): el is HTMLInputElement => el instanceof HTMLInputElement && el.type === 'radio' && el.name === radio.name);
  const checked = group.find((el) => el.checked);
  return checked ? checked === radio : group[0] === radio;
}

/** The elements in `box` that Tab stops at, in document order. */
function tabStops(box: HTMLElement): HTMLElement[] {
  const all = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(':disabled') &&
      !(el instanceof HTMLInputElement && el.type === 'hidden') &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden',
  );
  return all.filter((el) => !(el instanceof HTMLInputElement && el.type === 'radio') || radioStop(el, all));
}

const TYPING = 'textarea, select, [contenteditable]:not([contenteditable="false"])';
const PRESSING = 'button, a[href], summary, [role="button"], [role="tab"], [role="radio"], [role="checkbox"], [role="switch"], [role="option"], [role="menuitem"], [role="link"]';

/** Whether the control the key was pressed on uses the key itself (to type, move a caret or press). */
function ownsKey(target: Element, key: string): boolean {
  if (target.closest(TYPING)) return true;
  if (target instanceof HTMLInputElement) {
    if (target.type === 'radio') return key === ' ' || key.startsWith('Arrow');
    if (['checkbox', 'button', 'submit', 'reset', 'image', 'color', 'file'].includes(target.type)) return key === ' ';
    // A text field: the caret keys and Space are its own; a page key has no use in one line.
    return key !== 'PageUp' && key !== 'PageDown';
  }
  return key === ' ' && target.closest(PRESSING) !== null;
}

/** Where the move takes the element, or null when it does not scroll that way. */
function moveOf(el: Element, move: ScrollMove): number | null {
  const across = isHorizontal(move);
  const overflow = getComputedStyle(el)[across ? 'overflowX' : 'overflowY'];
  if (overflow !== 'auto' && overflow !== 'scroll') return null;
  return scrollTarget(
    move,
    across
      ? { position: el.scrollLeft, view: el.clientWidth, content: el.scrollWidth }
      : { position: el.scrollTop, view: el.clientHeight, content: el.scrollHeight },
  );
}

/**
 * Scrolls the innermost box from `from` up to the dialog that can move that
 * way, else the dialog's body; answers whether anything moved.
 */
function scrollWithin(from: Element | null, box: HTMLElement, body: HTMLElement, move: ScrollMove): boolean {
  for (let el = from; el && el !== box && box.contains(el); el = el.parentElement) {
    const to = moveOf(el, move);
    if (to !== null) {
      el[isHorizontal(move) ? 'scrollLeft' : 'scrollTop'] = to;
      return true;
    }
  }
  if (from === body || body.contains(from)) return false;
  const to = moveOf(body, move);
  if (to === null) return false;
  body[isHorizontal(move) ? 'scrollLeft' : 'scrollTop'] = to;
  return true;
}

/**
 * Keeps the focus and the keys of the dialog `box`, whose scrolling part is
 * `body`, while it is mounted; `onClose` is called for Escape.
 */
export function useDialogFocus(box: RefObject<HTMLElement | null>, body: RefObject<HTMLElement | null>, onClose: () => void) {
  // The control that had the focus when the dialog opened.
  const [opener] = useState(() => document.activeElement);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const dialog = box.current;
    const scroller = body.current;
    if (!dialog || !scroller) return undefined;
    openDialogs.push(dialog);
    releasePage ??= holdPage();
    // A field that focuses itself keeps the focus; else the body takes it,
    // so the scroll keys scroll what the dialog shows.
    if (!dialog.contains(document.activeElement)) scroller.focus({ preventScroll: true });

    // Where the pointer last went down in the dialog: a key pressed with the
    // focus on the dialog or its body scrolls from there, as the engines do.
    let pointed: Element | null = null;
    let backwards = false;
    const topmost = () => openDialogs[openDialogs.length - 1] === dialog;

    const onPointerDown = (e: PointerEvent) => {
      pointed = e.target instanceof Element ? e.target : null;
    };

    const onKeyDown = (e: KeyboardEvent) => {
      if (!topmost()) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key === 'Tab') {
        if (e.altKey || e.ctrlKey || e.metaKey) return;
        backwards = e.shiftKey;
        const stops = tabStops(dialog);
        const active = document.activeElement;
        let to: HTMLElement | null = null;
        if (stops.length === 0) to = scroller;
        else if (!active || !dialog.contains(active)) to = e.shiftKey ? stops[stops.length - 1] : stops[0];
        else if (!e.shiftKey && active === stops[stops.length - 1]) to = stops[0];
        else if (e.shiftKey && (active === stops[0] || active === dialog)) to = stops[stops.length - 1];
        // Between the two ends the engine moves the focus in its own order.
        if (to) {
          e.preventDefault();
          to.focus();
        }
        return;
      }
      if (e.defaultPrevented) return;
      const move = scrollMoveOf(e);
      if (move === null) return;
      const target = e.target instanceof Element && dialog.contains(e.target) ? e.target : null;
      if (target && ownsKey(target, e.key)) return;
      e.preventDefault();
      const from = target === null || target === dialog || target === scroller ? (pointed ?? scroller) : target;
      scrollWithin(from, dialog, scroller, move);
    };

    // Focus that still leaves the dialog (a click on the page behind it
    // cannot: the backdrop takes it) comes back in at the end Tab went to.
    const onFocusIn = (e: FocusEvent) => {
      if (!topmost() || !(e.target instanceof Node) || dialog.contains(e.target)) return;
      const stops = tabStops(dialog);
      (stops.length === 0 ? scroller : backwards ? stops[stops.length - 1] : stops[0]).focus();
    };

    dialog.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      dialog.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      if (openDialogs.length === 0) {
        releasePage?.();
        releasePage = null;
      }
      // Back to the opener, unless the closing moved the focus somewhere on purpose.
      const active = document.activeElement;
      const lost = active === null || active === document.body || dialog.contains(active);
      if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, [box, body, opener]);
}

/** Whether a dialog is open: the page's own keys leave the page alone then. */
export function dialogOpen(): boolean {
  return openDialogs.length > 0;
}
