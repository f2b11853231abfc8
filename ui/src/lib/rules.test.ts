import { describe, expect, it } from 'vitest';
import type { FileChange, Provider, Role, Task, TaskDiff } from './types';
import {
  catalogueAddress,
  conflictQuestion,
  diffLineKind,
  effortForInput,
  filterMatches,
  firstMissing,
  insertAt,
  isDetailLong,
  NEW_ROLE_PROMPT,
  isListPick,
  parseMaxTokens,
  sameTaskDiff,
  searchMatches,
  settingsSuffix,
  shownTasks,
  shownEffort,
  splitDiffLines,
  splitDomains,
  lineWidth,
  widestLineWidth,
} from './rules';

const provider = (over: Partial<Provider> = {}): Provider => ({
  id: 'prov_1',
  name: '网关',
  protocol: 'anthropic',
  baseUrl: 'https://api.example.com',
  authType: 'bearer',
  defaultModel: 'm1',
  maxTokens: 8192,
  modelCatalogUrl: '',
  models: [],
  modelsFetchedAt: null,
  defaultEffort: 'high',
  authConfigured: true,
  createdAt: '',
  updatedAt: '',
  ...over,
});

const role: Role = {
  id: 'role_1',
  name: '工程师',
  description: '',
  providerId: 'prov_1',
  prompt: 'p',
  version: 1,
  permissions: { writeFiles: true, shell: 'auto-low-risk', apiDomains: [] },
  createdAt: '',
  updatedAt: '',
};

describe('splitDomains', () => {
  it('splits on white space, commas and full-width commas, keeping order', () => {
    expect(splitDomains('a.com, b.com，c.com\n\n\nd.com')).toEqual(['a.com', 'b.com', 'c.com', 'd.com']);
  });
  it('drops empty pieces', () => {
    expect(splitDomains('  ,， \n ')).toEqual([]);
  });
  it('splits on Unicode white space too', () => {
    expect(splitDomains('a.com\u3000b.com')).toEqual(['a.com', 'b.com']);
  });
});

describe('firstMissing', () => {
  const ok = { description: '修复', projectId: 'proj_1', role, provider: provider(), model: '' };
  it('is null when nothing is missing', () => {
    expect(firstMissing(ok)).toBeNull();
  });
  it('names the first missing item in order', () => {
    expect(firstMissing({ ...ok, description: '  ', projectId: null })).toBe('填写任务描述');
    expect(firstMissing({ ...ok, projectId: null, role: null })).toBe('选择本地项目');
    expect(firstMissing({ ...ok, role: null, provider: null })).toBe('选择角色');
    expect(firstMissing({ ...ok, provider: null })).toBe('选择 API 服务（该角色未绑定默认服务）');
    expect(firstMissing({ ...ok, provider: provider({ authConfigured: false, defaultModel: '' }) })).toBe('为「网关」配置认证凭据');
    expect(firstMissing({ ...ok, provider: provider({ defaultModel: '' }), model: ' ' })).toBe('为 API 服务设置默认模型或指定模型');
  });
  it('accepts a typed model when the service has no default', () => {
    expect(firstMissing({ ...ok, provider: provider({ defaultModel: '' }), model: 'm2' })).toBeNull();
  });
});

describe('effort in the new-task dialog', () => {
  it('shows the service default until one is chosen', () => {
    expect(shownEffort(null, provider())).toBe('high');
    expect(shownEffort(null, null)).toBe('');
    expect(shownEffort('', provider())).toBe('');
  });
  it('leaves the effort out unless chosen, and sends 默认 as empty text', () => {
    expect(effortForInput(null)).toBeUndefined();
    expect(effortForInput('')).toBe('');
    expect(effortForInput('max')).toBe('max');
  });
});

describe('catalogueAddress', () => {
  it('prefers the service own address', () => {
    expect(catalogueAddress('https://a', '  https://b/models ')).toBe('https://b/models');
  });
  it('drops trailing slashes and one /v1 from the base URL', () => {
    expect(catalogueAddress('https://api.example.com/v1/', '')).toBe('https://api.example.com/v1/models');
    expect(catalogueAddress('https://api.example.com//', '')).toBe('https://api.example.com/v1/models');
  });
  it('is empty without a base URL', () => {
    expect(catalogueAddress('  ', '')).toBe('');
  });
});

