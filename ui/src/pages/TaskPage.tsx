import {
  AlertTriangle,
  ArrowLeft,
  Bot,
  CheckCircle2,
  FileText,
  Globe,
  Layers,
  Play,
  Pause,
  Send,
  ShieldAlert,
  Terminal,
  Trash2,
  User,
  Check,
  FileDiff,
  Server,
  FolderGit2,
  Users,
  RefreshCw,
} from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../core/app';
import { api } from '../core/api';
import { confirmDialog, failureMessage, onAppEvent } from '../core/bridge';
import type { PromptPreview, RunEvent, TaskDetail, TaskDiff } from '../core/types';
import { Button, EffortPicker, EmptyState, Modal, ModelInput, PromptViewer, RiskBadge, StatusBadge, useBusy } from '../components/controls';
import { formatClockTime } from '../lib/format';
import { appendEvent } from '../lib/lists';
import { CONFLICT_PREFIX, conflictQuestion, diffLineKind, isDetailLong, settingsSuffix, splitDiffLines } from '../lib/rules';
import { effortLabel, isActiveStatus, isOpenStatus, shellLabel } from '../lib/tables';
import type { ModelInfo } from '../core/types';

type Tab = 'timeline' | 'diff';

export function TaskPage({ taskId }: { taskId: string }) {
  const app = useApp();
  const { tasks, approvals, roles, providers, projects, navigate, run, toast, refresh } = app;
  const [detail, setDetail] = useState<TaskDetail | null>(null);
  const [events, setEvents] = useState<RunEvent[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [composer, setComposer] = useState('');
  const [tab, setTab] = useState<Tab>('timeline');
  const [diff, setDiff] = useState<TaskDiff | null>(null);
  const [diffLoading, setDiffLoading] = useState(false);
  const [diffError, setDiffError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<'prompt' | 'role' | null>(null);
  const [promptSections, setPromptSections] = useState<PromptPreview | null>(null);
  const [busy, guard] = useBusy();
  const timelineEnd = useRef<HTMLDivElement>(null);

  const task = tasks.find((t) => t.id === taskId) ?? detail?.task ?? null;
  const status = task?.status ?? '';

  useEffect(() => {
    let alive = true;
    api.getTaskDetail(taskId).then(
      (reply) => {
        if (!alive) return;
        setDetail(reply);
        // Keep events that arrived while the reply was on its way.
        setEvents((seen) => [...reply.events, ...seen.filter((e) => !reply.events.some((r) => r.id === e.id))]);
        setLoadError(null);
      },
      (reason) => {
        if (alive) setLoadError(failureMessage(reason));
      },
    );
    const off = onAppEvent<RunEvent>('event', (event) => {
      if (event && typeof event.id === 'string') setEvents((list) => appendEvent(list, event, taskId));
    });
    return () => {
      alive = false;
      off();
    };
  }, [taskId]);

  useEffect(() => {
    if (tab === 'timeline') timelineEnd.current?.scrollIntoView({ block: 'end' });
  }, [events.length, tab]);

  const loadDiff = async () => {
    setDiffLoading(true);
    try {
      setDiff(await api.getTaskDiff(taskId));
      setDiffError(null);
    } catch (reason) {
      const message = failureMessage(reason);
      toast(message, 'error');
      setDiffError(message);
    } finally {
      setDiffLoading(false);
    }
  };

  useEffect(() => {
    if (tab === 'diff' && status !== '') void loadDiff();
    // Reload on entering the tab and on every status change.
  }, [tab, status]);

  if (!task) {
    if (loadError !== null) {
      return (
        <EmptyState
          icon={<AlertTriangle size={22} />}
          title="无法加载任务"
          text={loadError}
          action={<Button onClick={() => navigate({ page: 'tasks' })}>返回任务列表</Button>}
        />
      );
    }
    return <div className="page-loading">加载中…</div>;
  }

  const active = isActiveStatus(task.status);
  const open = isOpenStatus(task.status);
  const direct = task.workspaceMode === 'direct';
  const reviewable = open && !active && task.workspacePath !== null;
  const role = roles.find((r) => r.id === task.roleId);
  const provider = providers.find((p) => p.id === task.providerId);
  const project = projects.find((p) => p.id === task.projectId);
  const pending = approvals.filter((a) => a.taskId === task.id && a.status === 'pending');

  const showPrompt = async () => {
    const reply = await run(api.previewPrompt({ taskId: task.id }));
    if (reply) {
      setPromptSections(reply);
      setDialog('prompt');
    }
  };

  const deleteTask = () =>
    guard(async () => {
      if (!(await confirmDialog('删除任务记录和工作区文件？此操作无法撤销。', '删除任务'))) return;
      const result = await run(api.deleteTask(task.id), '任务已删除');
      if (result !== undefined) {
        navigate({ page: 'tasks' });
        // The core sends no event for a deleted task, so reload the lists to drop it.
        void refresh();
      }
    });

  const send = () =>
    guard(async () => {
      if (active || composer.trim() === '') return;
      const result = await run(api.sendMessage(task.id, composer));
      if (result !== undefined) setComposer('');
    });

  const apply = () =>
    guard(async () => {
      try {
        const count = await api.applyTask(task.id, false);
        toast(direct ? '已保留修改，任务结束' : `已应用 ${count} 个文件的修改`, 'ok');
      } catch (reason) {
        const message = failureMessage(reason);
        if (!message.startsWith(CONFLICT_PREFIX)) {
          toast(message, 'error');
          return;
        }
        if (await confirmDialog(conflictQuestion(message), '检测到冲突')) {
          await run(api.applyTask(task.id, true), '已应用修改');
        }
      }
    });

  const discard = () =>
    guard(async () => {
      const lead = direct ? '将把项目目录中被 Agent 修改的文件还原到任务开始前的状态。' : '将删除隔离工作区，原项目不受影响。';
      if (!(await confirmDialog(`${lead}\n\n确定放弃修改吗？`, '放弃修改'))) return;
      await run(api.discardTask(task.id), '已放弃修改');
    });

  return (
    <div>
      <button type="button" className="back-link" onClick={() => navigate({ page: 'tasks' })}>
        <ArrowLeft size={15} aria-hidden />
        任务
      </button>
      <div className="task-head">
        <div>
          <h1>{task.title}</h1>
          <div className="meta-line" style={{ marginTop: 8 }}>
            <StatusBadge status={task.status} />
            <span>
              <Users size={14} aria-hidden />
              {role?.name ?? '已删除角色'} v{task.roleVersion}
            </span>
            <span>
              <Server size={14} aria-hidden />
              {provider?.name ?? '已删除服务'}
            </span>
            <span>
              <FolderGit2 size={14} aria-hidden />
              {project?.name ?? '已移除项目'}
            </span>
          </div>
        </div>
        <div className="task-toolbar">
          {open ? <RunSettings taskId={task.id} model={task.model} effort={task.effort} models={provider?.models ?? []} running={active} /> : null}
          <div className="spacer" />
          <div className="row">
            <Button icon={<Layers size={15} aria-hidden />} onClick={() => void showPrompt()}>
              查看提示词
            </Button>
            {open && !active ? (
              <Button icon={<Users size={15} aria-hidden />} onClick={() => setDialog('role')}>
                切换角色
              </Button>
            ) : null}
            {active ? (
              <Button icon={<Pause size={15} aria-hidden />} onClick={() => void run(api.pauseTask(task.id), '正在暂停…')}>
                暂停
              </Button>
            ) : open && task.status !== 'completed' ? (
              <Button variant="primary" icon={<Play size={15} aria-hidden />} onClick={() => void run(api.resumeTask(task.id))}>
                继续
              </Button>
            ) : null}
            {!active ? (
              <button type="button" className="icon-btn danger" aria-label="删除任务" title="删除任务" disabled={busy} onClick={() => void deleteTask()}>
                <Trash2 size={16} aria-hidden />
              </button>
            ) : null}
          </div>
        </div>
      </div>

      {pending.map((a) => (
        <ApprovalBanner key={a.id} id={a.id} title={a.title} operation={a.operation} risk={a.risk} impact={a.impact} />
      ))}

      {task.status === 'completed' ? (
        <div className="banner banner-review">
          <CheckCircle2 size={20} color="var(--accent)" aria-hidden />
          <div style={{ flex: 1 }}>
            <strong>Agent 已完成任务，等待你验收</strong>
            <div className="muted">{direct ? '修改已写入项目目录，可以保留或还原。' : '修改仍保存在隔离工作区中，尚未应用到原项目。'}</div>
          </div>
          <Button variant="primary" icon={<FileDiff size={15} aria-hidden />} onClick={() => setTab('diff')}>
            查看 Diff
          </Button>
        </div>
      ) : null}

      <section className="panel">
        <div className="tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'timeline'} className={tab === 'timeline' ? 'tab active' : 'tab'} onClick={() => setTab('timeline')}>
            执行时间线 <span className="tab-count">{events.length}</span>
          </button>
          <button type="button" role="tab" aria-selected={tab === 'diff'} className={tab === 'diff' ? 'tab active' : 'tab'} onClick={() => setTab('diff')}>
            文件变更 {diff ? <span className="tab-count">{diff.files.length}</span> : null}
          </button>
        </div>

        {tab === 'timeline' ? (
          <div role="tabpanel">
            <div className="timeline">
              {events.map((e) => (
                <TimelineItem key={e.id} event={e} />
              ))}
              {active ? (
                <div className="tl-working">
                  <span className="pulse-dot" aria-hidden />
                  {task.status === 'approval' ? '等待审批…' : 'Agent 正在工作…'}
                </div>
              ) : null}
              <div ref={timelineEnd} />
            </div>
            {open ? (
              <div className="composer">
                <textarea
                  className="textarea"
                  rows={2}
                  aria-label="追加指令"
                  disabled={active}
                  placeholder={active ? '任务运行中，暂停后可追加指令' : '向 Agent 追加指令，发送后任务将继续执行（Ctrl+Enter 发送）'}
                  value={composer}
                  onChange={(e) => setComposer(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && composer.trim() !== '') {
                      e.preventDefault();
                      void send();
                    }
                  }}
                />
                <Button variant="primary" icon={<Send size={15} aria-hidden />} busy={busy} disabled={active || composer.trim() === ''} onClick={() => void send()}>
                  发送
                </Button>
              </div>
            ) : null}
          </div>
        ) : (
          <div role="tabpanel">
            <DiffPanel
              diff={diff}
              error={diffError}
              loading={diffLoading}
              reviewable={reviewable}
              busy={busy}
              direct={direct}
              status={task.status}
              onApply={() => void apply()}
              onDiscard={() => void discard()}
              onRefresh={() => void loadDiff()}
            />
          </div>
        )}
      </section>

      {dialog === 'prompt' && promptSections ? (
        <Modal
          eyebrow="EFFECTIVE PROMPT"
          title="有效运行配置"
          description={`本任务固定使用「${role?.name ?? ''}」v${task.roleVersion} 的提示词。`}
          size="large"
          onClose={() => setDialog(null)}
          footer={<Button onClick={() => setDialog(null)}>关闭</Button>}
        >
          <PromptViewer sections={promptSections} />
        </Modal>
      ) : null}
      {dialog === 'role' ? <SwitchRoleDialog taskId={task.id} currentRoleId={task.roleId} onClose={() => setDialog(null)} /> : null}
    </div>
  );
}

interface RunSettingsProps {
  taskId: string;
  model: string;
  effort: string;
  models: ModelInfo[];
  running: boolean;
}

export function RunSettings({ taskId, model, effort, models, running }: RunSettingsProps) {
  const { run } = useApp();
  const [text, setText] = useState(model);
  const lastSent = useRef(model);
  const enterDown = useRef(false);

  useEffect(() => {
    setText(model);
    lastSent.current = model;
  }, [model]);

  const suffix = settingsSuffix(running);

  const commit = async (value: string) => {
    const trimmed = value.trim();
    if (trimmed === '') {
      setText(model);
      return;
    }
    if (trimmed === lastSent.current) return;
    lastSent.current = trimmed;
    const result = await run(api.updateTaskSettings(taskId, { model: trimmed }), `模型已切换为 ${trimmed}${suffix}`);
    if (result === undefined) {
      setText(model);
      lastSent.current = model;
    }
  };

  const chooseEffort = (value: string) => {
    if (value === effort) return;
    void run(api.updateTaskSettings(taskId, { effort: value }), `推理强度已切换为「${effortLabel(value)}」${suffix}`);
  };

  return (
    <div className="run-settings">
      <div className="field">
        <span className="field-label">模型</span>
        <ModelInput
          value={text}
          models={models}
          ariaLabel="模型"
          title="从列表选择，或输入模型名后按回车"
          onChange={(value, picked) => {
            setText(value);
            // Typed text waits for Enter or leaving the field, even when it
            // spells a listed id on the way to a longer one.
            if (picked && value !== model && models.some((m) => m.id === value)) void commit(value);
          }}
          // Enter commits when it is released. WebKitGTK delivers the Enter that
          // picks a highlighted suggestion to the page first, with the typed
          // text still in the field, and fills in the pick only after that key
          // press goes unhandled; committing on the release reads the picked
          // text, and leaving the press alone lets the pick happen at all.
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              enterDown.current = !e.nativeEvent.isComposing;
            } else if (e.key === 'Escape') {
              e.preventDefault();
              setText(model);
            }
          }}
          onKeyUp={(e) => {
            if (e.key !== 'Enter' || !enterDown.current) return;
            enterDown.current = false;
            void commit(e.currentTarget.value);
          }}
          onBlur={() => void commit(text)}
        />
      </div>
      <div className="field" style={{ width: 'auto' }}>
        <span className="field-label">推理强度</span>
        <EffortPicker value={effort} onChange={chooseEffort} />
      </div>
    </div>
  );
}

