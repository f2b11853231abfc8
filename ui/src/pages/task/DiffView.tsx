import { useCallback, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { scrollBoxEnds } from '../../components/scroll_box';
import { diffLineKind, splitDiffLines, widestLineWidth } from '../../lib/rules';
import { scrollbarsFor, type ScrollRoom } from '../../lib/scroll';
import type { FileChange } from '../../lib/types';

interface DiffLines {
  lines: string[];
  /** The widest line's width on screen with its padding, once measured. */
  width: number | null;
}

// The lines of each file's diff and the width of its widest line, found once
// per reply: the page keeps an unchanged reply (see TaskPage), so switching
// tabs or files splits and measures nothing again.
const splitLines = new WeakMap<FileChange, DiffLines>();

function linesOf(file: FileChange): DiffLines {
  let split = splitLines.get(file);
  if (!split) {
    split = { lines: splitDiffLines(file.diff), width: null };
    splitLines.set(file, split);
  }
  return split;
}

/** How wide text and a line's padding are in the diff, once read from the page. */
interface LineFont {
  textWidth: (text: string) => number;
  padding: number;
}
let lineFont: LineFont | null = null;

/**
 * The diff's font, read from `box` (the lines' box) once: a canvas in the
 * box's font measures text, and an empty line's style gives its padding;
 * neither lays anything out.
 */
function readLineFont(box: HTMLElement): LineFont | null {
  const canvas = document.createElement('canvas').getContext('2d');
  if (!canvas) return null;
  const style = getComputedStyle(box);
  canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const line = document.createElement('span');
  line.className = 'diff-line';
  box.append(line);
  const { paddingLeft, paddingRight } = getComputedStyle(line);
  line.remove();
  return { textWidth: (text) => canvas.measureText(text).width, padding: parseFloat(paddingLeft) + parseFloat(paddingRight) };
}

/** The width of the widest of `lines` as a diff line, its padding included. */
function widestOf(lines: string[], font: LineFont): number {
  return Math.ceil(widestLineWidth(lines, font.textWidth) + font.padding);
}

/** The room in a diff's box, the same for every file's; read as the first diff shows, again when its width changes. */
let diffRoom: ScrollRoom | null = null;

/** How thick the engine draws a scrollbar (0 where it overlays them), read once. */
let barSize: number | null = null;

function readRoom(box: HTMLElement): ScrollRoom {
  if (barSize === null) {
    const probe = document.createElement('div');
    probe.style.cssText = 'position:absolute;visibility:hidden;width:100px;height:100px;overflow:scroll';
    document.body.append(probe);
    barSize = probe.offsetWidth - probe.clientWidth;
    probe.remove();
  }
  const style = getComputedStyle(box);
  const px = (value: string) => parseFloat(value) || 0;
  return {
    width: box.offsetWidth - px(style.borderLeftWidth) - px(style.borderRightWidth),
    maxHeight: px(style.maxHeight) - px(style.borderTopWidth) - px(style.borderBottomWidth),
    bar: barSize,
  };
}

/**
 * The room in the diff's box: known from an earlier diff at the first
 * render, else read after it; read again when the box's width changes.
 */
function useDiffRoom(box: RefObject<HTMLElement | null>): ScrollRoom | null {
  const [room, setRoom] = useState(diffRoom);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const update = () => {
      const next = readRoom(el);
      if (diffRoom && next.width === diffRoom.width && next.maxHeight === diffRoom.maxHeight) return;
      diffRoom = next;
      setRoom(next);
    };
    if (!diffRoom) update();
    let width = el.offsetWidth;
    const observer = new ResizeObserver(() => {
      if (el.offsetWidth === width) return;
      width = el.offsetWidth;
      update();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [box]);
  return room;
}

/** A line's height before it is measured (12.5 px text, line height 1.5). */
const estimateLine = () => 19;

// One file's unified diff in its own scroll box; only the lines in view are
// in the page, so a diff of tens of thousands of lines opens at once. The box
// holding them is sized once to the widest line's measured width, so the
// scroll width and every line's colour reach as far wherever the box is
// scrolled, at no cost to the engine as lines come and go. The box shows a
// scrollbar only where the lines overflow it, and knows which before the
// lines are laid out: a bar the engine added after laying them out would
// take its share of the box and lay them out again, a long one at a cost.
export function DiffView({ file }: { file: FileChange }) {
  const split = linesOf(file);
  const { lines } = split;
  // Measured as the diff first renders, once the font is known; the first
  // diff shown reads the font after its first render.
  if (split.width === null && lineFont) split.width = widestOf(lines, lineFont);
  const box = useRef<HTMLPreElement>(null);
  const body = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState(split.width);
  useLayoutEffect(() => {
    if (split.width !== null || !body.current) return;
    lineFont = readLineFont(body.current);
    split.width = lineFont ? widestOf(lines, lineFont) : 0;
    setWidth(split.width);
  }, [split, lines]);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize: estimateLine,
    overscan: 20,
  });
  const room = useDiffRoom(box);
  const bars = room && width !== null ? scrollbarsFor({ width, height: virtualizer.getTotalSize() }, room) : null;
  // The lines are laid out once, at the measured width, with the box's scrollbars known.
  const rows = bars === null ? [] : virtualizer.getVirtualItems();
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => scrollBoxEnds(e, () => virtualizer.scrollToOffset(0), () => virtualizer.scrollToEnd());
  return (
    // A focus stop, so the diff scrolls by keys in every engine.
    <pre
      ref={box}
      className="diff-view"
      tabIndex={0}
      role="region"
      aria-label="文件差异"
      onKeyDown={onKeyDown}
      style={bars ? { overflowX: bars.across ? 'scroll' : 'hidden', overflowY: bars.down ? 'scroll' : 'hidden' } : undefined}
    >
      <span ref={body} className="diff-lines" style={{ height: virtualizer.getTotalSize(), width: width ?? undefined }}>
        {rows.map((item) => {
          const line = lines[item.index];
          return (
            <span
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className={`diff-line diff-${diffLineKind(line)}`}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {line === '' ? ' ' : line}
            </span>
          );
        })}
      </span>
    </pre>
  );
}
