// Page-wide state: the five lists, the route, toasts and the new-task dialog.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api } from './api';
import { confirmDialog, failureMessage, isDesktopShell, onAppEvent, OUTSIDE_SHELL_LOAD_ERROR } from './bridge';
import type { Approval, Project, Provider, Role, Task } from '../lib/types';
import type { PageName } from '../lib/tables';
import { upsertById } from '../lib/lists';
import { loadLists } from './load_lists';

export interface Route {
  page: PageName;
  id?: string;
}

export type ToastTone = 'ok' | 'error';

export interface Toast {
  id: number;
  message: string;
  tone: ToastTone;
}

export interface NewTaskState {
  open: boolean;
  projectId?: string;
  roleId?: string;
}

export interface AppValue {
  providers: Provider[];
  roles: Role[];
  projects: Project[];
  tasks: Task[];
  approvals: Approval[];
  loaded: boolean;
  loadError: string | null;
  route: Route;
  navigate: (route: Route) => void;
  refresh: () => Promise<void>;
  toast: (message: string, tone?: ToastTone) => void;
  toasts: Toast[];
  run: <T>(operation: Promise<T>, successText?: string) => Promise<T | undefined>;
  /** Asks `question` in a confirmation box titled `title`; when confirmed, runs `removal` and reloads the lists. */
  removeConfirmed: (question: string, title: string, removal: () => Promise<unknown>, successText: string) => Promise<void>;
  newTask: NewTaskState;
  openNewTask: (preset?: { projectId?: string; roleId?: string }) => void;
  closeNewTask: () => void;
}

const AppContext = createContext<AppValue | null>(null);

const TOAST_MS: Record<ToastTone, number> = { ok: 3000, error: 6000 };

export function AppProvider({ children }: { children: ReactNode }) {
  const [providers, setProviders] = useState<Provider[]>([]);
  const [roles, setRoles] = useState<Role[]>([]);
  const [projects, setProjects] = useState<Project[]>([]);
  const [tasks, setTasks] = useState<Task[]>([]);
  const [approvals, setApprovals] = useState<Approval[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [route, setRoute] = useState<Route>({ page: 'overview' });
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [newTask, setNewTask] = useState<NewTaskState>({ open: false });
  const nextToastId = useRef(1);

  const navigate = useCallback((next: Route) => {
    setRoute(next);
    window.scrollTo(0, 0);
  }, []);

  const toast = useCallback((message: string, tone: ToastTone = 'ok') => {
    const id = nextToastId.current++;
    setToasts((list) => [...list, { id, message, tone }]);
    window.setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_MS[tone]);
  }, []);

  const refresh = useCallback(async () => {
    if (!isDesktopShell()) {
      setLoadError(OUTSIDE_SHELL_LOAD_ERROR);
      setLoaded(true);
      return;
    }
    const result = await loadLists({
      providers: api.listProviders,
      roles: api.listRoles,
      projects: api.listProjects,
      tasks: api.listTasks,
      approvals: api.listApprovals,
    });
    if (result.ok) {
      setProviders(result.lists.providers);
      setRoles(result.lists.roles);
      setProjects(result.lists.projects);
      setTasks(result.lists.tasks);
      setApprovals(result.lists.approvals);
      setLoadError(null);
    } else {
      setLoadError(result.message);
    }
    setLoaded(true);
  }, []);

  const run = useCallback(
    async <T,>(operation: Promise<T>, successText?: string): Promise<T | undefined> => {
      try {
        const result = await operation;
        if (successText) toast(successText, 'ok');
        return (result === undefined ? null : result) as T;
      } catch (reason) {
        toast(failureMessage(reason), 'error');
        return undefined;
      }
    },
    [toast],
  );

  // The core sends no event for a removed record, so a removal reloads the lists to drop it.
  const removeConfirmed = useCallback(
    async (question: string, title: string, removal: () => Promise<unknown>, successText: string) => {
      if (!(await confirmDialog(question, title))) return;
      const result = await run(removal(), successText);
      if (result !== undefined) await refresh();
    },
    [run, refresh],
  );

  const openNewTask = useCallback((preset?: { projectId?: string; roleId?: string }) => {
    setNewTask({ open: true, projectId: preset?.projectId, roleId: preset?.roleId });
  }, []);

  const closeNewTask = useCallback(() => setNewTask({ open: false }), []);

  useEffect(() => {
    void refresh();
    const offTask = onAppEvent<Task>('task', (task) => {
      if (task && typeof task.id === 'string') setTasks((list) => upsertById(list, task, true));
    });
    const offApproval = onAppEvent<Approval>('approval', (approval) => {
      if (approval && typeof approval.id === 'string') setApprovals((list) => upsertById(list, approval, true));
    });
    return () => {
      offTask();
      offApproval();
    };
  }, [refresh]);

  const value = useMemo<AppValue>(
    () => ({
      providers,
      roles,
      projects,
      tasks,
      approvals,
      loaded,
      loadError,
      route,
      navigate,
      refresh,
      toast,
      toasts,
      run,
      removeConfirmed,
      newTask,
      openNewTask,
      closeNewTask,
    }),
    [providers, roles, projects, tasks, approvals, loaded, loadError, route, navigate, refresh, toast, toasts, run, removeConfirmed, newTask, openNewTask, closeNewTask],
  );

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp must be used inside AppProvider');
  return value;
}
