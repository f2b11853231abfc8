import { useCallback, useRef } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { diffLineKind, splitDiffLines, widestLines } from '../../lib/rules';
import type { FileChange } from '../../lib/types';

// The lines of each file's diff and the lines that may be its widest, found
// once per reply: the page keeps an unchanged reply (see TaskPage), so
// switching tabs or files splits nothing again.
const splitLines = new WeakMap<FileChange, { lines: string[]; widest: number[] }>();

function linesOf(file: FileChange): { lines: string[]; widest: number[] } {
  let split = splitLines.get(file);
  if (!split) {
    const lines = splitDiffLines(file.diff);
    split = { lines, widest: widestLines(lines) };
    splitLines.set(file, split);
  }
  return split;
}

/** A line's height before it is measured (12.5 px text, line height 1.5). */
const estimateLine = () => 19;

// One file's unified diff in its own scroll box; only the lines in view are
// in the page, so a diff of tens of thousands of lines opens at once. The
// widest lines stay in the page too, hidden and flat, so the box is as wide
// as its widest line wherever it is scrolled, and so is every line's colour.
export function DiffView({ file }: { file: FileChange }) {
  const { lines, widest } = linesOf(file);
  const box = useRef<HTMLPreElement>(null);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize: estimateLine,
    overscan: 20,
  });
  return (
    // A focus stop, so the diff scrolls by keys in every engine.
    <pre ref={box} className="diff-view" tabIndex={0} role="region" aria-label="文件差异">
      <span className="diff-lines" style={{ height: virtualizer.getTotalSize() }}>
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
        {widest.map((index) => (
          <span key={`widest-${index}`} className="diff-sizer" aria-hidden>
            {lines[index]}
          </span>
        ))}
      </span>
    </pre>
  );
}
