// An apply killed partway (the program ended by a kill point after its first
// file) and the program started again: the task page says so instead of
// "not yet applied", and offers both ways out, applying again or discarding.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  gone,
  launchBrowser,
  nav,
  newPage,
  reply,
  screenshot,
  startBridge,
  startFakeApi,
  tempDir,
  text,
  toasts,
  toolUse,
  until,
  visible,
  writeFiles,
} from './harness.js';

describe('an apply interrupted by a kill', () => {
  const dataDir = tempDir('data');
  const dirs = [dataDir];
  let api;
  let bridge;
  let browser;
  let page;
  // Per project: its folder and the task whose apply was killed.
  const cases = {};

  const projectDir = () => {
    const dir = tempDir('project');
    dirs.push(dir);
    writeFiles(dir, { 'README.md': '# demo\n', 'src/app.js': 'export const answer = 41;\n' });
    return dir;
  };

  // A bridge that the kill point ends at the apply's first rename: the apply
  // has written README.md (the first of the task's files) and nothing else.
  async function killedApply(taskId) {
    const doomed = await startBridge(dataDir, { KORVALE_TEST_KILL_AT: 'after-rename:1' });
    await assert.rejects(doomed.invoke('apply_task', { id: taskId, force: false }));
    assert.deepEqual(await doomed.exited, { code: null, signal: 'SIGKILL' });
  }

  before(async () => {
    api = await startFakeApi();
    api.scripts.set('改标题并加注释', [
      reply([toolUse('edit_file', { path: 'README.md', old_text: '# demo', new_text: '# Korvale' })]),
      reply([toolUse('write_file', { path: 'src/notes.txt', content: '注释\n' })]),
      reply('已完成。'),
    ]);
    const first = await startBridge(dataDir);
    const provider = await first.invoke('save_provider', {
      input: { name: '本地测试服务', baseUrl: api.origin, authType: 'bearer', defaultModel: 'fake-model', maxTokens: 8192, modelCatalogUrl: '', defaultEffort: '', token: 'sk-test-secret-1234567890' },
    });
    for (const name of ['again', 'discard']) {
      const dir = projectDir();
      const project = await first.invoke('add_project', { path: dir });
      const task = await first.invoke('create_task', {
        input: { description: `改标题并加注释（${name}）`, projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
      });
      await until(async () => assert.equal((await first.invoke('get_task_detail', { id: task.id })).task.status, 'completed'), { timeout: 20000 });
      cases[name] = { dir, task };
    }
    await first.stop();
    for (const { task } of Object.values(cases)) await killedApply(task.id);

    bridge = await startBridge(dataDir);
    browser = await launchBrowser();
    page = await newPage(browser);
    await page.goto(bridge.pageUrl);
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await bridge?.stop().catch(() => {});
    await api?.stop().catch(() => {});
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  async function openTask(task) {
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    await visible(page.getByRole('heading', { level: 1, name: task.title }));
  }

  const banner = () => page.locator('.banner-interrupted');

  test('the core says the apply stopped, and nothing else changed', async () => {
    for (const { dir, task } of Object.values(cases)) {
      const detail = await bridge.invoke('get_task_detail', { id: task.id });
      assert.equal(detail.applyInterrupted, true);
      assert.equal(detail.task.status, 'completed');
      assert.equal(detail.events.at(-1).message, '任务完成，等待验收');
      assert.equal(readFileSync(join(dir, 'README.md'), 'utf8'), '# Korvale\n');
      assert.equal(existsSync(join(dir, 'src/notes.txt')), false);
    }
  });

  test('the page shows the interrupted apply with both ways out; applying again finishes it', async () => {
    const { dir, task } = cases.again;
    await openTask(task);
    await visible(banner().getByText('上次「应用到项目」中途被中断'));
    await visible(banner().getByText('项目目录中已有本任务的部分修改。重新应用可写入其余修改；放弃修改会撤回已写入项目的文件。'));
    await visible(banner().getByRole('button', { name: '放弃修改' }));
    assert.equal(await page.getByText('修改仍保存在隔离工作区中，尚未应用到原项目。').count(), 0);
    assert.equal(await page.getByText('Agent 已完成任务，等待你验收').count(), 0);
    await screenshot(page, 'task-apply-interrupted');

    await banner().getByRole('button', { name: '重新应用' }).click();
    await visible(toasts(page).getByText('已应用 2 个文件的修改', { exact: true }));
    await gone(banner());
    await visible(page.locator('.task-head').getByText('已应用'));
    assert.equal(readFileSync(join(dir, 'README.md'), 'utf8'), '# Korvale\n');
    assert.equal(readFileSync(join(dir, 'src/notes.txt'), 'utf8'), '注释\n');
  });

  test('discarding from the banner says it takes back what the apply wrote, and does', async () => {
    const { dir, task } = cases.discard;
    await openTask(task);
    await visible(banner());
    await bridge.answerDialogs(true);
    await banner().getByRole('button', { name: '放弃修改' }).click();
    await visible(toasts(page).getByText('已放弃修改', { exact: true }));
    const asked = (await bridge.dialogs()).at(-1);
    assert.equal(asked.title, '放弃修改');
    assert.equal(asked.message, '将删除隔离工作区，并撤回中断的应用已写入项目的文件。\n\n确定放弃修改吗？');
    await gone(banner());
    await visible(page.locator('.task-head').getByText('已放弃'));
    assert.equal(readFileSync(join(dir, 'README.md'), 'utf8'), '# demo\n');
    assert.equal(existsSync(join(dir, 'src/notes.txt')), false);
    const detail = await bridge.invoke('get_task_detail', { id: task.id });
    assert.equal('applyInterrupted' in detail, false);
    assert.equal(detail.events.at(-1).message, '已放弃修改，隔离工作区已删除，并撤回了中断的应用写入项目的 1 个文件');
    assert.equal(await text(page.locator('.task-head h1')), task.title);
    assert.deepEqual(page.errors, []);
  });
});

