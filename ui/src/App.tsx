// The frame around every page: sidebar, top bar, the current page, the new-task dialog and toasts.
import { AlertTriangle, Bot, CheckCircle2, FolderGit2, KeyRound, LayoutDashboard, ListTodo, Plus, RefreshCw, ShieldCheck, Users } from 'lucide-react';
import type { ReactNode } from 'react';
import { useApp } from './core/app';
import { NAV_ITEMS, PAGE_TITLES, type PageName } from './lib/tables';
import { Button, EmptyState } from './components/controls';
import { ApprovalsPage } from './pages/ApprovalsPage';
import { NewTaskDialog } from './pages/NewTaskDialog';
import { OverviewPage } from './pages/OverviewPage';
import { ProjectsPage } from './pages/ProjectsPage';
import { ProvidersPage } from './pages/ProvidersPage';
import { RolesPage } from './pages/RolesPage';
import { TaskPage } from './pages/task/TaskPage';
import { TasksPage } from './pages/TasksPage';

const NAV_ICONS: Record<string, ReactNode> = {
  overview: <LayoutDashboard size={17} aria-hidden />,
  tasks: <ListTodo size={17} aria-hidden />,
  roles: <Users size={17} aria-hidden />,
  providers: <KeyRound size={17} aria-hidden />,
  projects: <FolderGit2 size={17} aria-hidden />,
  approvals: <ShieldCheck size={17} aria-hidden />,
};

function Sidebar() {
  const { route, navigate, approvals, projects, openNewTask } = useApp();
  const current: PageName = route.page === 'task' ? 'tasks' : route.page;
  const pending = approvals.filter((a) => a.status === 'pending').length;
  return (
    <aside className="sidebar">
      <div className="brand">
        <span className="brand-mark" aria-hidden>
          <Bot size={18} />
        </span>
        <span className="brand-word">korvale</span>
      </div>
      <nav className="nav" aria-label="主导航">
        {NAV_ITEMS.map((item) => (
          <button
            key={item.page}
            type="button"
            className={item.page === current ? 'nav-item active' : 'nav-item'}
            aria-current={item.page === current ? 'page' : undefined}
            onClick={() => navigate({ page: item.page })}
          >
            {NAV_ICONS[item.page]}
            <span>{item.label}</span>
            {item.page === 'approvals' && pending > 0 ? <span className="nav-badge">{pending}</span> : null}
          </button>
        ))}
      </nav>
      {projects.length > 0 ? (
        <div className="side-section">
          <div className="side-section-title">项目</div>
          {projects.slice(0, 6).map((p) => (
            <button
              key={p.id}
              type="button"
              className="side-project"
              title={`在 ${p.name} 中新建任务`}
              disabled={!p.available}
              onClick={() => openNewTask({ projectId: p.id })}
            >
              <span className={p.available ? 'project-dot' : 'project-dot off'} aria-hidden />
              <span className="ellipsis">{p.name}</span>
            </button>
          ))}
        </div>
      ) : null}
      <div className="side-foot">本地优先 · 数据保存在本机</div>
    </aside>
  );
}

function PageSwitch() {
  const { route } = useApp();
  switch (route.page) {
    case 'overview':
      return <OverviewPage />;
    case 'tasks':
      return <TasksPage />;
    case 'task':
      // A new page per task id, so nothing of one task leaks into another.
      return <TaskPage key={route.id} taskId={route.id ?? ''} />;
    case 'roles':
      return <RolesPage />;
    case 'providers':
      return <ProvidersPage />;
    case 'projects':
      return <ProjectsPage />;
    case 'approvals':
      return <ApprovalsPage />;
  }
}

function PageArea() {
  const { loaded, loadError, refresh } = useApp();
  if (!loaded) return <div className="page-loading">加载中…</div>;
  if (loadError !== null) {
    return (
      <div className="page-error">
        <EmptyState
          icon={<AlertTriangle size={26} />}
          title="无法连接本地运行时"
          text={loadError}
          action={
            <Button icon={<RefreshCw size={15} aria-hidden />} onClick={() => void refresh()}>
              重试
            </Button>
          }
        />
      </div>
    );
  }
  return <PageSwitch />;
}

function Toasts() {
  const { toasts } = useApp();
  return (
    <div className="toast-stack" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.tone}`}>
          {t.tone === 'ok' ? <CheckCircle2 size={16} aria-hidden /> : <AlertTriangle size={16} aria-hidden />}
          <span>{t.message}</span>
        </div>
      ))}
    </div>
  );
}

export function App() {
  const { route, loadError, openNewTask, newTask } = useApp();
  return (
    <div className="app">
      <Sidebar />
      <div className="main">
        <header className="topbar">
          <div className="topbar-title">{PAGE_TITLES[route.page]}</div>
          <Button variant="primary" icon={<Plus size={16} aria-hidden />} disabled={loadError !== null} onClick={() => openNewTask()}>
            新建任务
          </Button>
        </header>
        <main className="page">
          <PageArea />
        </main>
      </div>
      {newTask.open ? <NewTaskDialog /> : null}
      <Toasts />
    </div>
  );
}
