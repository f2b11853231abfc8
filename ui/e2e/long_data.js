// Long data for the tests of long lists, made through the bridge the way a
// user's runs make it: a run of about three thousand events of mixed heights
// (one-line and wrapped messages, clamped shell output), and a task whose
// working copy changed two thousand files, one of them thousands of lines long.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { reply, toolUse } from './harness.js';

const ACTIVE = new Set(['preparing', 'running', 'approval']);

/** Waits until the task's run has ended and answers the task. */
async function endedTask(bridge, id) {
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    const { task } = await bridge.invoke('get_task_detail', { id });
    if (!ACTIVE.has(task.status)) return task;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the run of task ${id} did not end`);
}

/**
 * The answers of a run that writes `steps` replies of `texts` messages and
 * five shell commands each, then ends: with the defaults and the events a run
 * records itself, 3,020 events.
 */
function longRunScript(keyword, steps, texts) {
  const message = (step, k) => {
    const text = `第 ${step} 步，第 ${k} 段：检查模块并记录结果。`;
    // Every seventh message wraps over a few lines.
    return k % 7 === 0 ? `${text} ${'补充说明：该模块的输出需要逐行核对。'.repeat(12)}` : text;
  };
  return Array.from({ length: steps + 1 }, (_, turn) =>
    turn === steps
      ? reply(`${keyword}：全部完成。`)
      : reply([
          ...Array.from({ length: texts }, (_, k) => ({ type: 'text', text: message(turn + 1, k + 1) })),
          ...Array.from({ length: 5 }, (_, k) => toolUse('run_shell', { command: `seq ${k * 1000 + 1} ${k * 1000 + 150}` })),
        ]),
  );
}

/**
 * Creates a task on the project and service `ids` whose run records about
 * three thousand events; answers the ended task and its event count.
 */
export async function longRunTask(bridge, api, ids, keyword, { steps = 3, texts = 995 } = {}) {
  api.scripts.set(keyword, longRunScript(keyword, steps, texts));
  const created = await bridge.invoke('create_task', {
    input: { description: `${keyword}：长时间运行并输出大量事件`, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: 'direct' },
  });
  const task = await endedTask(bridge, created.id);
  const { events } = await bridge.invoke('get_task_detail', { id: task.id });
  return { task, events: events.length };
}

/**
 * Creates a task in its own working copy and writes `files` changed files into
 * it: `big/all_lines.txt` of `lines` lines first in path order, then
 * `src/part_NN/mod_NNNN.ts`. Answers the ended task.
 */
export async function wideDiffTask(bridge, api, ids, keyword, { files = 2000, lines = 3000 } = {}) {
  api.scripts.set(keyword, [reply('变更已写好。')]);
  const created = await bridge.invoke('create_task', {
    input: { description: `${keyword}：生成大量文件`, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: 'isolated' },
  });
  const task = await endedTask(bridge, created.id);
  const write = (rel, text) => {
    const path = join(task.workspacePath, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  };
  write('big/all_lines.txt', `${Array.from({ length: lines }, (_, i) => `line ${String(i + 1).padStart(5, '0')}`).join('\n')}\n`);
  for (let i = 1; i < files; i++) {
    const n = String(i).padStart(4, '0');
    write(`src/part_${n.slice(0, 2)}/mod_${n}.ts`, `export const id = ${i};\n`);
  }
  return task;
}
