// The frame: loading the lists, events, the error state, browser mode, navigation and toasts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { gate, gone, interceptCommands, nav, newPage, reply, screenshot, setup, text, toasts, until, visible } from './harness.js';

describe('page frame', () => {
  let env;
  let provider;
  let project;

  before(async () => {
    env = await setup();
    provider = await env.addProvider();
    project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'package.json': '{"name":"demo"}\n' }) });
  });
  after(async () => env?.close());

  test('loads the five lists and shows them on the overview', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    assert.equal(await page.title(), 'Korvale Zontrel');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    await visible(page.getByRole('heading', { name: '欢迎回来，开始工作吧。' }));
    // A configured service, a project and the built-in roles: set-up is complete.
    await gone(page.getByRole('heading', { name: '开始之前' }));
    assert.equal(await page.getByRole('main').getByRole('button', { name: '新建任务' }).isEnabled(), true);
    await visible(page.getByText(`可用服务 1 个`));
    // The sidebar lists the project and opens the new-task dialog with it preset.
    const sideProject = page.getByTitle(`在 ${project.name} 中新建任务`);
    await visible(sideProject);
    await visible(page.getByText('本地优先 · 数据保存在本机'));
    await screenshot(page, 'overview');
    await sideProject.click();
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    assert.equal(await dialog.getByLabel('本地项目').inputValue(), project.id);
    await page.keyboard.press('Escape');
    await gone(dialog);
    assert.deepEqual(page.errors, []);
    await page.context().close();
    assert.ok(provider.id);
  });

  test('navigation switches pages and top-bar titles, and always starts at the overview', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await visible(page.getByRole('heading', { name: '欢迎回来，开始工作吧。' }));
    const cases = [
      ['任务', '任务', '任务'],
      ['角色', '角色', '角色'],
      ['API 服务', 'API 服务', 'API 服务'],
      ['项目', '项目', '项目'],
      ['审批', '审批', '审批'],
      ['工作台', '工作台', '欢迎回来，开始工作吧。'],
    ];
    for (const [item, title, heading] of cases) {
      await nav(page, item);
      await visible(page.getByRole('heading', { level: 1, name: heading }));
      assert.equal(await text(page.getByRole('banner').locator('.topbar-title')), title);
      const current = page.getByRole('navigation', { name: '主导航' }).locator('[aria-current="page"]');
      assert.equal(await text(current), item);
    }
    await nav(page, '项目');
    await page.reload();
    await visible(page.getByRole('heading', { name: '欢迎回来，开始工作吧。' }));
    await page.context().close();
  });

  test('task events update the task list without a reload', async () => {
    env.api.scripts.set('事件测试任务', [reply('已完成检查。')]);
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await visible(page.getByText('还没有任务'));
    const task = await env.bridge.invoke('create_task', {
      input: { description: '事件测试任务：检查目录', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
    });
    const row = page.getByRole('row').filter({ hasText: task.title });
    await visible(row);
    // The run ends against the fake service; the event brings the new status.
    await visible(row.getByText('待验收'), 20000);
    await visible(page.getByRole('button', { name: /待验收\s*1/ }));
    await page.context().close();
  });

  test('a failed load shows the error state and retry recovers', async () => {
    const page = await newPage(env.browser);
    let failing = true;
    await page.route('**/__korvale/invoke', async (route) => {
      const body = route.request().postDataJSON();
      if (failing && body.cmd === 'list_tasks') {
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: '数据库暂时不可用' }) });
      } else {
        await route.continue();
      }
    });
    await page.goto(env.bridge.pageUrl);
    await visible(page.getByText('无法连接本地运行时'));
    await visible(page.getByText('数据库暂时不可用'));
    assert.equal(await page.getByRole('banner').getByRole('button', { name: '新建任务' }).isDisabled(), true);
    await screenshot(page, 'load-error');
    failing = false;
    await page.getByRole('button', { name: '重试' }).click();
    await visible(page.getByRole('heading', { name: '欢迎回来，开始工作吧。' }));
    assert.equal(await page.getByRole('banner').getByRole('button', { name: '新建任务' }).isEnabled(), true);
    // All five lists were loaded again: the task created earlier is shown.
    await visible(page.getByRole('row').filter({ hasText: '事件测试任务' }));
    await page.context().close();
  });

  test('outside the desktop shell the page shows the browser-mode texts', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.browserUrl);
    await visible(page.getByText('无法连接本地运行时'));
    await visible(
      page.getByText('当前运行在浏览器中。Korvale 需要桌面端运行时来访问本地项目与凭据，请使用bash scripts/run.sh启动。'),
    );
    assert.equal(await page.getByRole('banner').getByRole('button', { name: '新建任务' }).isDisabled(), true);
    assert.equal(await page.evaluate(() => typeof window.__KORVALE__), 'undefined');
    // Retrying outside the shell keeps the same state.
    await page.getByRole('button', { name: '重试' }).click();
    await visible(page.getByText('无法连接本地运行时'));
    await screenshot(page, 'browser-mode');
    await page.context().close();
  });

  test('toasts stack and each leaves after its own time', async () => {
    const page = await newPage(env.browser);
    await page.clock.install();
    await page.goto(env.bridge.pageUrl);
    await nav(page, 'API 服务');
    await page.getByRole('button', { name: '添加服务' }).click();
    const editor = page.getByRole('dialog', { name: '添加 API 服务' });
    await editor.getByLabel('服务名称').fill('临时服务');
    await editor.getByLabel('Base URL').fill('not a url');
    await page.clock.pauseAt(Date.now() + 60_000);
    await editor.getByRole('button', { name: '保存' }).click();
    const stack = toasts(page);
    const errorToast = stack.locator('.toast-error');
    await visible(errorToast);
    const errorText = await text(errorToast);
    assert.match(errorText, /必须是有效的 http\(s\) 地址/);
    // A second action right after: a successful save gives an "ok" toast.
    await editor.getByLabel('Base URL').fill(env.api.origin);
    await editor.getByRole('button', { name: '保存' }).click();
    const okToast = stack.locator('.toast-ok');
    await visible(okToast);
    assert.equal(await text(okToast), '服务已添加');
    await gone(editor);
    // Oldest on top.
    assert.deepEqual(
      (await stack.locator('.toast').allTextContents()).map((t) => t.trim()),
      [errorText, '服务已添加'],
    );
    await screenshot(page, 'toasts');
    await page.clock.runFor(2900);
    assert.equal(await stack.locator('.toast').count(), 2);
    await page.clock.runFor(200);
    await until(async () => assert.equal(await stack.locator('.toast-ok').count(), 0));
    assert.equal(await stack.locator('.toast-error').count(), 1);
    await page.clock.runFor(2800);
    assert.equal(await stack.locator('.toast-error').count(), 1);
    await page.clock.runFor(200);
    await until(async () => assert.equal(await stack.locator('.toast').count(), 0));
    await page.context().close();
  });
});

