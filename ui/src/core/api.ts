// One function per core command. Argument keys are the command's own;
// absent values are left out of the argument object (see invokeCommand).
import { invokeCommand } from './bridge';
import type {
  Approval,
  FetchModelsInput,
  ModelInfo,
  PreviewInput,
  Project,
  PromptPreview,
  Provider,
  ProviderInput,
  Role,
  RoleInput,
  RoleVersion,
  Task,
  TaskDetail,
  TaskDiff,
  TaskInput,
} from '../lib/types';

const call = invokeCommand;

export const api = {
  listProviders: () => call<Provider[]>('list_providers'),
  listRoles: () => call<Role[]>('list_roles'),
  listProjects: () => call<Project[]>('list_projects'),
  listTasks: () => call<Task[]>('list_tasks'),
  listApprovals: () => call<Approval[]>('list_approvals'),

  saveProvider: (input: ProviderInput) => call<Provider>('save_provider', { input }),
  fetchModels: (input: FetchModelsInput) => call<ModelInfo[]>('fetch_models', { input }),
  saveRole: (input: RoleInput) => call<Role>('save_role', { input }),
  previewPrompt: (input: PreviewInput) => call<PromptPreview>('preview_prompt', { input }),
  createTask: (input: TaskInput) => call<Task>('create_task', { input }),

  deleteProvider: (id: string) => call<null>('delete_provider', { id }),
  testProvider: (id: string) => call<string>('test_provider', { id }),
  deleteRole: (id: string) => call<null>('delete_role', { id }),
  removeProject: (id: string) => call<null>('remove_project', { id }),
  getTaskDetail: (id: string) => call<TaskDetail>('get_task_detail', { id }),
  pauseTask: (id: string) => call<null>('pause_task', { id }),
  resumeTask: (id: string) => call<null>('resume_task', { id }),
  deleteTask: (id: string) => call<null>('delete_task', { id }),
  getTaskDiff: (id: string) => call<TaskDiff>('get_task_diff', { id }),
  discardTask: (id: string) => call<number>('discard_task', { id }),

  listRoleVersions: (roleId: string) => call<RoleVersion[]>('list_role_versions', { roleId }),
  addProject: (path: string) => call<Project>('add_project', { path }),
  sendMessage: (id: string, text: string) => call<null>('send_message', { id, text }),
  switchRole: (id: string, roleId: string) => call<Task>('switch_role', { id, roleId }),
  updateTaskSettings: (id: string, settings: { model?: string; effort?: string }) =>
    call<Task>('update_task_settings', { id, model: settings.model, effort: settings.effort }),
  resolveApproval: (id: string, approve: boolean) => call<Approval>('resolve_approval', { id, approve }),
  applyTask: (id: string, force: boolean) => call<number>('apply_task', { id, force }),
};
