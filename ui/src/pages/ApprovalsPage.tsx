import { ShieldCheck } from 'lucide-react';
import { useApp } from '../core/app';
import { ApprovalRequest } from '../components/ApprovalRequest';
import { EmptyPanel, PageIntro, PanelHeader, RiskBadge } from '../components/controls';
import { formatRelativeTime, withinLastWeek } from '../lib/format';
import { APPROVAL_STATUS } from '../lib/tables';

export function ApprovalsPage() {
  const { approvals, tasks } = useApp();
  const pending = approvals.filter((a) => a.status === 'pending');
  const others = approvals.filter((a) => a.status !== 'pending');
  const now = Date.now();
  const recent = others.filter((a) => withinLastWeek(a.createdAt, now));
  const approvedThisWeek = recent.filter((a) => a.status === 'approved').length;
  const rejectedThisWeek = recent.filter((a) => a.status === 'rejected').length;

  return (
    <div className="stack">
      <PageIntro eyebrow="APPROVALS" title="审批" description="处理超出角色默认授权范围的 Shell 命令和网络请求。" />
      <div className="counters three">
        <div className="counter">
          <span className="counter-label">待处理请求</span>
          <span className="counter-value">{pending.length}</span>
        </div>
        <div className="counter">
          <span className="counter-label">本周已允许</span>
          <span className="counter-value">{approvedThisWeek}</span>
        </div>
        <div className="counter">
          <span className="counter-label">本周已拒绝</span>
          <span className="counter-value">{rejectedThisWeek}</span>
        </div>
      </div>
      {pending.length === 0 ? (
        <EmptyPanel icon={<ShieldCheck size={22} />} title="没有待处理的审批" text="Agent 在授权范围内的操作会自动执行。" />
      ) : (
        <div className="stack approval-list">
          {pending.map((a) => (
            <ApprovalRequest key={a.id} approval={a} place="list" taskTitle={tasks.find((t) => t.id === a.taskId)?.title} />
          ))}
        </div>
      )}
      {others.length > 0 ? (
        <section className="panel">
          <PanelHeader title="最近处理" />
          <div>
            {others.slice(0, 20).map((a) => (
              <div key={a.id} className="history-row">
                <RiskBadge risk={a.risk} />
                <code className="inline-code">{a.operation}</code>
                <span className={`history-status ${a.status}`}>{APPROVAL_STATUS[a.status] ?? a.status}</span>
                <span className="faint history-time">
                  {formatRelativeTime(a.resolvedAt ?? a.createdAt)}
                </span>
              </div>
            ))}
          </div>
        </section>
      ) : null}
    </div>
  );
}
