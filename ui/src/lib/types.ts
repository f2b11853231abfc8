// Records as the core sends them (camelCase JSON; absent optionals are null).

export interface ModelInfo {
  id: string;
  displayName: string | null;
}

export interface Provider {
  id: string;
  name: string;
  protocol: string;
  baseUrl: string;
  authType: string;
  defaultModel: string;
  maxTokens: number;
  modelCatalogUrl: string;
  models: ModelInfo[];
  modelsFetchedAt: string | null;
  defaultEffort: string;
  authConfigured: boolean;
  createdAt: string;
  updatedAt: string;
}

export type ShellPermission = 'auto-low-risk' | 'approval-all' | 'disabled';

export interface RolePermissions {
  writeFiles: boolean;
  shell: string;
  apiDomains: string[];
}

export interface Role {
  id: string;
  name: string;
  description: string;
  providerId: string | null;
  prompt: string;
  version: number;
  permissions: RolePermissions;
  createdAt: string;
  updatedAt: string;
}

export interface RoleVersion {
  roleId: string;
  version: number;
  prompt: string;
  note: string | null;
  createdAt: string;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  stack: string;
  git: boolean;
  available: boolean;
  createdAt: string;
}

export type TaskStatus =
  | 'preparing'
  | 'running'
  | 'approval'
  | 'paused'
  | 'failed'
  | 'completed'
  | 'applied'
  | 'discarded';

export interface Task {
  id: string;
  title: string;
  description: string;
  projectId: string;
  roleId: string;
  roleVersion: number;
  providerId: string;
  model: string;
  effort: string;
  status: string;
  workspaceMode: string;
  workspacePath: string | null;
  createdAt: string;
  updatedAt: string;
  completedAt: string | null;
}

export interface RunEvent {
  id: string;
  taskId: string;
  kind: string;
  message: string;
  detail: string | null;
  createdAt: string;
}

export interface Approval {
  id: string;
  taskId: string;
  title: string;
  operation: string;
  risk: string;
  impact: string;
  status: string;
  createdAt: string;
  resolvedAt: string | null;
}

export interface TaskDetail {
  task: Task;
  events: RunEvent[];
  approvals: Approval[];
  running: boolean;
  /** Present (true) only while an apply of the open task that stopped partway may have left part of its changes in the project. */
  applyInterrupted?: true;
}

export interface FileChange {
  path: string;
  status: string;
  binary: boolean;
  diff: string;
  additions: number;
  deletions: number;
}

export interface TaskDiff {
  files: FileChange[];
  conflicts: string[];
}

export interface PromptPreview {
  platform: string;
  permissions: string;
  role: string;
  project: string;
  task: string;
  effective: string;
}

export interface ProviderInput {
  id?: string;
  name: string;
  baseUrl: string;
  authType: string;
  defaultModel: string;
  maxTokens: number;
  modelCatalogUrl: string;
  defaultEffort: string;
  models?: ModelInfo[];
  token?: string;
}

export interface FetchModelsInput {
  providerId?: string;
  baseUrl: string;
  modelCatalogUrl: string;
  authType: string;
  token?: string;
}

export interface RoleInput {
  id?: string;
  name: string;
  description: string;
  providerId?: string | null;
  prompt: string;
  permissions: RolePermissions;
  note?: string | null;
}

export interface PreviewInput {
  prompt?: string;
  permissions?: RolePermissions;
  projectId?: string;
  description?: string;
  workspaceMode?: string;
  taskId?: string;
}

export interface TaskInput {
  title?: string;
  description: string;
  projectId: string;
  roleId: string;
  providerId?: string;
  model?: string;
  effort?: string;
  workspaceMode: string;
}