describe('parseMaxTokens', () => {
  it('falls back to 8192 for empty, zero or not a number', () => {
    expect(parseMaxTokens('')).toBe(8192);
    expect(parseMaxTokens('0')).toBe(8192);
    expect(parseMaxTokens('abc')).toBe(8192);
    expect(parseMaxTokens('4096')).toBe(4096);
  });
  it('keeps a fraction as typed so the core can refuse it', () => {
    expect(parseMaxTokens('1000.5')).toBe(1000.5);
    expect(parseMaxTokens('-0.5')).toBe(-0.5);
  });
});

describe('isListPick', () => {
  it.each([
    ['a pick filled in with a plain input event', 'input', undefined, true],
    ['a pick filled in as a replacement', 'input', 'insertReplacementText', true],
    ['a typed key', 'input', 'insertText', false],
    ['a deleted character', 'input', 'deleteContentBackward', false],
    ['a paste', 'input', 'insertFromPaste', false],
    ['a composed character', 'input', 'insertCompositionText', false],
    ['a change event after the field lost focus', 'change', undefined, false],
  ])('%s', (_name, eventType, inputType, expected) => {
    expect(isListPick(eventType, inputType)).toBe(expected);
  });
});

describe('task filters and search', () => {
  it('counts failed and paused tasks as in progress, not as finished', () => {
    expect(filterMatches('active', 'failed')).toBe(true);
    expect(filterMatches('active', 'paused')).toBe(true);
    expect(filterMatches('done', 'failed')).toBe(false);
    expect(filterMatches('review', 'completed')).toBe(true);
    expect(filterMatches('done', 'discarded')).toBe(true);
  });
  it('matches trimmed, case-insensitive substrings of title or description', () => {
    const task = { title: 'fix login bug', description: '邮箱' } as Task;
    expect(searchMatches(task, '  LOGIN ')).toBe(true);
    expect(searchMatches(task, '邮箱')).toBe(true);
    expect(searchMatches(task, 'signup')).toBe(false);
    expect(searchMatches(task, '   ')).toBe(true);
  });
  it('shows the tasks of the filter that match the search, in list order', () => {
    const tasks = [
      { id: 't3', title: 'Fix login', description: '', status: 'completed' },
      { id: 't2', title: 'docs', description: 'login page copy', status: 'running' },
      { id: 't1', title: 'login cleanup', description: '', status: 'applied' },
    ] as Task[];
    expect(shownTasks(tasks, 'all', ' LOGIN ').map((t) => t.id)).toEqual(['t3', 't2', 't1']);
    expect(shownTasks(tasks, 'active', 'login').map((t) => t.id)).toEqual(['t2']);
    expect(shownTasks(tasks, 'done', '').map((t) => t.id)).toEqual(['t1']);
    expect(shownTasks(tasks, 'review', 'signup')).toEqual([]);
  });
});

describe('sameTaskDiff', () => {
  const file = (over: Partial<FileChange> = {}): FileChange => ({
    path: 'a.txt',
    status: 'modified',
    binary: false,
    diff: '--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n',
    additions: 1,
    deletions: 1,
    ...over,
  });
  const diff = (files: FileChange[], conflicts: string[] = []): TaskDiff => ({ files, conflicts });

  it('holds for equal replies', () => {
    expect(sameTaskDiff(diff([file(), file({ path: 'b.txt' })], ['a.txt']), diff([file(), file({ path: 'b.txt' })], ['a.txt']))).toBe(true);
    expect(sameTaskDiff(diff([]), diff([]))).toBe(true);
  });
  it.each<[string, TaskDiff]>([
    ['another file', diff([file({ path: 'b.txt' })])],
    ['one file more', diff([file(), file({ path: 'b.txt' })])],
    ['another diff text', diff([file({ diff: '--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+z\n' })])],
    ['another status', diff([file({ status: 'added' })])],
    ['other counts', diff([file({ additions: 2 })])],
    ['a binary file', diff([file({ binary: true })])],
    ['a conflict', diff([file()], ['a.txt'])],
  ])('fails for %s', (_name, other) => {
    expect(sameTaskDiff(diff([file()]), other)).toBe(false);
  });
});

