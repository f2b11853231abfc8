// The page under load, in headless Chromium through korvale-testbridge, in one run:
//   - the task list with 200 and with 2,000 tasks: time from the click on "任务"
//     until the rows show, and the longest main-thread stall meanwhile;
//   - the search box with 200 and with 2,000 tasks: the worst time from a key
//     to the next frame, and the longest stall while typing and clearing it;
//   - the diff review with 200 changed files and a 2,000-line diff against
//     2,000 files and a 20,000-line diff: time until the file list and the
//     diff show, and the stalls of opening the tab and of switching away and
//     back;
//   - the timeline with 300 and with 3,000 events: streamed live (a long run
//     with resumes) and opened afterwards;
//   - the overview opening with 200 and with 2,000 tasks.
// Each ratio compares the tenfold data with the small case, measured here.
// A stall is the longest main-thread task ("longtask" entries, 50 ms and up;
// 0 ms means none). The page asks the bridge for uncompressed replies: the
// bridge's HTTP server would otherwise compress each one (seconds for a reply
// of a megabyte), a cost the desktop window, which has no HTTP in between,
// never pays.
//
//   KORVALE_TESTBRIDGE=build/korvale-testbridge node bench/page_bench.mjs
//
// The page is the one embedded in that bridge. It uses the browser-test
// harness (ui/e2e/harness.js), so ui/node_modules must be installed.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { newPage, reply, setup, toolUse } from '../ui/e2e/harness.js';

const SMALL_TASKS = 200;
const LARGE_TASKS = 2000;
const TYPED = 'module-1';

// --- in the page: stall probes and waits ------------------------------------

function installProbes() {
  const probe = { longtasks: [], keys: [], t0: null };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) probe.longtasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  // The moment of the user's action: the first pointer or key event after arming.
  const mark = (e) => {
    if (probe.t0 === null) probe.t0 = e.timeStamp;
  };
  addEventListener('pointerdown', mark, true);
  addEventListener('keydown', mark, true);
  // Key to frame: from an edit of a text field to the next animation frame.
  addEventListener(
    'input',
    (e) => {
      const at = e.timeStamp;
      requestAnimationFrame(() => probe.keys.push(performance.now() - at));
    },
    true,
  );
  Object.defineProperty(window, '__bench', { value: probe });
}

/** Forgets earlier marks and measurements. */
async function arm(page) {
  await page.evaluate(() => {
    const p = window.__bench;
    p.t0 = null;
    p.keys.length = 0;
    p.armedAt = performance.now();
  });
}

/**
 * Waits (in animation frames) until every condition holds; each is
 * { selector, text?, count? }: an element matching the selector (whose text
 * holds `text`), or at least `count` of them. Answers the time of that frame.
 */