describe('page frame: reloading the lists', () => {
  let env;

  before(async () => {
    env = await setup();
  });
  after(async () => env?.close());

  test('a failed list is reported only once all five have answered, by its message even when that is not text', async () => {
    const page = await newPage(env.browser);
    const rolesHeld = gate();
    let tasksAnswered = false;
    await interceptCommands(page, async (cmd) => {
      if (cmd === 'list_roles') await rolesHeld.wait();
      if (cmd === 'list_tasks') {
        tasksAnswered = true;
        return { ok: false, error: { message: { code: 'E_BUSY', detail: '数据库正忙' } } };
      }
      return undefined;
    });
    const tasksReply = page.waitForResponse((r) => r.url().includes('/__korvale/invoke') && r.request().postDataJSON().cmd === 'list_tasks');
    await page.goto(env.bridge.pageUrl);
    await tasksReply;
    assert.equal(tasksAnswered, true);
    // Give the page a few frames to act on the failure it already has.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
    await visible(page.getByRole('main').getByText('加载中…'));
    assert.equal(await page.getByText('无法连接本地运行时').count(), 0);

    rolesHeld.open();
    await visible(page.getByText('无法连接本地运行时'));
    await visible(page.getByText('{"code":"E_BUSY","detail":"数据库正忙"}', { exact: true }));
    assert.equal(await page.getByText('[object Object]').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
