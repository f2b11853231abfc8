// Loading the five page-wide lists together, for `refresh`.
import { failureMessage } from './bridge';
import type { Approval, Project, Provider, Role, Task } from '../lib/types';

export interface Lists {
  providers: Provider[];
  roles: Role[];
  projects: Project[];
  tasks: Task[];
  approvals: Approval[];
}

export type ListLoaders = { [K in keyof Lists]: () => Promise<Lists[K]> };

export type ListsResult = { ok: true; lists: Lists } | { ok: false; message: string };

/**
 * Starts the five loads at once and answers only after every one has ended,
 * so a failure is never reported while other loads are still in flight. With
 * several failures the first in list order is reported.
 */
export async function loadLists(load: ListLoaders): Promise<ListsResult> {
  const settled = await Promise.allSettled([load.providers(), load.roles(), load.projects(), load.tasks(), load.approvals()]);
  const failed = settled.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) return { ok: false, message: failureMessage(failed.reason) };
  const [providers, roles, projects, tasks, approvals] = settled.map((r) => (r as PromiseFulfilledResult<unknown>).value) as [
    Provider[],
    Role[],
    Project[],
    Task[],
    Approval[],
  ];
  return { ok: true, lists: { providers, roles, projects, tasks, approvals } };
}
