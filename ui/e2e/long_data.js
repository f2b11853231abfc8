// Long data for the tests of long lists, made through the bridge the way a
// user's runs make it: a run of about three thousand events of mixed heights
// (one-line and wrapped messages, clamped shell output), and a task whose
// working copy changed two thousand files, one of them thousands of lines long.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { gate, reply, toolUse } from './harness.js';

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

/**
 * Starts a task whose run records `first` messages at once (then the long
 * output of `shell`, when given), then `batch` more each time `next()` is
 * called, while the run stays live (waiting on the model between batches);
 * after `batches` batches the next call ends the run. Answers once the first
 * messages are recorded: the task, `batch`, and `next`, which lets the next
 * batch go. `finish()` ends the run.
 */
export async function liveRunTask(bridge, api, ids, keyword, { first = 200, batch = 30, batches = 6, shell = null } = {}) {
  const gates = Array.from({ length: batches + 1 }, () => gate());
  const texts = (step, n) => Array.from({ length: n }, (_, i) => ({ type: 'text', text: `${keyword} 第 ${step} 批第 ${i + 1} 条` }));
  api.scripts.set(keyword, [
    shell === null ? reply(texts(0, first), 'pause_turn') : reply([...texts(0, first), toolUse('run_shell', { command: shell })]),
    ...Array.from({ length: batches }, (_, i) => async () => {
      await gates[i].wait();
      return reply(texts(i + 1, batch), 'pause_turn');
    }),
    async () => {
      await gates[batches].wait();
      return reply(`${keyword}：全部完成。`);
    },
  ]);
  const task = await bridge.invoke('create_task', {
    input: { description: `${keyword}：边运行边阅读`, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: 'direct' },
  });
  // The second request comes once the first answer's messages are recorded.
  for (const end = Date.now() + 60000; api.requestsFor(keyword).length < 2; ) {
    if (Date.now() > end) throw new Error(`the live run of ${keyword} did not start`);
    await new Promise((r) => setTimeout(r, 50));
  }
  let opened = 0;
  return {
    task,
    batch,
    next() {
      if (opened < gates.length) gates[opened++].open();
    },
    finish() {
      while (opened < gates.length) gates[opened++].open();
    },
  };
}

/**
 * Starts a task whose run waits for approval of a shell command of `lines`
 * lines; answers the task once the approval is pending.
 */
export async function longCommandTask(bridge, api, ids, keyword, { lines = 62 } = {}) {
  const command = Array.from({ length: lines }, (_, i) => (i === 0 ? 'rm -rf build/cache' : `echo "${keyword} 第 ${i + 1} 行"`)).join('\n');
  api.scripts.set(keyword, [reply([toolUse('run_shell', { command })]), reply(`${keyword}：完成。`)]);
  const created = await bridge.invoke('create_task', {
    input: { description: `${keyword}：一条很长的命令`, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: 'direct' },
  });
  for (const end = Date.now() + 60000; ; ) {
    const { task } = await bridge.invoke('get_task_detail', { id: created.id });
    if (task.status === 'approval') return task;
    if (Date.now() > end) throw new Error(`the run of ${keyword} never asked for approval`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