const KIND_ICONS: Record<string, ReactNode> = {
  status: <Check size={15} aria-hidden />,
  assistant: <Bot size={15} aria-hidden />,
  user: <User size={15} aria-hidden />,
  file: <FileText size={15} aria-hidden />,
  shell: <Terminal size={15} aria-hidden />,
  api: <Globe size={15} aria-hidden />,
  approval: <ShieldAlert size={15} aria-hidden />,
  error: <AlertTriangle size={15} aria-hidden />,
};

export function TimelineItem({ event }: { event: RunEvent }) {
  const [expanded, setExpanded] = useState(false);
  const prose = event.kind === 'assistant' || event.kind === 'user';
  const long = event.detail !== null && isDetailLong(event.detail);
  return (
    <div className={`tl-item tl-kind-${event.kind}`}>
      <span className="tl-icon">{KIND_ICONS[event.kind] ?? null}</span>
      <div className="tl-body">
        <div className={prose ? 'tl-message prose' : 'tl-message'}>{event.message}</div>
        {event.detail !== null && event.detail !== '' ? (
          <div className={long && !expanded ? 'tl-detail clamped' : 'tl-detail'}>
            <pre className="pre">{event.detail}</pre>
            {long ? (
              <Button variant="text" small onClick={() => setExpanded((v) => !v)}>
                {expanded ? '收起' : '展开全部'}
              </Button>
            ) : null}
          </div>
        ) : null}
      </div>
      <time className="tl-time" dateTime={event.createdAt}>
        {formatClockTime(event.createdAt)}
      </time>
    </div>
  );
}