describe('diff lines', () => {
  it('marks headers, hunks, additions and deletions', () => {
    expect(diffLineKind('+++ b/a.txt')).toBe('file');
    expect(diffLineKind('--- a/a.txt')).toBe('file');
    expect(diffLineKind('@@ -1 +1 @@')).toBe('hunk');
    expect(diffLineKind('+x')).toBe('add');
    expect(diffLineKind('-x')).toBe('del');
    expect(diffLineKind(' x')).toBe('plain');
    expect(diffLineKind('')).toBe('plain');
  });
  it('splits at line ends without a phantom last line', () => {
    expect(splitDiffLines('a\n\nb\n')).toEqual(['a', '', 'b']);
  });
  // A font where an ASCII character is 10 px wide, a CJK one 20 and a
  // combining mark nothing.
  const fontWidth = (text: string) =>
    [...text].reduce((sum, ch) => sum + (/[\u0300-\u036f]/.test(ch) ? 0 : /[\u4e00-\u9fff]/.test(ch) ? 20 : 10), 0);
  it.each([
    ['the longest of plain lines', ['+ab', '+abcdef', ' abc'], 70],
    ['a tab that reaches the next stop', ['+a\tb', '+abcdefg'], 90],
    ['wide characters wider than more ASCII', ['+改动改动', ' abcdefg', '+abc'], 90],
    ['wide characters narrower than the longest', ['+改', ' abcd'], 50],
    ['combining marks that show narrower than their code points', [`+${'e\u0301'.repeat(6)}`, '+abcdefgh'], 90],
    ['combining marks on the widest line', [`+${'e\u0301'.repeat(9)}`, '+abcdefgh'], 100],
    ['a line longer than the measured piece of it', [`+${'x'.repeat(5000)}`, '+改'], 50010],
    ['nothing in no lines', [], 0],
    ['empty lines only', ['', ''], 0],
  ])('finds the widest line: %s', (_, lines, width) => {
    expect(widestLineWidth(lines, fontWidth)).toBe(width);
  });
  it.each([
    ['no tab', 'abc', 30],
    ['a tab to the next stop of eight spaces', 'ab\tc', 90],
    ['a tab at a stop moves a whole stop on', 'abcdefgh\tc', 170],
    ['two tabs', '\t\tx', 170],
  ])('measures a line with tabs: %s', (_, line, width) => {
    expect(lineWidth(line, fontWidth)).toBe(width);
  });
});

describe('conflictQuestion', () => {
  it('lists exactly the paths after the prefix', () => {
    expect(conflictQuestion('CONFLICT:src/a.ts\nsrc/b.ts')).toBe(
      '以下文件在任务运行期间也被你修改过，应用会覆盖你的改动：\n\nsrc/a.ts\nsrc/b.ts\n\n仍要应用吗？',
    );
  });
});

describe('small helpers', () => {
  it('adds the next-request suffix only while running', () => {
    expect(settingsSuffix(true)).toBe('，下一次请求起生效');
    expect(settingsSuffix(false)).toBe('');
  });
  it('inserts in place of a selection and puts the caret after it', () => {
    expect(insertAt('abcdef', 2, 4, '{{x}}')).toEqual({ value: 'ab{{x}}ef', caret: 7 });
  });
  it('clamps details longer than 400 characters only', () => {
    expect(isDetailLong('a'.repeat(400))).toBe(false);
    expect(isDetailLong('a'.repeat(401))).toBe(true);
  });
  it('has the fifteen-line template for a new role', () => {
    const lines = NEW_ROLE_PROMPT.split('\n');
    expect(lines).toHaveLength(15);
    expect(lines[3]).toBe('- ');
    expect(lines[14]).toBe('当前任务：{{task_description}}');
  });
});
