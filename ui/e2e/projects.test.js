// The projects page: adding through the folder picker, removing, starting a task.
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { basename } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cardNamed, gone, nav, newPage, screenshot, setup, text, toasts, until, visible } from './harness.js';

describe('projects page', () => {
  let env;
  let page;
  let provider;
  let dirA;
  let dirB;

  before(async () => {
    env = await setup();
    provider = await env.addProvider();
    dirA = env.projectDir({ 'package.json': '{"name":"shop"}\n', 'src/index.js': 'console.log(1);\n' });
    dirB = env.projectDir({ 'README.md': '# other\n' });
    page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '项目');
  });
  after(async () => env?.close());

  const card = (name) => cardNamed(page, name);
  const lastDialog = async () => (await env.bridge.dialogs()).at(-1);

  test('shows the empty state', async () => {
    await visible(page.getByRole('heading', { level: 1, name: '项目' }));
    await visible(page.getByText('还没有本地项目'));
    await visible(page.getByText('添加项目后，就可以让 Agent 分析、修改和测试代码。'));
  });

  test('a cancelled folder picker adds nothing', async () => {
    await env.bridge.answerDialogs(null);
    await page.getByRole('button', { name: '添加项目' }).click();
    await until(async () => {
      const asked = await lastDialog();
      assert.equal(asked.kind, 'openFolder');
      assert.equal(asked.title, '选择本地项目目录');
    });
    await page.waitForTimeout(300);
    await visible(page.getByText('还没有本地项目'));
    assert.equal(await toasts(page).locator('.toast').count(), 0);
  });

  test('adds a project through the folder picker', async () => {
    await env.bridge.answerDialogs(dirA);
    await page.getByRole('button', { name: '添加项目' }).click();
    await visible(toasts(page).getByText('项目已添加'));
    const c = card(basename(dirA));
    await visible(c);
    await visible(c.getByText('可用', { exact: true }));
    await visible(c.getByText('暂无任务'));
    assert.equal(await c.getByTitle(dirA).count(), 1);
    const [stored] = await env.bridge.invoke('list_projects');
    if (stored.stack) await visible(c.getByText(stored.stack, { exact: true }));
    else await visible(c.getByText('未识别技术栈'));
    // The sidebar lists it too.
    await visible(page.getByTitle(`在 ${basename(dirA)} 中新建任务`));
  });

  test('adding the same folder twice is refused and shows one card', async () => {
    await env.bridge.answerDialogs(dirA);
    await page.getByRole('button', { name: '添加项目' }).click();
    await visible(toasts(page).locator('.toast-error').filter({ hasText: '该项目已添加' }));
    assert.equal(await card(basename(dirA)).count(), 1);
  });

  test('the card opens the new-task dialog with its project preset', async () => {
    await env.bridge.answerDialogs(dirB);
    await page.getByRole('button', { name: '添加项目' }).click();
    await visible(card(basename(dirB)));
    // Newest first.
    const titles = await page.getByRole('article').locator('.card-title').allTextContents();
    assert.deepEqual(titles, [basename(dirB), basename(dirA)]);
    const projectA = (await env.bridge.invoke('list_projects')).find((p) => p.path.endsWith(basename(dirA)));
    await card(basename(dirA)).getByRole('button', { name: '新建任务' }).click();
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    assert.equal(await dialog.getByLabel('本地项目').inputValue(), projectA.id);
    await dialog.getByRole('button', { name: '取消' }).click();
    await gone(dialog);
    await screenshot(page, 'projects');
  });

  test('a project whose folder is gone shows as not available', async () => {
    rmSync(dirB, { recursive: true, force: true });
    await page.reload();
    await nav(page, '项目');
    const c = card(basename(dirB));
    await visible(c.getByText('不可访问'));
    assert.equal(await c.getByRole('button', { name: '新建任务' }).isDisabled(), true);
    await visible(c.getByRole('button', { name: '移除项目' }));
    assert.equal(await page.getByTitle(`在 ${basename(dirB)} 中新建任务`).isDisabled(), true);
    await screenshot(page, 'projects-unavailable');
  });

  test('removing a project without tasks asks with the short text', async () => {
    const name = basename(dirB);
    await env.bridge.answerDialogs(true);
    await card(name).getByRole('button', { name: '移除项目' }).click();
    await visible(toasts(page).getByText('项目已移除'));
    await gone(card(name));
    const asked = await lastDialog();
    assert.equal(asked.kind, 'confirm');
    assert.equal(asked.title, '移除项目');
    assert.equal(asked.message, `移除项目「${name}」？项目目录本身不会被删除。`);
  });

  test('removing a project with three tasks names them; Cancel keeps it', async () => {
    const name = basename(dirA);
    const project = (await env.bridge.invoke('list_projects')).find((p) => p.name === name);
    for (const n of [1, 2, 3]) {
      await env.bridge.invoke('create_task', {
        input: { description: `项目任务 ${n}`, projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
      });
    }
    // Let the three runs end against the fake service.
    await until(async () => {
      const tasks = await env.bridge.invoke('list_tasks');
      assert.equal(tasks.length, 3);
      for (const t of tasks) assert.equal(t.status, 'completed');
    }, { timeout: 30000 });
    const c = card(name);
    await until(async () => assert.match(await text(c), /最近任务：/));

    await env.bridge.answerDialogs(false);
    await c.getByRole('button', { name: '移除项目' }).click();
    await until(async () => {
      const asked = await lastDialog();
      assert.equal(asked.message, `移除项目「${name}」及其 3 个任务记录和工作区？项目目录本身不会被删除。`);
    });
    await page.waitForTimeout(300);
    await visible(c);

    await env.bridge.answerDialogs(true);
    await c.getByRole('button', { name: '移除项目' }).click();
    await visible(toasts(page).getByText('项目已移除'));
    await gone(c);
    await visible(page.getByText('还没有本地项目'));
    // The lists were reloaded: the tasks are gone from the task list too.
    await nav(page, '任务');
    await visible(page.getByText('还没有任务'));
    // The folder itself stays.
    assert.equal(existsSync(dirA), true);
    assert.deepEqual(page.errors, []);
  });
});

describe('projects page: a failing folder picker', () => {
  let env;

  before(async () => {
    env = await setup();
  });
  after(async () => env?.close());

  test('shows the picker\'s error as an error toast and adds nothing', async () => {
    const page = await newPage(env.browser);
    // The shell's dialog endpoint fails; the page's bridge rejects with its own text.
    await page.route('**/__korvale/dialog', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'no display' }));
    await page.goto(env.bridge.pageUrl);
    await nav(page, '项目');
    const add = page.getByRole('button', { name: '添加项目' });
    await add.click();
    await visible(toasts(page).locator('.toast-error').getByText('bridge answered HTTP 500', { exact: true }));
    await visible(page.getByText('还没有本地项目'));
    assert.deepEqual(await env.bridge.invoke('list_projects'), []);
    // The button is free again for another try.
    await until(async () => assert.equal(await add.isEnabled(), true));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
