import { useCallback, useRef } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { diffLineKind, splitDiffLines } from '../../lib/rules';
import type { FileChange } from '../../lib/types';

// The lines of each file's diff, split once per reply: the page keeps an
// unchanged reply (see TaskPage), so switching tabs or files splits nothing again.
const splitLines = new WeakMap<FileChange, string[]>();

function linesOf(file: FileChange): string[] {
  let lines = splitLines.get(file);
  if (!lines) {
    lines = splitDiffLines(file.diff);
    splitLines.set(file, lines);
  }
  return lines;
}

/** A line's height before it is measured (12.5 px text, line height 1.5). */
const estimateLine = () => 19;

// One file's unified diff in its own scroll box; only the lines in view are
// in the page, so a diff of tens of thousands of lines opens at once.
export function DiffView({ file }: { file: FileChange }) {
  const lines = linesOf(file);
  const box = useRef<HTMLPreElement>(null);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize: estimateLine,
    overscan: 20,
  });
  return (
    <pre ref={box} className="diff-view">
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
      </span>
    </pre>
  );
}
