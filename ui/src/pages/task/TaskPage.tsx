import { AlertTriangle, ArrowLeft, CheckCircle2, FileDiff, FolderGit2, Layers, Pause, Play, Send, Server, Trash2, Users } from 'lucide-react';
import { useEffect, useState } from 'react';
import { api } from '../../core/api';
import { useApp } from '../../core/app';
import { confirmDialog, failureMessage, onAppEvent } from '../../core/bridge';
import { ApprovalRequest } from '../../components/ApprovalRequest';
import { Button, EmptyState, Modal, PromptViewer, StatusBadge, Tab, useBusy } from '../../components/controls';
import { appendEvent } from '../../lib/lists';
import { CONFLICT_PREFIX, conflictQuestion, sameTaskDiff } from '../../lib/rules';
import { isActiveStatus, isOpenStatus } from '../../lib/tables';
import type { PromptPreview, RunEvent, TaskDetail, TaskDiff } from '../../lib/types';
import { DiffPanel } from './DiffPanel';
import { RunSettings } from './RunSettings';
import { SwitchRoleDialog } from './SwitchRoleDialog';
import { Timeline } from './Timeline';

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
  // Kept here, so the chosen file outlives a visit to the timeline.
  const [selectedFile, setSelectedFile] = useState<string | null>(null);
  const [dialog, setDialog] = useState<'prompt' | 'role' | null>(null);
  const [promptSections, setPromptSections] = useState<PromptPreview | null>(null);
  const [busy, guard] = useBusy();
  // The last apply stopped partway: the project holds part of the task's files.
  const [interrupted, setInterrupted] = useState(false);

  const task = tasks.find((t) => t.id === taskId) ?? detail?.task ?? null;
  const status = task?.status ?? '';

  useEffect(() => {
    let alive = true;
    api.getTaskDetail(taskId).then(
      (reply) => {
        if (!alive) return;
        setDetail(reply);
        setInterrupted(reply.applyInterrupted === true);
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

  const loadDiff = async () => {
    setDiffLoading(true);
    try {
      const reply = await api.getTaskDiff(taskId);
      // An unchanged reply keeps the records on screen, and with them the diff lines already split.
      setDiff((old) => (old !== null && sameTaskDiff(old, reply) ? old : reply));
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

  // A failed apply may have stopped after its first write: ask the core again.
  const recheckInterrupted = () =>
    api.getTaskDetail(taskId).then(
      (reply) => setInterrupted(reply.applyInterrupted === true),
      () => {},
    );

  const apply = () =>
    guard(async () => {
      try {
        const count = await api.applyTask(task.id, false);
        toast(direct ? '已保留修改，任务结束' : `已应用 ${count} 个文件的修改`, 'ok');
      } catch (reason) {
        const message = failureMessage(reason);
        if (!message.startsWith(CONFLICT_PREFIX)) {
          toast(message, 'error');
          await recheckInterrupted();
          return;
        }
        if (await confirmDialog(conflictQuestion(message), '检测到冲突')) {
          if ((await run(api.applyTask(task.id, true), '已应用修改')) === undefined) await recheckInterrupted();
        }
      }
    });

  const discard = () =>
    guard(async () => {
      const lead = direct
        ? '将把项目目录中被 Agent 修改的文件还原到任务开始前的状态。'
        : interrupted
          ? '将删除隔离工作区，并撤回中断的应用已写入项目的文件。'
          : '将删除隔离工作区，原项目不受影响。';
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
          <div className="meta-line">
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
          {open ? <RunSettings taskId={task.id} record={task} model={task.model} effort={task.effort} models={provider?.models ?? []} running={active} /> : null}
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
        <ApprovalRequest key={a.id} approval={a} place="task" />
      ))}

      {interrupted && reviewable ? (
        <div className="banner banner-interrupted">
          <AlertTriangle size={20} color="var(--amber)" aria-hidden />
          <div className="banner-text">
            <strong>上次「应用到项目」中途被中断</strong>
            <div className="muted">项目目录中已有本任务的部分修改。重新应用可写入其余修改；放弃修改会撤回已写入项目的文件。</div>
          </div>
          <div className="row">
            <Button variant="danger" disabled={busy} onClick={() => void discard()}>
              放弃修改
            </Button>
            <Button variant="primary" busy={busy} onClick={() => void apply()}>
              重新应用
            </Button>
          </div>
        </div>
      ) : task.status === 'completed' ? (
        <div className="banner banner-review">
          <CheckCircle2 size={20} color="var(--accent)" aria-hidden />
          <div className="banner-text">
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
          <Tab selected={tab === 'timeline'} onSelect={() => setTab('timeline')}>
            执行时间线 <span className="tab-count">{events.length}</span>
          </Tab>
          <Tab selected={tab === 'diff'} onSelect={() => setTab('diff')}>
            文件变更 {diff ? <span className="tab-count">{diff.files.length}</span> : null}
          </Tab>
        </div>

        {tab === 'timeline' ? (
          <div role="tabpanel">
            <Timeline events={events} working={active ? (task.status === 'approval' ? '等待审批…' : 'Agent 正在工作…') : null} />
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
              selected={selectedFile}
              onSelect={setSelectedFile}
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
