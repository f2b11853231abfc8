// How scroll boxes move by keys, and which scrollbars they need.

/** How a key scrolls a box: a line or a page either way, or to an end. */
export type ScrollMove = 'lineUp' | 'lineDown' | 'lineLeft' | 'lineRight' | 'pageUp' | 'pageDown' | 'start' | 'end';

/** The parts of a key event that decide its move. */
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
}

/**
 * The move a key makes in a scroll box, as the engines make it: the arrows a
 * line, PageUp, PageDown and Space (Shift+Space back) a page, Home and End
 * (with or without Ctrl) to an end. Null for every other key and for keys
 * held with Shift (which extend a selection), Alt or Meta.
 */
export function scrollMoveOf(e: KeyPress): ScrollMove | null {
  if (e.altKey || e.metaKey || e.isComposing) return null;
  if (e.key === ' ') return e.ctrlKey ? null : e.shiftKey ? 'pageUp' : 'pageDown';
  if (e.shiftKey) return null;
  switch (e.key) {
    case 'Home':
      return 'start';
    case 'End':
      return 'end';
    case 'PageUp':
      return e.ctrlKey ? null : 'pageUp';
    case 'PageDown':
      return e.ctrlKey ? null : 'pageDown';
    case 'ArrowUp':
      return e.ctrlKey ? null : 'lineUp';
    case 'ArrowDown':
      return e.ctrlKey ? null : 'lineDown';
    case 'ArrowLeft':
      return e.ctrlKey ? null : 'lineLeft';
    case 'ArrowRight':
      return e.ctrlKey ? null : 'lineRight';
    default:
      return null;
  }
}

/** What a scroll box shows and holds along one axis. */
export interface ScrollAxis {
  /** How far it is scrolled. */
  position: number;
  /** How much it shows. */
  view: number;
  /** How much it holds. */
  content: number;
}

/** A line's step, as the engines scroll by an arrow key. */
export const LINE_STEP = 40;

/** The share of a box a page key scrolls by: the rest stays in view. */
export const PAGE_SHARE = 0.875;

/** Whether the move goes along the horizontal axis. */
export function isHorizontal(move: ScrollMove): boolean {
  return move === 'lineLeft' || move === 'lineRight';
}

/**
 * Where the move takes a box along its axis, or null when the box cannot move
 * that way (it holds no more than it shows, or is already at that end).
 */
export function scrollTarget(move: ScrollMove, axis: ScrollAxis): number | null {
  const max = Math.max(0, axis.content - axis.view);
  // Sub-pixel positions count as the end they are within a pixel of.
  const atStart = axis.position <= 0.5;
  const atEnd = axis.position >= max - 1;
  const back = move === 'lineUp' || move === 'lineLeft' || move === 'pageUp' || move === 'start';
  if (max < 1 || (back ? atStart : atEnd)) return null;
  const page = Math.round(axis.view * PAGE_SHARE);
  switch (move) {
    case 'start':
      return 0;
    case 'end':
      return max;
    case 'pageUp':
      return Math.max(0, axis.position - page);
    case 'pageDown':
      return Math.min(max, axis.position + page);
    case 'lineUp':
    case 'lineLeft':
      return Math.max(0, axis.position - LINE_STEP);
    case 'lineDown':
    case 'lineRight':
      return Math.min(max, axis.position + LINE_STEP);
  }
}

/** A scroll box's room for its content before any scrollbar takes a share. */
export interface ScrollRoom {
  /** The width inside the borders. */
  width: number;
  /** The largest height inside the borders. */
  maxHeight: number;
  /** How thick a scrollbar is (0 where the engine overlays them). */
  bar: number;
}

/**
 * Which scrollbars a box needs for content of the given size: one across
 * where the content is wider than the room left beside a bar down, one down
 * where it is taller than the room left above a bar across.
 */
export function scrollbarsFor(content: { width: number; height: number }, room: ScrollRoom): { across: boolean; down: boolean } {
  let down = content.height > room.maxHeight;
  const across = content.width > room.width - (down ? room.bar : 0);
  if (across && !down) down = content.height > room.maxHeight - room.bar;
  return { across, down };
}
