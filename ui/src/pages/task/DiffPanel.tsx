import { AlertTriangle, Check, FileDiff, RefreshCw } from 'lucide-react';
import { useCallback, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Button, EmptyState } from '../../components/controls';
import { useKeyboardRows } from '../../components/virtual';
import type { FileChange, TaskDiff } from '../../lib/types';
import { DiffView } from './DiffView';

interface DiffPanelProps {
  diff: TaskDiff | null;
  /** The message of the last failed load, or null after a successful one. */
  error: string | null;
  loading: boolean;
  reviewable: boolean;
  busy: boolean;
  direct: boolean;
  status: string;
  onApply: () => void;
  onDiscard: () => void;
  onRefresh: () => void;
}

/** A file entry's height before it is measured. */
const estimateFile = () => 31;

// The changed files in their own scroll box; only the entries in view are in the page.
function FileList({ files, current, onSelect }: { files: FileChange[]; current: FileChange | undefined; onSelect: (path: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const { rangeExtractor, focusHandlers } = useKeyboardRows();
  // Stable callbacks: a new one makes the virtualizer lay out every entry again.
  const getItemKey = useCallback((index: number) => files[index].path, [files]);
  const virtualizer = useVirtualizer({
    count: files.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize: estimateFile,
    gap: 2,
    overscan: 10,
    getItemKey,
    rangeExtractor,
  });
  return (
    <div ref={box} className="file-list" role="listbox" aria-label="变更文件">
      <div className="file-list-items" role="presentation" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const f = files[item.index];
          const letter = f.status === 'added' ? 'A' : f.status === 'deleted' ? 'D' : 'M';
          const isSelected = f === current;
          return (
            <button
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              type="button"
              role="option"
              aria-selected={isSelected}
              aria-setsize={files.length}
              aria-posinset={item.index + 1}
              className={isSelected ? 'file-item selected' : 'file-item'}
              style={{ transform: `translateY(${item.start}px)` }}
              title={f.path}
              onClick={() => onSelect(f.path)}
              {...focusHandlers(item.index)}
            >
              <span className={`file-status ${letter}`}>{letter}</span>
              <span className="file-path">
                <bdi>{f.path}</bdi>
              </span>
              {!f.binary ? (
                <span className="mono file-counts">
                  <span className="add-count">+{f.additions}</span> <span className="del-count">-{f.deletions}</span>
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function DiffPanel({ diff, error, loading, reviewable, busy, direct, status, onApply, onDiscard, onRefresh }: DiffPanelProps) {
  const [selected, setSelected] = useState<string | null>(null);

  if (status === 'applied' || status === 'discarded') {
    return (
      <EmptyState
        icon={<Check size={22} />}
        title={status === 'applied' ? '修改已应用，任务已结束' : '修改已放弃，任务已结束'}
        text="工作区文件已清理，变更记录保留在时间线中。"
      />
    );
  }

  // Without a diff that ever loaded there is nothing to count, apply or
  // discard: an empty list here would read as "no changes".
  if (!diff && error !== null) {
    return (
      <EmptyState
        icon={<AlertTriangle size={22} />}
        title="无法加载文件变更"
        text={error}
        action={
          <Button icon={<RefreshCw size={15} aria-hidden />} busy={loading} onClick={onRefresh}>
            重试
          </Button>
        }
      />
    );
  }

  const files = diff?.files ?? [];
  const additions = files.reduce((sum, f) => sum + f.additions, 0);
  const deletions = files.reduce((sum, f) => sum + f.deletions, 0);
  const current = files.find((f) => f.path === selected) ?? files[0];

  let body: ReactNode;
  if (!diff && loading) body = <div className="diff-message">正在计算变更…</div>;
  else if (files.length === 0) body = <EmptyState icon={<FileDiff size={22} />} title="暂无文件变更" />;
  else
    body = (
      <div className="diff-layout">
        <FileList files={files} current={current} onSelect={setSelected} />
        <div className="diff-pane">
          {current && current.binary ? (
            <div className="diff-message">二进制文件或文件过大，无法显示差异</div>
          ) : current ? (
            // Each file opens at its first line.
            <DiffView key={current.path} file={current} />
          ) : null}
        </div>
      </div>
    );

  return (
    <div>
      <div className="diff-toolbar">
        <span>{files.length} 个文件</span>
        <span className="add-count mono">+{additions}</span>
        <span className="del-count mono">-{deletions}</span>
        <Button variant="text" small busy={loading} onClick={onRefresh}>
          刷新
        </Button>
        <div className="spacer" />
        {reviewable ? (
          <>
            <Button variant="danger" disabled={busy} onClick={onDiscard}>
              放弃修改
            </Button>
            <Button variant="primary" busy={busy} onClick={onApply}>
              {direct ? '保留修改并结束' : '应用到项目'}
            </Button>
          </>
        ) : null}
      </div>
      {diff && diff.conflicts.length > 0 ? (
        <div className="conflict-note">
          {diff.conflicts.length} 个文件在任务期间也被你在原项目中修改过：{diff.conflicts.join('、')}
        </div>
      ) : null}
      {body}
    </div>
  );
}
