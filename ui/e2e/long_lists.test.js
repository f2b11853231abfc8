// Long lists: the task table, the diff's file list and lines, and the timeline
// put only what is in view in the page, yet every row stays reachable by
// scrolling, searching and the keyboard, in order and under the same names.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { gate, nav, newPage, reply, setup, text, toolUse, until, visible } from './harness.js';

const TASKS = 120;
const ACTIVE = new Set(['preparing', 'running', 'approval']);

describe('long lists', () => {
  let env;
  let provider;
  let project;
  /** The titles of the tasks made here, in the list's order (newest first). */
  let titles;
  const lastStep = gate();

  const statusOf = async (id) => (await env.bridge.invoke('get_task_detail', { id })).task;
  const ended = async (id) => until(async () => assert.equal(ACTIVE.has((await statusOf(id)).status), false), { timeout: 30000 });
  const createTask = (description, workspaceMode = 'direct') =>
    env.bridge.invoke('create_task', { input: { description, projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode } });

  before(async () => {
    env = await setup();
    provider = await env.addProvider({ name: '批量网关' });
    project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# many\n' }) });
    // Tasks 1..TASKS, oldest first, a few runs at a time.
    let next = 1;
    const worker = async () => {
      while (next <= TASKS) {
        const i = next++;
        const task = await createTask(`批量任务 ${i}：检查 unit-${i} 的配置`);
        await ended(task.id);
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
    titles = (await env.bridge.invoke('list_tasks')).map((t) => t.title);
  });
  after(async () => {
    lastStep.open();
    await env?.close();
  });

  /** Whether the element lies wholly inside the window. */
  const inView = (locator) =>
    locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight + 1;
    });
  /** The task title a row shows. */
  const titleOf = async (row) => /批量任务 \d+：检查 unit-\d+ 的配置/.exec(await text(row))?.[0];
  const rowOf = (page, title) => page.getByRole('row').filter({ hasText: title });
  const bodyRows = (page) => page.locator('[role="row"][aria-rowindex]:not([aria-rowindex="1"])');

  test('the task table counts every task and shows each in order as the window scrolls', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await visible(page.getByRole('button', { name: new RegExp(`全部\\s*${TASKS}`) }));
    const table = page.getByRole('table');
    assert.equal(await table.getAttribute('aria-rowcount'), String(TASKS + 1));
    await visible(rowOf(page, titles[0]));
    assert.equal(await rowOf(page, titles[0]).getAttribute('aria-rowindex'), '2');
    // Only a screenful (and a little more) is in the page.
    assert.ok((await page.getByRole('row').count()) < TASKS);

    const checkOrder = async () => {
      for (const row of await bodyRows(page).all()) {
        const index = Number(await row.getAttribute('aria-rowindex'));
        assert.equal(await titleOf(row), titles[index - 2]);
      }
    };
    await checkOrder();
    const oldest = rowOf(page, titles[TASKS - 1]);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await visible(oldest);
    await until(async () => assert.equal(await inView(oldest), true));
    assert.equal(await oldest.getAttribute('aria-rowindex'), String(TASKS + 1));
    await checkOrder();
    // A row far down opens its task.
    await oldest.click();
    await visible(page.getByRole('heading', { level: 1, name: titles[TASKS - 1] }));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the search box narrows the rows and clearing it brings every row back', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    const box = page.getByRole('searchbox', { name: '搜索任务' });
    await box.pressSequentially('UNIT-7 ');
    const table = page.getByRole('table');
    await until(async () => assert.equal(await table.getAttribute('aria-rowcount'), '12'));
    const shown = [];
    for (const row of await bodyRows(page).all()) shown.push(await titleOf(row));
    // unit-7 and unit-70 to unit-79, in the list's order.
    assert.equal(shown.length, 11);
    assert.deepEqual(shown, titles.filter((t) => /unit-7\d? /.test(t)));

    await box.fill('unit-999');
    await visible(page.getByText('没有符合条件的任务'));
    await box.fill('');
    await until(async () => assert.equal(await table.getAttribute('aria-rowcount'), String(TASKS + 1)));
    await visible(rowOf(page, titles[0]));
    await page.context().close();
  });

  test('Tab and Shift+Tab walk the rows one at a time past the first screen, and Enter opens one', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('searchbox', { name: '搜索任务' }).focus();
    await page.keyboard.press('Tab');
    const focused = page.locator('[role="row"]:focus');
    assert.equal(await titleOf(focused), titles[0]);
    for (let i = 0; i < 40; i++) await page.keyboard.press('Tab');
    assert.equal(await titleOf(focused), titles[40]);
    await until(async () => assert.equal(await inView(focused), true));
    await page.keyboard.press('Shift+Tab');
    assert.equal(await titleOf(focused), titles[39]);
    await page.keyboard.press('Enter');
    await visible(page.getByRole('heading', { level: 1, name: titles[39] }));
    await page.context().close();
  });

  test('a diff of many files and a long file: every file and line can be reached', async () => {
    env.api.scripts.set('多文件变更', [reply('变更已写好。')]);
    const created = await createTask('多文件变更：生成大量文件', 'isolated');
    await ended(created.id);
    const task = await statusOf(created.id);
    // The run's changes, written straight into its working copy.
    const write = (rel, content) => {
      const path = join(task.workspacePath, rel);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, content);
    };
    const lines = Array.from({ length: 3000 }, (_, i) => `line ${String(i + 1).padStart(4, '0')}`);
    write('big/all_lines.txt', `${lines.join('\n')}\n`);
    for (let i = 1; i < 300; i++) write(`src/mod_${String(i).padStart(3, '0')}.ts`, `export const id = ${i};\n`);

    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('searchbox', { name: '搜索任务' }).fill('多文件变更');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    await page.getByRole('button', { name: '查看 Diff' }).click();
    await visible(page.getByText('300 个文件'));
    await visible(page.getByRole('tab', { name: /文件变更\s*300/ }));
    const files = page.getByRole('listbox', { name: '变更文件' });
    const first = files.getByRole('option', { name: /big\/all_lines\.txt/ });
    assert.equal(await first.getAttribute('aria-selected'), 'true');
    assert.equal(await first.getAttribute('aria-setsize'), '300');
    assert.equal(await first.getAttribute('aria-posinset'), '1');
    assert.ok((await files.getByRole('option').count()) < 300);

    // The long diff, from its first line to its last.
    const diffView = page.locator('.diff-view');
    await visible(diffView.getByText('+line 0001', { exact: true }));
    assert.ok((await diffView.locator('.diff-line').count()) < 3000);
    await diffView.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await visible(diffView.getByText('+line 3000', { exact: true }));

    // The last file, at the end of the list; its diff opens at its first line.
    await files.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = files.getByRole('option', { name: /src\/mod_299\.ts/ });
    await visible(last);
    assert.equal(await last.getAttribute('aria-posinset'), '300');
    await last.click();
    assert.equal(await last.getAttribute('aria-selected'), 'true');
    assert.equal(await files.locator('[aria-selected="true"]').count(), 1);
    await visible(diffView.getByText('+export const id = 299;', { exact: true }));
    await visible(diffView.getByText('--- a/src/mod_299.ts', { exact: true }));
    assert.equal(await diffView.evaluate((el) => el.scrollTop), 0);

    // The keyboard walks the list one file at a time and picks one.
    await page.keyboard.press('Home');
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowDown');
    const focused = files.locator('[role="option"]:focus');
    assert.equal(await focused.getAttribute('aria-posinset'), '21');
    assert.equal(await focused.getAttribute('aria-selected'), 'true');
    await visible(diffView.getByText('+export const id = 20;', { exact: true }));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a long timeline opens at its end, keeps expanded details and follows new events', async () => {
    const texts = Array.from({ length: 150 }, (_, i) => ({ type: 'text', text: `长时间线第 ${i + 1} 段` }));
    env.api.scripts.set('长时间线', [
      reply([toolUse('run_shell', { command: 'seq 1 150' }), toolUse('run_shell', { command: 'seq 1000 1150' }), toolUse('run_shell', { command: 'seq 2000 2150' })]),
      reply(texts, 'pause_turn'),
      async () => {
        await lastStep.wait();
        return reply('长时间线：全部完成。');
      },
    ]);
    const task = await createTask('长时间线：写出很多事件');
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('searchbox', { name: '搜索任务' }).fill('长时间线');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    const working = page.getByText('Agent 正在工作…');
    await visible(working, 20000);
    await visible(page.getByText('长时间线第 150 段'));
    // The end is in view, and only part of the timeline is in the page.
    await until(async () => assert.equal(await inView(working), true));
    const count = Number(await text(page.getByRole('tab', { name: /执行时间线/ }).locator('.tab-count')));
    assert.ok(count > 150);
    assert.ok((await page.locator('.tl-item').count()) < count);

    // Back at the top: the first event, and the second of three shell outputs, expanded.
    await page.evaluate(() => window.scrollTo(0, 0));
    await visible(page.locator('.tl-kind-user').getByText('长时间线：写出很多事件'));
    const output = page.locator('.tl-item').filter({ hasText: '命令结束（退出码 0）' }).filter({ hasText: '1075' });
    await output.getByRole('button', { name: '展开全部' }).click();
    await visible(output.getByRole('button', { name: '收起' }));
    // Scrolled out of the page and back, it is still expanded. (The first
    // and last output stay in the page for Tab and Shift+Tab.)
    await page.evaluate(() => document.activeElement?.blur());
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await until(async () => assert.equal(await output.count(), 0));
    await page.evaluate(() => window.scrollTo(0, 0));
    await visible(output.getByRole('button', { name: '收起' }));

    // Back at the end, the reader follows the new events again.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    lastStep.open();
    const final = page.getByText('长时间线：全部完成。');
    await visible(final, 20000);
    await until(async () => assert.equal(await inView(final), true));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
