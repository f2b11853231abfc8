// Small decisions of the pages, kept pure so they can be tested on their own.
import type { Provider, Role, Task, TaskDiff } from './types';
import { isActiveStatus } from './tables';

/** Splits free API domains at every run of white space, "," or "，", dropping empty pieces. */
export function splitDomains(text: string): string[] {
  return text
    .split(/[\s,，]+/u)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

/** A service is ready for tasks when it has a stored token and a default model. */
export function isProviderConfigured(p: Provider): boolean {
  return p.authConfigured && p.defaultModel !== '';
}

export interface NewTaskCheck {
  description: string;
  projectId: string | null;
  role: Role | null;
  /** The effective service, or null when none was chosen and the role's is missing. */
  provider: Provider | null;
  model: string;
}

/** The first thing still missing before a task can start, or null when nothing is. */
export function firstMissing(c: NewTaskCheck): string | null {
  if (c.description.trim() === '') return '填写任务描述';
  if (!c.projectId) return '选择本地项目';
  if (!c.role) return '选择角色';
  if (!c.provider) return '选择 API 服务（该角色未绑定默认服务）';
  if (!c.provider.authConfigured) return `为「${c.provider.name}」配置认证凭据`;
  if (c.model.trim() === '' && c.provider.defaultModel === '') return '为 API 服务设置默认模型或指定模型';
  return null;
}

/**
 * The effort shown in the new-task dialog: the chosen one (null = not chosen),
 * else the service's default, else empty.
 */
export function shownEffort(chosen: string | null, provider: Provider | null): string {
  if (chosen !== null) return chosen;
  return provider?.defaultEffort ?? '';
}

/** The effort field of a new task: left out unless chosen; "默认" sends an empty text. */
export function effortForInput(chosen: string | null): string | undefined {
  return chosen === null ? undefined : chosen;
}

/** The model-catalogue address the core would use, or '' when there is no base URL. */
export function catalogueAddress(baseUrl: string, modelCatalogUrl: string): string {
  const own = modelCatalogUrl.trim();
  if (own !== '') return own;
  let base = baseUrl.trim();
  if (base === '') return '';
  base = base.replace(/\/+$/, '');
  if (base.endsWith('/v1')) base = base.slice(0, -3);
  return `${base}/v1/models`;
}

/**
 * The output-token limit typed into the editor; empty, zero or not a number
 * gives 8192. A fraction is kept as typed: the core refuses it with its own
 * message rather than the page storing a number the user never typed.
 */
export function parseMaxTokens(text: string): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || n === 0) return 8192;
  return n;
}

/**
 * Whether an input event on a text field with a suggestion list is a pick
 * from that list rather than typing. Browsers fill in a picked suggestion with
 * a plain "input" event (no input type) or one of type "insertReplacementText";
 * typing, deleting, pasting and composing always carry their own input type.
 */
export function isListPick(eventType: string, inputType: string | undefined): boolean {
  return eventType === 'input' && (inputType === undefined || inputType === 'insertReplacementText');
}

export type TaskFilterId = 'all' | 'active' | 'review' | 'done';

export const TASK_FILTERS: { id: TaskFilterId; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '进行中' },
  { id: 'review', label: '待验收' },
  { id: 'done', label: '已结束' },
];

export function filterMatches(filter: TaskFilterId, status: string): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return isActiveStatus(status) || status === 'paused' || status === 'failed';
    case 'review':
      return status === 'completed';
    case 'done':
      return status === 'applied' || status === 'discarded';
  }
}

function containsNeedle(task: Task, needle: string): boolean {
  return needle === '' || task.title.toLowerCase().includes(needle) || task.description.toLowerCase().includes(needle);
}

export function searchMatches(task: Task, search: string): boolean {
  return containsNeedle(task, search.trim().toLowerCase());
}

/** The tasks the list shows, in list order: those the filter matches that also match the search text. */
export function shownTasks(tasks: Task[], filter: TaskFilterId, search: string): Task[] {
  const needle = search.trim().toLowerCase();
  return tasks.filter((t) => filterMatches(filter, t.status) && containsNeedle(t, needle));
}

export type DiffLineKind = 'file' | 'hunk' | 'add' | 'del' | 'plain';

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith('+++') || line.startsWith('---')) return 'file';
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'del';
  return 'plain';
}