export function ApprovalBanner({ id, title, operation, risk, impact }: { id: string; title: string; operation: string; risk: string; impact: string }) {
  const { run } = useApp();
  const [busy, guard] = useBusy();
  const resolve = (approve: boolean) => guard(() => run(api.resolveApproval(id, approve)));
  return (
    <div className="banner banner-approval" role="alert">
      <div className="row">
        <ShieldAlert size={18} color="var(--amber)" aria-hidden />
        <strong className="ellipsis" style={{ flex: 1 }}>
          {title}
        </strong>
        <RiskBadge risk={risk} />
      </div>
      <pre className="command-box">{operation}</pre>
      <div className="muted">{impact}</div>
      <div className="row" style={{ justifyContent: 'flex-end' }}>
        <Button variant="danger" disabled={busy} onClick={() => void resolve(false)}>
          拒绝
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void resolve(true)}>
          允许
        </Button>
      </div>
    </div>
  );
}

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
        <div className="file-list" role="listbox" aria-label="变更文件">
          {files.map((f) => {
            const letter = f.status === 'added' ? 'A' : f.status === 'deleted' ? 'D' : 'M';
            const isSelected = f === current;
            return (
              <button key={f.path} type="button" role="option" aria-selected={isSelected} className={isSelected ? 'file-item selected' : 'file-item'} title={f.path} onClick={() => setSelected(f.path)}>
                <span className={`file-status ${letter}`}>{letter}</span>
                <span className="file-path">
                  <bdi>{f.path}</bdi>
                </span>
                {!f.binary ? (
                  <span className="mono" style={{ fontSize: 11.5 }}>
                    <span className="add-count">+{f.additions}</span> <span className="del-count">-{f.deletions}</span>
                  </span>
                ) : null}
              </button>
            );
          })}
        </div>
        <div style={{ minWidth: 0 }}>
          {current && current.binary ? <div className="diff-message">二进制文件或文件过大，无法显示差异</div> : current ? <DiffView diff={current.diff} /> : null}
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

