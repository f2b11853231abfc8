import { Check, ClipboardList, Plus, ShieldCheck } from 'lucide-react';
import { useApp } from '../core/app';
import { Button, EmptyState, PanelHeader, RiskBadge, StatusBadge } from '../components/controls';
import { formatRelativeTime, todayEyebrow, withinLastWeek } from '../lib/format';
import { isProviderConfigured } from '../lib/rules';
import { isActiveStatus, type PageName } from '../lib/tables';
import { TaskTable } from '../components/TaskTable';

export function OverviewPage() {
  const { providers, projects, roles, tasks, approvals, navigate, openNewTask } = useApp();

  const configured = providers.filter(isProviderConfigured).length;
  const steps: { label: string; page: PageName; done: boolean }[] = [
    { label: '连接一个 API 服务', page: 'providers', done: configured > 0 },
    { label: '添加一个本地项目', page: 'projects', done: projects.length > 0 },
    { label: '准备一个 Agent 角色', page: 'roles', done: roles.length > 0 },
  ];
  const ready = steps.every((s) => s.done);

  const active = tasks.filter((t) => isActiveStatus(t.status));
  const pending = approvals.filter((a) => a.status === 'pending');
  const review = tasks.filter((t) => t.status === 'completed');
  const now = Date.now();
  const appliedThisWeek = tasks.filter((t) => t.status === 'applied' && withinLastWeek(t.updatedAt, now));

  const projectName = (id: string) => projects.find((p) => p.id === id)?.name;
  const roleName = (id: string) => roles.find((r) => r.id === id)?.name ?? '已删除角色';

  return (
    <div className="stack">
      <div className="welcome">
        <div>
          <div className="eyebrow">{todayEyebrow()}</div>
          <h1>欢迎回来，开始工作吧。</h1>
          <p className="muted">你的 Agent 在授权范围内自主工作，关键操作由你掌控。</p>
        </div>
        <Button variant="primary" icon={<Plus size={16} aria-hidden />} disabled={!ready} onClick={() => openNewTask()}>
          新建任务
        </Button>
      </div>

      {!ready ? (
        <section className="panel">
          <PanelHeader title="开始之前" />
          <div className="steps">
            {steps.map((step, index) => (
              <button key={step.page} type="button" className={step.done ? 'step done' : 'step'} onClick={() => navigate({ page: step.page })}>
                <span className="step-num">{step.done ? '✓' : index + 1}</span>
                <span>{step.label}</span>
              </button>
            ))}
          </div>
        </section>
      ) : null}

      <div className="counters">
        <button type="button" className="counter" onClick={() => navigate({ page: 'tasks' })}>
          <span className="counter-label">运行中</span>
          <span className="counter-value">{active.length}</span>
          <span className="counter-line">{active.length > 0 ? '点击查看任务' : '当前空闲'}</span>
        </button>
        <button type="button" className="counter" onClick={() => navigate({ page: 'approvals' })}>
          <span className="counter-label">待审批</span>
          <span className="counter-value">{pending.length}</span>
          <span className="counter-line">{pending.length > 0 ? '需要你的确认' : '没有待处理请求'}</span>
        </button>
        <button type="button" className="counter" onClick={() => navigate({ page: 'tasks' })}>
          <span className="counter-label">待验收</span>
          <span className="counter-value">{review.length}</span>
          <span className="counter-line">查看 Diff 并决定是否应用</span>
        </button>
        <div className="counter">
          <span className="counter-label">本周已应用</span>
          <span className="counter-value">{appliedThisWeek.length}</span>
          <span className="counter-line">可用服务 {configured} 个</span>
        </div>
      </div>

      <div className="grid-2">
        <section className="panel">
          <PanelHeader title="需要你处理" action={pending.length > 0 ? '查看全部' : undefined} onAction={() => navigate({ page: 'approvals' })} />
          {pending.length === 0 ? (
            <EmptyState icon={<ShieldCheck size={22} />} title="没有待审批的操作" />
          ) : (
            <div className="list-rows">
              {pending.slice(0, 3).map((a) => (
                <button key={a.id} type="button" className="list-row" onClick={() => navigate({ page: 'task', id: a.taskId })}>
                  <span className="list-row-main">
                    <span className="ellipsis">{a.title}</span>
                    <span className="row">
                      <code className="inline-code">{a.operation}</code>
                      <span className="faint text-small fixed-size">
                        {formatRelativeTime(a.createdAt)}
                      </span>
                    </span>
                  </span>
                  <RiskBadge risk={a.risk} />
                </button>
              ))}
            </div>
          )}
        </section>
        <section className="panel">
          <PanelHeader title="正在运行" action={active.length > 0 ? '查看任务' : undefined} onAction={() => navigate({ page: 'tasks' })} />
          {active.length === 0 ? (
            <EmptyState icon={<Check size={22} />} title="当前没有运行中的任务" />
          ) : (
            <div className="list-rows">
              {active.slice(0, 3).map((t) => {
                const project = projectName(t.projectId);
                return (
                  <button key={t.id} type="button" className="list-row" onClick={() => navigate({ page: 'task', id: t.id })}>
                    <span className="list-row-main">
                      <span className="ellipsis">{t.title}</span>
                      <span className="muted ellipsis text-small">
                        {roleName(t.roleId)} · {project ?? ''}
                      </span>
                    </span>
                    <StatusBadge status={t.status} />
                  </button>
                );
              })}
            </div>
          )}
        </section>
      </div>

      <section className="panel">
        <PanelHeader title="最近任务" action={tasks.length > 0 ? '全部任务' : undefined} onAction={() => navigate({ page: 'tasks' })} />
        {tasks.length === 0 ? (
          <EmptyState icon={<ClipboardList size={22} />} title="还没有任务" text="完成上方准备后，新建一个任务交给 Agent。" />
        ) : (
          <TaskTable tasks={tasks.slice(0, 6)} label="最近任务" />
        )}
      </section>
    </div>
  );
}