function waitInPage(page, conditions, timeout = 60000) {
  return page.evaluate(
    ({ conditions, timeout }) =>
      new Promise((resolve, reject) => {
        const end = performance.now() + timeout;
        const holds = (c) => {
          const found = document.querySelectorAll(c.selector);
          if (c.count !== undefined) return found.length >= c.count;
          if (c.text === undefined) return found.length > 0;
          for (const el of found) if ((el.textContent ?? '').includes(c.text)) return true;
          return false;
        };
        const tick = () => {
          if (conditions.every(holds)) resolve(performance.now());
          else if (performance.now() > end) reject(new Error(`not shown: ${JSON.stringify(conditions)}`));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    { conditions, timeout },
  );
}

/** The longest stall since arming, after the page was left alone for `quietMs`. */
async function stallsSinceArm(page, quietMs = 800) {
  await page.waitForTimeout(quietMs);
  return page.evaluate(() => {
    const p = window.__bench;
    const from = p.armedAt;
    const longest = (list) => list.filter((e) => e.start + e.duration >= from).reduce((m, e) => Math.max(m, e.duration), 0);
    return { stall: longest(p.longtasks), t0: p.t0, keys: p.keys.slice() };
  });
}

/** Clicks, then measures until the conditions hold and the page has been quiet. */
async function timedClick(page, locator, conditions) {
  await arm(page);
  await locator.click();
  const shownAt = await waitInPage(page, conditions);
  const s = await stallsSinceArm(page);
  return { show: shownAt - s.t0, stall: s.stall };
}

// --- data through the bridge -------------------------------------------------

const statusOf = async (bridge, id) => (await bridge.invoke('get_task_detail', { id })).task;
const ACTIVE = new Set(['preparing', 'running', 'approval']);

async function waitUntil(check, timeout = 600000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting for the core');
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Creates tasks `from`..`to` (inclusive) a few at a time and waits until each run ended. */
async function createTasks(env, ids, from, to) {
  let next = from;
  const worker = async () => {
    while (next <= to) {
      const i = next++;
      const task = await env.bridge.invoke('create_task', {
        input: {
          description: `基准任务 ${i}：整理 module-${i} 的日志输出\n检查第 ${i} 号模块的错误处理。`,
          projectId: ids.project,
          roleId: 'role_debugger',
          providerId: ids.provider,
          workspaceMode: 'direct',
        },
      });
      await waitUntil(async () => !ACTIVE.has((await statusOf(env.bridge, task.id)).status));
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

async function completedTask(env, ids, description, mode = 'isolated') {
  const task = await env.bridge.invoke('create_task', {
    input: { description, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: mode },
  });
  await waitUntil(async () => !ACTIVE.has((await statusOf(env.bridge, task.id)).status));
  return statusOf(env.bridge, task.id);
}

/** Writes files into a task's workspace: `files` added ones and one big file of `lines` lines, first in path order. */
function writeChanges(workspace, files, lines) {
  const big = [];
  for (let i = 1; i <= lines; i++) big.push(`line ${String(i).padStart(5, '0')}: value = compute(${i}) + offset;`);
  const write = (rel, text) => {
    const path = join(workspace, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  };
  write('big/all_lines.txt', `${big.join('\n')}\n`);
  for (let i = 1; i < files; i++) {
    const n = String(i).padStart(4, '0');
    write(`src/part_${n.slice(0, 2)}/mod_${n}.ts`, `// module ${n}\nexport const id = ${i};\nexport function run() {\n  return id * 2;\n}\n`);
  }
}

// --- the cases ---------------------------------------------------------------

async function openPage(env) {
  const page = await newPage(env.browser);
  page.setDefaultTimeout(60000);
  await page.context().setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  await page.addInitScript(installProbes);
  page.on('crash', () => process.stderr.write('page_bench: the page crashed\n'));
  return page;
}

/** The overview from a fresh load: time from navigation until the recent tasks show. */
async function overviewCase(env) {
  const page = await openPage(env);
  await page.goto(env.bridge.pageUrl);
  const shownAt = await waitInPage(page, [{ selector: '.task-row' }]);
  await page.evaluate(() => (window.__bench.armedAt = 0));
  const s = await stallsSinceArm(page);
  await page.context().close();
  return { show: shownAt, stall: s.stall };
}

const nav = (page, label) => page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: label, exact: false });

async function tasksCase(env, count) {
  const page = await openPage(env);
  await page.goto(env.bridge.pageUrl);
  await waitInPage(page, [{ selector: '.counter' }]);
  await page.waitForTimeout(500);
  const newest = `基准任务 ${count}：`;
  const open = await timedClick(page, nav(page, '任务'), [{ selector: '.task-row', text: newest }]);

  // Type a query key by key, as a quick typist does, then clear the box.
  const box = page.getByRole('searchbox', { name: '搜索任务' });
  await box.focus();
  await arm(page);
  await page.keyboard.type(TYPED, { delay: 120 });
  // The newest match of "module-1": the greatest number that starts with 1.
  const lastMatch = [...Array(count).keys()].map((i) => i + 1).filter((i) => String(i).startsWith('1')).at(-1);
  await waitInPage(page, [{ selector: '.task-row', text: `基准任务 ${lastMatch}：` }]);
  const typing = await stallsSinceArm(page);

  await page.keyboard.press('Control+A');
  await arm(page);
  await page.keyboard.press('Backspace');
  const clearedAt = await waitInPage(page, [{ selector: '.task-row', text: newest }]);
  const clearing = await stallsSinceArm(page);
  await page.context().close();
  return {
    open,
    search: {
      worstKey: Math.max(...typing.keys, ...clearing.keys),
      stall: Math.max(typing.stall, clearing.stall),
      clearShow: clearedAt - clearing.t0,
    },
  };
}

/** Opens a task's page from the overview's recent tasks. */
async function openTask(env, title) {
  const page = await openPage(env);
  await page.goto(env.bridge.pageUrl);
  await page.locator('.task-row', { hasText: title }).first().click();
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
  await page.waitForTimeout(500);
  return page;
}

/** How long the core takes to answer a command, as the page would ask it (uncompressed). */
async function coreTime(env, cmd, args) {
  const started = performance.now();
  const res = await fetch(`${env.bridge.origin}__korvale/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Accept-Encoding': 'identity', 'X-Korvale-Token': env.bridge.token },
    body: JSON.stringify({ cmd, args }),
  });
  await res.text();
  return performance.now() - started;
}

async function diffCase(env, task, lines) {
  const core = await coreTime(env, 'get_task_diff', { id: task.id });

  const page = await openTask(env, task.title);
  const diffShown = [
    { selector: '[role="listbox"] [role="option"]', text: 'all_lines.txt' },
    { selector: '.diff-view', text: 'line 00001' },
  ];
  const open = await timedClick(page, page.getByRole('tab', { name: /文件变更/ }), diffShown);
  const toTimeline = await timedClick(page, page.getByRole('tab', { name: /执行时间线/ }), [{ selector: '.tl-item' }]);
  const back = await timedClick(page, page.getByRole('tab', { name: /文件变更/ }), diffShown);
  // The diff's end is reachable: scroll the diff to its bottom and find the last line.
  const lastLine = `line ${String(lines).padStart(5, '0')}`;
  await page.locator('.diff-view').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await waitInPage(page, [{ selector: '.diff-view', text: lastLine }], 10000);
  await page.context().close();
  return { core, open, toTimeline, back };
}

/** A run that writes `events` run events, about ten per step, pausing at the step limit; each pause is resumed. */
function timelineScript(keyword, steps) {
  return [
    async (body) => {
      const turn = body.messages.filter((m) => m.role === 'assistant').length;
      // The model takes a moment per step, so the events arrive in bursts.
      await new Promise((r) => setTimeout(r, 120));
      if (turn >= steps) return reply(`${keyword}：全部完成。`);
      const texts = Array.from({ length: 8 }, (_, k) => ({ type: 'text', text: `第 ${turn + 1} 步，第 ${k + 1} 段：检查模块并记录结果。` }));
      return reply([...texts, toolUse('run_shell', { command: 'seq 1 150' })]);
    },
  ];
}

async function runTimeline(env, ids, keyword, page) {
  const task = await env.bridge.invoke('create_task', {
    input: { description: `${keyword}：长时间运行并输出大量事件`, projectId: ids.project, roleId: 'role_debugger', providerId: ids.provider, workspaceMode: 'direct' },
  });
  let watch = null;
  if (page) {
    await page.goto(env.bridge.pageUrl);
    await page.locator('.task-row', { hasText: task.title }).first().click();
    await page.getByRole('heading', { level: 1, name: task.title }).waitFor();
    await arm(page);
    // After each new event, once the page has had a few frames to scroll,
    // whether that event, the timeline's last, is in view.
    watch = page.evaluate(() => {
      const samples = { inView: 0, outOfView: 0 };
      window.__stopWatch = false;
      const shownCount = () => document.querySelector('[role="tab"] .tab-count')?.textContent ?? '';
      const endInView = () => {
        const entries = document.querySelectorAll('.tl-item');
        const rect = entries[entries.length - 1]?.getBoundingClientRect();
        return rect !== undefined && rect.bottom <= innerHeight + 1 && rect.top >= 0;
      };
      return new Promise((resolve) => {
        let seen = shownCount();
        let judging = null;
        const tick = () => {
          const now = shownCount();
          if (now !== seen) {
            seen = now;
            judging = { frames: 0 };
          } else if (judging && ++judging.frames === 5) {
            if (endInView()) samples.inView += 1;
            else samples.outOfView += 1;
            judging = null;
          }
          if (window.__stopWatch) {
            // The stream has ended and the page has had time: the last event counts too.
            if (endInView()) samples.inView += 1;
            else samples.outOfView += 1;
            resolve(samples);
          } else requestAnimationFrame(tick);
        };
        tick();
      });
    });
  }
  for (;;) {
    await waitUntil(async () => !ACTIVE.has((await statusOf(env.bridge, task.id)).status));
    const t = await statusOf(env.bridge, task.id);
    if (t.status !== 'paused') break;
    await env.bridge.invoke('resume_task', { id: task.id });
  }
  const detail = await env.bridge.invoke('get_task_detail', { id: task.id });
  let streamed = null;
  if (page) {
    await waitInPage(page, [{ selector: '.tab-count', text: String(detail.events.length) }]);
    await page.waitForTimeout(800);
    await page.evaluate(() => (window.__stopWatch = true));
    const samples = await watch;
    const s = await stallsSinceArm(page, 0);
    streamed = { stall: s.stall, ...samples };
  }
  return { task: detail.task, events: detail.events.length, streamed };
}

async function timelineOpen(env, task, events) {
  const core = await coreTime(env, 'get_task_detail', { id: task.id });
  const page = await openPage(env);
  await page.goto(env.bridge.pageUrl);
  await waitInPage(page, [{ selector: '.counter' }]);
  await page.waitForTimeout(500);
  const open = await timedClick(page, page.locator('.task-row', { hasText: task.title }).first(), [
    { selector: '.tab-count', text: String(events) },
    { selector: '.tl-item' },
  ]);
  // The end of the timeline is in view after opening.
  const endInView = await page.evaluate(() => {
    const items = document.querySelectorAll('.tl-item');
    const rect = items[items.length - 1].getBoundingClientRect();
    return rect.bottom <= innerHeight + 1 && rect.top >= 0;
  });
  await page.context().close();
  return { ...open, endInView, core };
}

// --- report ------------------------------------------------------------------

const ms = (v) => (v === null || v === undefined ? '-' : `${Math.round(v)} ms`);
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}×` : '-');

function table(title, head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  console.log(`\n${title}`);
  console.log(line(head));
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
  for (const r of rows) console.log(line(r));
}

async function taskListPart(env, ids) {
  process.stderr.write(`creating ${SMALL_TASKS} tasks…\n`);
  await createTasks(env, ids, 1, SMALL_TASKS);
  const overviewSmall = await overviewCase(env);
  const small = await tasksCase(env, SMALL_TASKS);
  process.stderr.write(`creating ${LARGE_TASKS - SMALL_TASKS} more tasks…\n`);
  await createTasks(env, ids, SMALL_TASKS + 1, LARGE_TASKS);
  const overviewLarge = await overviewCase(env);
  const large = await tasksCase(env, LARGE_TASKS);
  table(
    `Task list (${SMALL_TASKS} against ${LARGE_TASKS} tasks)`,
    ['case', `${SMALL_TASKS}`, `${LARGE_TASKS}`, 'ratio'],
    [
      ['opening "任务": until the rows show', ms(small.open.show), ms(large.open.show), ratio(large.open.show, small.open.show)],
      ['opening "任务": longest stall', ms(small.open.stall), ms(large.open.stall), ''],
      [`search "${TYPED}" then clear: worst key to frame`, ms(small.search.worstKey), ms(large.search.worstKey), ratio(large.search.worstKey, small.search.worstKey)],
      ['search: longest stall', ms(small.search.stall), ms(large.search.stall), ''],
      ['clearing: until every row is back', ms(small.search.clearShow), ms(large.search.clearShow), ratio(large.search.clearShow, small.search.clearShow)],
      ['overview load: until the recent tasks show', ms(overviewSmall.show), ms(overviewLarge.show), ratio(overviewLarge.show, overviewSmall.show)],
      ['overview load: longest stall', ms(overviewSmall.stall), ms(overviewLarge.stall), ''],
    ],
  );
}

async function diffPart(env, ids) {
  process.stderr.write('preparing the diffs…\n');
  const smallTask = await completedTask(env, ids, '差异基准：两百个文件');
  writeChanges(smallTask.workspacePath, 200, 2000);
  const largeTask = await completedTask(env, ids, '差异基准：两千个文件');
  writeChanges(largeTask.workspacePath, 2000, 20000);
  const small = await diffCase(env, smallTask, 2000);
  const large = await diffCase(env, largeTask, 20000);
  table(
    'Diff review (200 files and a 2,000-line diff against 2,000 files and a 20,000-line diff)',
    ['case', 'small', 'large', 'ratio'],
    [
      ['get_task_diff in the core alone', ms(small.core), ms(large.core), ratio(large.core, small.core)],
      ['opening "文件变更": until list and diff show', ms(small.open.show), ms(large.open.show), ratio(large.open.show, small.open.show)],
      ["  the page's share (minus the core)", ms(small.open.show - small.core), ms(large.open.show - large.core), ratio(large.open.show - large.core, small.open.show - small.core)],
      ['opening "文件变更": longest stall', ms(small.open.stall), ms(large.open.stall), ''],
      ['to "执行时间线": longest stall', ms(small.toTimeline.stall), ms(large.toTimeline.stall), ''],
      ['back to "文件变更": until the diff shows', ms(small.back.show), ms(large.back.show), ratio(large.back.show, small.back.show)],
      ['back to "文件变更": longest stall', ms(small.back.stall), ms(large.back.stall), ''],
    ],
  );
}

async function timelinePart(env, ids) {
  process.stderr.write('streaming the timelines…\n');
  env.api.scripts.set('时间线基准甲', timelineScript('时间线基准甲', 30));
  env.api.scripts.set('时间线基准乙', timelineScript('时间线基准乙', 300));
  const streamPage = await openPage(env);
  const small = await runTimeline(env, ids, '时间线基准甲', streamPage);
  const large = await runTimeline(env, ids, '时间线基准乙', streamPage);
  await streamPage.context().close();
  const smallOpen = await timelineOpen(env, small.task, small.events);
  const largeOpen = await timelineOpen(env, large.task, large.events);
  const seen = (s) => `${s.inView}/${s.inView + s.outOfView}`;
  table(
    `Timeline (${small.events} against ${large.events} events)`,
    ['case', `${small.events}`, `${large.events}`, 'ratio'],
    [
      ['streamed live: longest stall', ms(small.streamed.stall), ms(large.streamed.stall), ''],
      ['streamed live: newest event in view, per pause in the stream', seen(small.streamed), seen(large.streamed), ''],
      ['get_task_detail in the core alone', ms(smallOpen.core), ms(largeOpen.core), ratio(largeOpen.core, smallOpen.core)],
      ['opening the task: until the timeline shows', ms(smallOpen.show), ms(largeOpen.show), ratio(largeOpen.show, smallOpen.show)],
      ["  the page's share (minus the core)", ms(smallOpen.show - smallOpen.core), ms(largeOpen.show - largeOpen.core), ratio(largeOpen.show - largeOpen.core, smallOpen.show - smallOpen.core)],
      ['opening the task: longest stall', ms(smallOpen.stall), ms(largeOpen.stall), ''],
      ['opening the task: end in view', String(smallOpen.endInView), String(largeOpen.endInView), ''],
    ],
  );
}

async function main() {
  // PARTS=tasks,diff,timeline (the default) picks what to measure.
  const parts = (process.env.PARTS ?? 'tasks,diff,timeline').split(',');
  const env = await setup();
  try {
    const provider = await env.addProvider({ name: '基准服务' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# bench\n' }) });
    const ids = { provider: provider.id, project: project.id };
    if (parts.includes('tasks')) await taskListPart(env, ids);
    if (parts.includes('diff')) await diffPart(env, ids);
    if (parts.includes('timeline')) await timelinePart(env, ids);
  } finally {
    await env.close();
  }
}

await main();