export function SwitchRoleDialog({ taskId, currentRoleId, onClose }: { taskId: string; currentRoleId: string; onClose: () => void }) {
  const { roles, run } = useApp();
  const [chosen, setChosen] = useState(currentRoleId);
  const [busy, guard] = useBusy();

  const submit = () =>
    guard(async () => {
      const task = await run(api.switchRole(taskId, chosen), '角色已切换，继续任务后生效');
      if (task) onClose();
    });

  return (
    <Modal
      eyebrow="SWITCH ROLE"
      title="切换角色"
      description="保留当前对话历史和工作区修改，从下一轮开始使用新角色的提示词与权限。"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={chosen === currentRoleId} onClick={() => void submit()}>
            切换
          </Button>
        </>
      }
    >
      <div className="choice-list" role="radiogroup" aria-label="角色" style={{ gridTemplateColumns: '1fr' }}>
        {roles.map((r) => {
          const selected = r.id === chosen;
          return (
            <button key={r.id} type="button" role="radio" aria-checked={selected} className={selected ? 'choice selected' : 'choice'} onClick={() => setChosen(r.id)}>
              {selected ? <Check className="choice-check" size={16} aria-hidden /> : null}
              <span className="choice-title">
                {r.name} <span className="faint">v{r.version}</span>
                {r.id === currentRoleId ? <span className="faint">（当前）</span> : null}
              </span>
              <span className="choice-sub">
                {r.permissions.writeFiles ? '可修改文件' : '只读'} · {shellLabel(r.permissions.shell)}
              </span>
            </button>
          );
        })}
      </div>
    </Modal>
  );
}
