import { useApp } from '../core/app';
import { OverviewPage } from './OverviewPage';
import { TasksPage } from './TasksPage';
import { TaskPage } from './TaskPage';
import { RolesPage } from './RolesPage';
import { ProvidersPage } from './ProvidersPage';
import { ProjectsPage } from './ProjectsPage';
import { ApprovalsPage } from './ApprovalsPage';

export function PageSwitch() {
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
