import { Bot } from 'lucide-react';
import { useCallback, useRef } from 'react';
import { useWindowVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useApp } from '../core/app';
import type { Task } from '../lib/types';
import { StatusBadge } from './controls';
import { useDocumentTop, useKeyboardRows, useRowHeight } from './virtual';
import { formatRelativeTime } from '../lib/format';
import { effortLabel } from '../lib/tables';

function iconTone(status: string): string {
  if (status === 'applied') return 'task-icon green';
  if (status === 'approval' || status === 'completed') return 'task-icon amber';
  return 'task-icon';
}

// The table scrolls with the window and puts only the rows in view (and a few
// either side) in the page, so a list of thousands opens as fast as a short one.
export function TaskTable({ tasks, label }: { tasks: Task[]; label: string }) {
  const { projects, roles, providers, navigate } = useApp();
  const body = useRef<HTMLDivElement>(null);
  const top = useDocumentTop(body);
  // Two lines of text and the padding, until a row is measured.
  const estimateSize = useRowHeight(58, body);
  // Stable callbacks: a new one makes the virtualizer lay out every row again.
  const getItemKey = useCallback((index: number) => tasks[index].id, [tasks]);
  const { rangeExtractor, focusHandlers } = useKeyboardRows(getItemKey, tasks.length);
  // Rows inserted above the rows in view leave those where they are, as the
  // browser's scroll anchoring did for a whole list (the window's engine may
  // not anchor): the virtualizer's "end" anchoring moves the window by what
  // was inserted above the row at its top. While the list's top is in view,
  // new rows show there instead.
  const self = useRef<Virtualizer<Window, Element> | null>(null);
  const scrolledIntoList = (self.current?.scrollOffset ?? 0) > top;
  const virtualizer = useWindowVirtualizer({
    count: tasks.length,
    estimateSize,
    overscan: 8,
    scrollMargin: top,
    getItemKey,
    rangeExtractor,
    anchorTo: scrolledIntoList ? 'end' : 'start',
  });
  self.current = virtualizer;

  return (
    <div className="task-table" role="table" aria-label={label} aria-rowcount={tasks.length + 1}>
      <div className="task-table-head" role="row" aria-rowindex={1}>
        <span role="columnheader">任务</span>
        <span role="columnheader">角色 / 服务</span>
        <span role="columnheader">状态</span>
        <span role="columnheader">更新时间</span>
      </div>
      <div ref={body} className="task-table-body" role="presentation" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const task = tasks[item.index];
          const project = projects.find((p) => p.id === task.projectId);
          const role = roles.find((r) => r.id === task.roleId);
          const provider = providers.find((p) => p.id === task.providerId);
          const serviceLine = `${provider?.name ?? '已删除服务'} · ${task.model}${task.effort ? ` · ${effortLabel(task.effort)}` : ''}`;
          return (
            <button
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              type="button"
              role="row"
              aria-rowindex={item.index + 2}
              className={item.index === tasks.length - 1 ? 'task-row last' : 'task-row'}
              style={{ transform: `translateY(${item.start - virtualizer.options.scrollMargin}px)` }}
              onClick={() => navigate({ page: 'task', id: task.id })}
              {...focusHandlers(task.id)}
            >
              <span className="task-cell" role="cell">
                <span className={iconTone(task.status)} aria-hidden>
                  <Bot size={16} />
                </span>
                <span className="task-cell-text">
                  <span className="ellipsis">{task.title}</span>
                  <span className="sub ellipsis">{project?.name ?? '已移除项目'}</span>
                </span>
              </span>
              <span className="task-cell-text" role="cell">
                <span className="ellipsis">
                  {role?.name ?? '已删除角色'} v{task.roleVersion}
                </span>
                <span className="sub ellipsis">{serviceLine}</span>
              </span>
              <span role="cell">
                <StatusBadge status={task.status} />
              </span>
              <span role="cell" className="muted">
                {formatRelativeTime(task.updatedAt)}
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