export function splitDiffLines(diff: string): string[] {
  const lines = diff.split(/\r?\n/);
  // A trailing line end does not start another line.
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

const PRINTABLE_ASCII = /^[\x20-\x7e]*$/;
const TAB_COLUMNS = 8;
/** How many characters of a long ASCII line are measured for its width. */
const ASCII_SAMPLE = 1024;

/**
 * A line's width in a font, from `textWidth` (a canvas's measureText in the
 * page), with each tab moving on to the next multiple of eight spaces.
 */
export function lineWidth(line: string, textWidth: (text: string) => number): number {
  if (!line.includes('\t')) return textWidth(line);
  const stop = TAB_COLUMNS * textWidth(' ');
  let x = 0;
  const parts = line.split('\t');
  parts.forEach((part, i) => {
    if (part !== '') x += textWidth(part);
    if (i < parts.length - 1) x = stop > 0 ? (Math.floor(x / stop + 1e-9) + 1) * stop : x;
  });
  return x;
}

/**
 * The width of the widest of a diff's lines on screen, as `textWidth` (a
 * canvas's measureText in the diff's font) finds it, so that text of any
 * script (combining marks, wide characters, tabs) counts as wide as it shows.
 * Of the lines of printable ASCII only the longest is measured, and only its
 * first characters, scaled to its length: in a monospaced font such a line is
 * as wide as any other of its length.
 */
export function widestLineWidth(lines: readonly string[], textWidth: (text: string) => number): number {
  let widest = 0;
  let longestAscii = -1;
  for (let index = 0; index < lines.length; index++) {
    const line = lines[index];
    if (!PRINTABLE_ASCII.test(line)) widest = Math.max(widest, lineWidth(line, textWidth));
    else if (longestAscii < 0 || line.length > lines[longestAscii].length) longestAscii = index;
  }
  if (longestAscii >= 0 && lines[longestAscii] !== '') {
    const line = lines[longestAscii];
    const sample = line.slice(0, ASCII_SAMPLE);
    widest = Math.max(widest, (textWidth(sample) / sample.length) * line.length);
  }
  return widest;
}

/** Whether two diff replies list the same files with the same contents and the same conflicts. */
export function sameTaskDiff(a: TaskDiff, b: TaskDiff): boolean {
  if (a.files.length !== b.files.length || a.conflicts.length !== b.conflicts.length) return false;
  if (a.conflicts.some((path, i) => path !== b.conflicts[i])) return false;
  return a.files.every((f, i) => {
    const g = b.files[i];
    return f.path === g.path && f.status === g.status && f.binary === g.binary && f.additions === g.additions && f.deletions === g.deletions && f.diff === g.diff;
  });
}

export const CONFLICT_PREFIX = 'CONFLICT:';

/** The confirmation text for an apply that would overwrite the user's own edits. */
export function conflictQuestion(message: string): string {
  return `以下文件在任务运行期间也被你修改过，应用会覆盖你的改动：\n\n${message.slice(9)}\n\n仍要应用吗？`;
}

/** The line of a task's run settings that says when a change takes effect. */
export function settingsSuffix(active: boolean): string {
  return active ? '，下一次请求起生效' : '';
}

export const NEW_ROLE_PROMPT = [
  '你是一名……',
  '',
  '工作目标：',
  '- ',
  '',
  '工作步骤：',
  '1. ',
  '2. ',
  '3. ',
  '',
  '输出要求：',
  '- ',
  '',
  '当前项目：{{project_name}}',
  '当前任务：{{task_description}}',
].join('\n');

export const TEMPLATE_VARIABLES: { key: string; hint: string }[] = [
  { key: 'project_name', hint: '项目名称' },
  { key: 'project_path', hint: '项目路径' },
  { key: 'workspace_path', hint: '工作区路径' },
  { key: 'task_description', hint: '任务描述' },
  { key: 'detected_stack', hint: '技术栈' },
];

/** Inserts text in place of a selection; returns the new value and the caret after it. */
export function insertAt(value: string, start: number, end: number, text: string): { value: string; caret: number } {
  const s = Math.max(0, Math.min(start, value.length));
  const e = Math.max(s, Math.min(end, value.length));
  return { value: value.slice(0, s) + text + value.slice(e), caret: s + text.length };
}

/** Cut point for long run-event details. */
export const DETAIL_CLAMP = 400;

export function isDetailLong(detail: string): boolean {
  return [...detail].length > DETAIL_CLAMP;
}
