import { FolderGit2, FolderPlus, Plus, Trash2 } from 'lucide-react';
import { useApp } from '../core/app';
import { api } from '../core/api';
import { pickFolder } from '../core/bridge';
import type { Project } from '../lib/types';
import { Button, EmptyPanel, PageIntro, useBusy } from '../components/controls';
import { formatRelativeTime } from '../lib/format';
import { isActiveStatus } from '../lib/tables';

export function ProjectsPage() {
  const { projects, tasks, run, refresh, removeConfirmed, openNewTask } = useApp();
  const [adding, guardAdd] = useBusy();

  const add = () =>
    guardAdd(async () => {
      // A failing picker is reported like a failing command; a cancelled one does nothing.
      const path = await run(pickFolder('选择本地项目目录'));
      if (!path) return;
      const project = await run(api.addProject(path), '项目已添加');
      if (project) await refresh();
    });

  const remove = async (p: Project) => {
    const n = tasks.filter((t) => t.projectId === p.id).length;
    const message =
      n > 0 ? `移除项目「${p.name}」及其 ${n} 个任务记录和工作区？项目目录本身不会被删除。` : `移除项目「${p.name}」？项目目录本身不会被删除。`;
    await removeConfirmed(message, '移除项目', () => api.removeProject(p.id), '项目已移除');
  };

  return (
    <div>
      <PageIntro
        eyebrow="LOCAL PROJECTS"
        title="项目"
        description="管理 Agent 可以访问的本地项目。默认在隔离工作区中运行，验收后才应用修改。"
        actions={
          <Button variant="primary" icon={<FolderPlus size={16} aria-hidden />} busy={adding} onClick={() => void add()}>
            添加项目
          </Button>
        }
      />
      {projects.length === 0 ? (
        <EmptyPanel icon={<FolderGit2 size={22} />} title="还没有本地项目" text="添加项目后，就可以让 Agent 分析、修改和测试代码。" />
      ) : (
        <div className="grid-cards">
          {projects.map((p) => (
            <ProjectCard key={p.id} project={p} onRemove={() => void remove(p)} onNewTask={() => openNewTask({ projectId: p.id })} />
          ))}
        </div>
      )}
    </div>
  );
}

function ProjectCard({ project, onRemove, onNewTask }: { project: Project; onRemove: () => void; onNewTask: () => void }) {
  const { tasks } = useApp();
  const own = tasks.filter((t) => t.projectId === project.id);
  const running = own.filter((t) => isActiveStatus(t.status)).length;
  let footer = '暂无任务';
  if (running > 0) footer = `${running} 个任务运行中`;
  else if (own.length > 0) footer = `最近任务：${formatRelativeTime(own[0].createdAt)}`;

  return (
    <article className="card">
      <div className="card-head">
        <div className="grow">
          <div className="card-title ellipsis">{project.name}</div>
          <div className="muted mono ellipsis text-small" title={project.path}>
            {project.path}
          </div>
        </div>
        <span className={project.available ? 'pill good' : 'pill bad'}>{project.available ? '可用' : '不可访问'}</span>
      </div>
      <div className="muted">{project.stack || '未识别技术栈'}</div>
      <div className="card-foot">
        <span className="faint text-small">
          {footer}
        </span>
        <div className="spacer" />
        <button type="button" className="icon-btn danger" aria-label="移除项目" title="移除项目" onClick={onRemove}>
          <Trash2 size={15} aria-hidden />
        </button>
        <Button small icon={<Plus size={14} aria-hidden />} disabled={!project.available} onClick={onNewTask}>
          新建任务
        </Button>
      </div>
    </article>
  );
}
