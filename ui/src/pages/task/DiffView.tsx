import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { diffLineKind, splitDiffLines, widestLineCandidates } from '../../lib/rules';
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

/**
 * The width of the widest of `lines` laid out as a diff line inside `box`
 * (a positioned element): the likely widest, found with a canvas in the box's
 * font, are laid out once, hidden, and measured.
 */
function measureWidest(box: HTMLElement, lines: string[]): number {
  const style = getComputedStyle(box);
  const canvas = document.createElement('canvas').getContext('2d');
  let textWidth = (text: string) => text.length;
  if (canvas) {
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    textWidth = (text) => canvas.measureText(text).width;
  }
  const measure = document.createElement('div');
  measure.className = 'diff-measure';
  measure.setAttribute('aria-hidden', 'true');
  for (const index of widestLineCandidates(lines, textWidth)) {
    const line = document.createElement('div');
    line.className = 'diff-line';
    line.textContent = lines[index];
    measure.append(line);
  }
  box.append(measure);
  let widest = 0;
  for (const line of measure.children) widest = Math.max(widest, line.getBoundingClientRect().width);
  measure.remove();
  return Math.ceil(widest);
}

/** A line's height before it is measured (12.5 px text, line height 1.5). */
const estimateLine = () => 19;

// One file's unified diff in its own scroll box; only the lines in view are
// in the page, so a diff of tens of thousands of lines opens at once. The box
// holding them is sized once to the widest line's measured width, so the
// scroll width and every line's colour reach as far wherever the box is
// scrolled, at no cost to the engine as lines come and go.
export function DiffView({ file }: { file: FileChange }) {
  const split = linesOf(file);
  const { lines } = split;
  const box = useRef<HTMLPreElement>(null);
  const body = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState(split.width);
  useLayoutEffect(() => {
    if (split.width !== null || !body.current) return;
    split.width = measureWidest(body.current, lines);
    setWidth(split.width);
  }, [split, lines]);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize: estimateLine,
    overscan: 20,
  });
  return (
    <pre ref={box} className="diff-view">
      <span ref={body} className="diff-lines" style={{ height: virtualizer.getTotalSize(), width: width ?? undefined }}>
        {virtualizer.getVirtualItems().map((item) => {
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
