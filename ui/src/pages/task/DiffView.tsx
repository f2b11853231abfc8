import { diffLineKind, splitDiffLines } from '../../lib/rules';

export function DiffView({ diff }: { diff: string }) {
  const lines = splitDiffLines(diff);
  return (
    <pre className="diff-view">
      {lines.map((line, i) => (
        <span key={i} className={`diff-line diff-${diffLineKind(line)}`}>
          {line === '' ? ' ' : line}
        </span>
      ))}
    </pre>
  );
}
