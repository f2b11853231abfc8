import { Bot } from 'lucide-react';
import { useApp } from '../core/app';
import type { Task } from '../lib/types';
import { StatusBadge } from './controls';
import { formatRelativeTime } from '../lib/format';
import { effortLabel } from '../lib/tables';

function iconTone(status: string): string {
  if (status === 'applied') return 'task-icon green';
  if (status === 'approval' || status === 'completed') return 'task-icon amber';
  return 'task-icon';
}

export function TaskTable({ tasks }: { tasks: Task[] }) {
  const { projects, roles, providers, navigate } = useApp();
  return (
    <div className="task-table" role="table">
      <div className="task-table-head" role="row">
        <span role="columnheader">任务</span>
        <span role="columnheader">角色 / 服务</span>
        <span role="columnheader">状态</span>
        <span role="columnheader">更新时间</span>
      </div>
      {tasks.map((task) => {
        const project = projects.find((p) => p.id === task.projectId);
        const role = roles.find((r) => r.id === task.roleId);
        const provider = providers.find((p) => p.id === task.providerId);
        const serviceLine = `${provider?.name ?? '已删除服务'} · ${task.model}${task.effort ? ` · ${effortLabel(task.effort)}` : ''}`;
        return (
          <button key={task.id} type="button" role="row" className="task-row" onClick={() => navigate({ page: 'task', id: task.id })}>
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
  );
}
