import { ShieldAlert } from 'lucide-react';
import { api } from '../core/api';
import { useApp } from '../core/app';
import { formatRelativeTime } from '../lib/format';
import type { Approval } from '../lib/types';
import { Button, RiskBadge, useBusy } from './controls';
import { scrollBoxEnds } from './scroll_box';

interface ApprovalRequestProps {
  approval: Approval;
  /**
   * On its task's page the request is a banner above the timeline; in the
   * approvals list it is a card that also links to its task, says how old it
   * is and confirms the answer with a toast.
   */
  place: 'task' | 'list';
  /** The task's title for the link in the list (absent when the task is unknown). */
  taskTitle?: string;
}

/** One pending approval with its reject and allow buttons. */
export function ApprovalRequest({ approval, place, taskTitle }: ApprovalRequestProps) {
  const { run, navigate } = useApp();
  const [busy, guard] = useBusy();
  const inList = place === 'list';
  const resolve = (approve: boolean) =>
    guard(() => run(api.resolveApproval(approval.id, approve), inList ? (approve ? '已允许' : '已拒绝') : undefined));

  const body = (
    <>
      <div className="row">
        {inList ? (
          <div className="grow">
            <strong>{approval.title}</strong>
            <div className="row muted approval-source">
              <Button variant="text" small className="flush-left" onClick={() => navigate({ page: 'task', id: approval.taskId })}>
                {taskTitle ?? '查看任务'}
              </Button>
              <span>· {formatRelativeTime(approval.createdAt)}</span>
            </div>
          </div>
        ) : (
          <>
            <ShieldAlert size={18} color="var(--amber)" aria-hidden />
            <strong className="ellipsis grow">{approval.title}</strong>
          </>
        )}
        <RiskBadge risk={approval.risk} />
      </div>
      {/* A focus stop, so a long command scrolls by keys in every engine. */}
      <pre className="command-box" tabIndex={0} role="region" aria-label="待审批的操作" onKeyDown={scrollBoxEnds}>
        {approval.operation}
      </pre>
      {inList ? (
        <div>
          <span className="muted">影响</span> {approval.impact}
        </div>
      ) : (
        <div className="muted">{approval.impact}</div>
      )}
      <div className="row row-end">
        <Button variant="danger" disabled={busy} onClick={() => void resolve(false)}>
          拒绝
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void resolve(true)}>
          {inList ? '允许一次' : '允许'}
        </Button>
      </div>
    </>
  );

  return inList ? (
    <article className="panel approval-card">{body}</article>
  ) : (
    <div className="banner banner-approval" role="alert">
      {body}
    </div>
  );
}
