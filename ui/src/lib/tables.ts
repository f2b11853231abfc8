// Labels and tones shared by several pages.

export type StatusTone = 'live' | 'pending' | 'muted' | 'danger' | 'done';

export const TASK_STATUS: Record<string, { label: string; tone: StatusTone }> = {
  preparing: { label: '准备中', tone: 'live' },
  running: { label: '运行中', tone: 'live' },
  approval: { label: '待审批', tone: 'pending' },
  paused: { label: '已暂停', tone: 'muted' },
  failed: { label: '失败', tone: 'danger' },
  completed: { label: '待验收', tone: 'pending' },
  applied: { label: '已应用', tone: 'done' },
  discarded: { label: '已放弃', tone: 'muted' },
};

export const ACTIVE_STATUSES = ['preparing', 'running', 'approval'];
export const OPEN_STATUSES = [...ACTIVE_STATUSES, 'paused', 'failed', 'completed'];

export function isActiveStatus(status: string): boolean {
  return ACTIVE_STATUSES.includes(status);
}

export function isOpenStatus(status: string): boolean {
  return OPEN_STATUSES.includes(status);
}

export const SHELL_PERMISSIONS: { value: string; label: string }[] = [
  { value: 'auto-low-risk', label: '低风险命令自动执行' },
  { value: 'approval-all', label: '每条命令需审批' },
  { value: 'disabled', label: '禁用 Shell' },
];

export function shellLabel(value: string): string {
  return SHELL_PERMISSIONS.find((p) => p.value === value)?.label ?? value;
}

export const RISK: Record<string, { label: string; tone: 'low' | 'medium' | 'high' }> = {
  low: { label: '低风险', tone: 'low' },
  medium: { label: '中风险', tone: 'medium' },
  high: { label: '高风险', tone: 'high' },
};

export const EFFORTS: { value: string; label: string; hint: string }[] = [
  { value: '', label: '默认', hint: '不发送推理参数，使用模型自身默认值（兼容性最好）' },
  { value: 'low', label: '低', hint: '最快、最省 Token，适合简单任务' },
  { value: 'medium', label: '中', hint: '速度与质量平衡' },
  { value: 'high', label: '高', hint: '更深入的推理，适合复杂任务' },
  { value: 'xhigh', label: '超高', hint: '适合大多数编程与 Agent 任务' },
  { value: 'max', label: '最大', hint: '不计成本追求正确性' },
];

export function effortLabel(value: string): string {
  return EFFORTS.find((e) => e.value === value)?.label ?? value;
}

export const APPROVAL_STATUS: Record<string, string> = {
  pending: '待处理',
  approved: '已允许',
  rejected: '已拒绝',
  expired: '已失效',
};

export const NAV_ITEMS: { page: PageName; label: string }[] = [
  { page: 'overview', label: '工作台' },
  { page: 'tasks', label: '任务' },
  { page: 'roles', label: '角色' },
  { page: 'providers', label: 'API 服务' },
  { page: 'projects', label: '项目' },
  { page: 'approvals', label: '审批' },
];

export type PageName = 'overview' | 'tasks' | 'task' | 'roles' | 'providers' | 'projects' | 'approvals';

export const PAGE_TITLES: Record<PageName, string> = {
  overview: '工作台',
  tasks: '任务',
  task: '任务详情',
  roles: '角色',
  providers: 'API 服务',
  projects: '项目',
  approvals: '审批',
};
