import { AlertTriangle, Check, FileDiff, RefreshCw } from 'lucide-react';
import { useCallback, useLayoutEffect, useMemo, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Button, EmptyState } from '../../components/controls';
import { useKeyboardRows, useRowHeight } from '../../components/virtual';
import type { FileChange, TaskDiff } from '../../lib/types';
import { DiffView } from './DiffView';

interface DiffPanelProps {
  diff: TaskDiff | null;
  /** The path of the file last chosen, kept by the page across tab switches. */
  selected: string | null;
  onSelect: (path: string) => void;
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

/** The letter a file shows for its status, and the word assistive technology reads for it. */
const FILE_STATUS: Record<string, { letter: string; word: string }> = {
  added: { letter: 'A', word: '新增' },
  deleted: { letter: 'D', word: '删除' },
  modified: { letter: 'M', word: '修改' },
};

/** The space between two entries of the file list. */
const FILE_GAP = 2;

// The changed files in their own scroll box; only the entries in view are in
// the page. A listbox: one Tab stop (the chosen file), whose arrow keys, Home,
// End, PageUp and PageDown move the focus and the choice together.
function FileList({ files, chosen, onSelect }: { files: FileChange[]; chosen: number; onSelect: (path: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const items = useRef<HTMLDivElement>(null);
  // Stable callbacks: a new one makes the virtualizer lay out every entry again.
  const getItemKey = useCallback((index: number) => files[index].path, [files]);
  const tabStop = useMemo(() => [chosen], [chosen]);
  const { rangeExtractor, focusHandlers } = useKeyboardRows(getItemKey, files.length, tabStop);
  // One line of text and the padding, until an entry is measured.
  const estimateSize = useRowHeight(31, items);
  const virtualizer = useVirtualizer({
    count: files.length,
    getScrollElement: useCallback(() => box.current, []),
    estimateSize,
    gap: FILE_GAP,
    overscan: 10,
    getItemKey,
    rangeExtractor,
  });

  // Back on the tab, the chosen file is where the eye finds it.
  useLayoutEffect(() => {
    if (chosen > 0) virtualizer.scrollToIndex(chosen, { align: 'center' });
  }, []);

  // A key moves the choice; the list scrolls the new entry into view and the
  // focus follows. (The entry, always rendered, may lie far outside the box,
  // and not every engine scrolls a focused element into view.)
  const focusChosen = useRef(false);
  useLayoutEffect(() => {
    if (!focusChosen.current) return;
    focusChosen.current = false;
    virtualizer.scrollToIndex(chosen);
    box.current?.querySelector<HTMLElement>(`[data-index="${chosen}"]`)?.focus({ preventScroll: true });
  }, [chosen]);
  const onKeyDown = (e: KeyboardEvent) => {
    const last = files.length - 1;
    // A page moves as far as the box shows entries, less one that stays in view.
    const shown = Math.floor((box.current?.clientHeight ?? 0) / (estimateSize() + FILE_GAP));
    const page = Math.max(1, shown - 1);
    const moves: Partial<Record<string, number>> = {
      ArrowDown: Math.min(chosen + 1, last),
      ArrowUp: Math.max(chosen - 1, 0),
      PageDown: Math.min(chosen + page, last),
      PageUp: Math.max(chosen - page, 0),
      Home: 0,
      End: last,
    };
    const next = moves[e.key];
    if (next === undefined) return;
    e.preventDefault();
    if (next === chosen) return;
    focusChosen.current = true;
    onSelect(files[next].path);
  };

  return (
    <div ref={box} className="file-list" role="listbox" aria-label="变更文件" onKeyDown={onKeyDown}>
      <div ref={items} className="file-list-items" role="presentation" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const f = files[item.index];
          const status = FILE_STATUS[f.status] ?? FILE_STATUS.modified;
          const isSelected = item.index === chosen;
          return (
            <button
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              type="button"
              role="option"
              tabIndex={isSelected ? 0 : -1}
              aria-selected={isSelected}
              aria-setsize={files.length}
              aria-posinset={item.index + 1}
              className={isSelected ? 'file-item selected' : 'file-item'}
              style={{ transform: `translateY(${item.start}px)` }}
              title={f.path}
              onClick={() => onSelect(f.path)}
              {...focusHandlers(f.path)}
            >
              <span className={`file-status ${status.letter}`} aria-hidden>
                {status.letter}
              </span>
              <span className="visually-hidden">{status.word}</span>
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

export function DiffPanel({ diff, selected, onSelect, error, loading, reviewable, busy, direct, status, onApply, onDiscard, onRefresh }: DiffPanelProps) {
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
  // The file last chosen while it is still listed, else the first.
  const chosen = Math.max(0, files.findIndex((f) => f.path === selected));
  const current = files[chosen];

  let body: ReactNode;
  if (!diff && loading) body = <div className="diff-message">正在计算变更…</div>;
  else if (files.length === 0) body = <EmptyState icon={<FileDiff size={22} />} title="暂无文件变更" />;
  else
    body = (
      <div className="diff-layout">
        <FileList files={files} chosen={chosen} onSelect={onSelect} />
        <div className="diff-pane">
          {current && current.binary ? (
            <div className="diff-message">二进制文件或文件过大，无法显示差异</div>
          ) : current && current.diff === '' ? (
            <div className="diff-message">空文件，没有可显示的内容</div>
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
