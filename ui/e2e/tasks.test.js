// Tasks end to end: the new-task dialog, a run against the fake service, approvals
// from the task page and from the approvals page, review, conflict, apply, discard.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { gone, interceptCommands, later, nav, newPage, recordCommands, reply, screenshot, setup, text, toasts, toolUse, until, visible } from './harness.js';

describe('tasks', () => {
  let env;
  let page;
  let provider;
  let projectDir;
  let project;
  let firstTaskId;

  before(async () => {
    env = await setup();
    provider = await env.addProvider({ name: '测试网关' });
    await env.fetchModels(provider);
    projectDir = env.projectDir({ 'README.md': '# demo\n', 'src/app.js': 'export const answer = 41;\n' });
    project = await env.bridge.invoke('add_project', { path: projectDir });

    env.api.scripts.set('修复标题', [
      reply([{ type: 'text', text: '我先修改标题。' }, toolUse('edit_file', { path: 'README.md', old_text: '# demo', new_text: '# Korvale' })]),
      reply([toolUse('write_file', { path: 'notes/hello.txt', content: '你好\n' })]),
      reply([toolUse('run_shell', { command: 'rm -rf tmp-cache' })]),
      reply('已完成：标题已修改。'),
    ]);
    env.api.scripts.set('清理缓存', [
      reply([toolUse('run_shell', { command: 'rm -rf build-cache' })]),
      reply([toolUse('write_file', { path: 'CHANGELOG.md', content: '- 清理缓存\n' })]),
      reply('缓存已清理。'),
    ]);
    env.api.scripts.set('慢任务', [later(2500, reply('慢任务完成。'))]);

    page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
  });
  after(async () => env?.close());

  const statusOf = async (id) => (await env.bridge.invoke('get_task_detail', { id })).task.status;
  const header = () => page.locator('.task-head');

  test('the new-task dialog names what is missing and creates the task', async () => {
    await page.getByRole('banner').getByRole('button', { name: '新建任务' }).click();
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    const description = dialog.getByLabel('任务描述');
    assert.equal(await description.evaluate((el) => el === document.activeElement), true);
    const start = dialog.getByRole('button', { name: '开始任务' });
    await visible(dialog.getByText('还需要：填写任务描述'));
    assert.equal(await start.isDisabled(), true);

    // Blank text counts as missing.
    await description.fill('   ');
    await visible(dialog.getByText('还需要：填写任务描述'));
    await description.fill('修复标题：把 README 的标题改成 Korvale');
    // The first project is preset, the oldest role is chosen; it has no default service.
    assert.equal(await dialog.getByLabel('本地项目').inputValue(), project.id);
    const roles = dialog.getByRole('radiogroup', { name: '角色' }).getByRole('radio');
    assert.equal(await roles.first().getAttribute('aria-checked'), 'true');
    await visible(dialog.getByText('还需要：选择 API 服务（该角色未绑定默认服务）'));
    assert.equal(await start.isDisabled(), true);
    const service = dialog.getByLabel('API 服务');
    assert.deepEqual(
      (await service.locator('option').allTextContents()).map((t) => t.trim()),
      ['选择服务…', '测试网关'],
    );
    await visible(dialog.getByText('文件修改：允许 · Shell：低风险命令自动执行 · 网络：均需审批'));

    // Without a project the project is named first.
    await dialog.getByLabel('本地项目').selectOption('');
    await visible(dialog.getByText('还需要：选择本地项目'));
    await dialog.getByLabel('本地项目').selectOption(project.id);

    await service.selectOption(provider.id);
    await gone(dialog.getByText(/^还需要：/));
    assert.equal(await start.isEnabled(), true);
    // The model field offers the fetched models and shows the service's default as placeholder.
    const model = dialog.getByLabel('模型');
    assert.equal(await model.getAttribute('placeholder'), 'fake-model');
    await visible(dialog.getByText('可从列表选择，或手动输入'));
    await visible(dialog.getByText('使用 API 服务的默认设置，任务中可随时切换'));
    await dialog.getByRole('radiogroup', { name: '推理强度' }).getByRole('radio', { name: '中', exact: true }).click();
    await visible(dialog.getByText('任务中可随时切换', { exact: true }));
    assert.equal(await dialog.getByRole('radio', { name: /创建隔离工作区/ }).getAttribute('aria-checked'), 'true');
    await screenshot(page, 'new-task-dialog');

    // The effective prompt view, and back with every value kept.
    await dialog.getByRole('button', { name: '查看有效提示词' }).click();
    const prompt = page.getByRole('dialog', { name: '有效运行配置' });
    await visible(prompt);
    await visible(prompt.getByText('平台规则'));
    await visible(prompt.getByText('作为首条用户消息发送'));
    await prompt.getByRole('tab', { name: '原始文本' }).click();
    await visible(prompt.getByRole('tabpanel'));
    await prompt.getByRole('button', { name: '返回' }).click();
    await visible(dialog);
    assert.equal(await description.inputValue(), '修复标题：把 README 的标题改成 Korvale');
    assert.equal(await service.inputValue(), provider.id);

    await start.click();
    await gone(dialog);
    await visible(page.getByRole('button', { name: '任务', exact: true }).and(page.locator('.back-link')));
    const [task] = await env.bridge.invoke('list_tasks');
    firstTaskId = task.id;
    assert.equal(task.effort, 'medium');
    assert.equal(task.model, 'fake-model');
    assert.equal(task.workspaceMode, 'isolated');
    await visible(page.getByRole('heading', { level: 1, name: task.title }));
  });

  test('the run asks for approval; allowing it from the task page lets it finish', async () => {
    const banner = page.getByRole('alert');
    await visible(banner, 20000);
    await visible(banner.getByText('rm -rf tmp-cache'));
    // The command is a named focus stop, before the answers.
    const command = banner.getByRole('region', { name: '待审批的操作' });
    await visible(command.getByText('rm -rf tmp-cache'));
    await banner.getByRole('button', { name: '拒绝' }).focus();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await command.evaluate((e) => e === document.activeElement), true);
    await visible(banner.getByText('高风险'));
    await visible(header().getByText('待审批'));
    await visible(page.getByText('等待审批…'));
    const composer = page.getByLabel('追加指令');
    assert.equal(await composer.isDisabled(), true);
    assert.equal(await composer.getAttribute('placeholder'), '任务运行中，暂停后可追加指令');
    // The timeline shows the run so far.
    await visible(page.getByText('我先修改标题。'));
    await visible(page.getByRole('button', { name: '暂停' }));
    // The sidebar badge counts the pending approval.
    await visible(page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /审批\s*1/ }));
    await screenshot(page, 'task-approval');

    await banner.getByRole('button', { name: '允许' }).click();
    await gone(banner);
    await visible(page.getByText('Agent 已完成任务，等待你验收'), 20000);
    await visible(page.getByText('修改仍保存在隔离工作区中，尚未应用到原项目。'));
    await visible(page.getByText('已完成：标题已修改。'));
    await visible(header().getByText('待验收'));
    // A completed task shows the composer but no "继续".
    assert.equal(await page.getByRole('button', { name: '继续' }).count(), 0);
    assert.equal(await composer.isEnabled(), true);
    assert.equal(await statusOf(firstTaskId), 'completed');
    await screenshot(page, 'task-completed');
  });

  test('run settings change the model and effort', async () => {
    const model = page.getByRole('combobox', { name: '模型' });
    assert.equal(await model.inputValue(), 'fake-model');
    // Escape restores without a call.
    await model.fill('something-else');
    await model.press('Escape');
    assert.equal(await model.inputValue(), 'fake-model');
    await model.fill('custom-model');
    await model.press('Enter');
    await visible(toasts(page).getByText('模型已切换为 custom-model', { exact: true }));
    await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: firstTaskId })).task.model, 'custom-model'));
    await page.locator('.run-settings').getByRole('radio', { name: '高', exact: true }).click();
    await visible(toasts(page).getByText('推理强度已切换为「高」', { exact: true }));
    await until(async () =>
      assert.equal(await page.locator('.run-settings').getByRole('radio', { name: '高', exact: true }).getAttribute('aria-checked'), 'true'),
    );
  });

  test('reviews the diff, resolves a conflict through the confirmation and applies', async () => {
    await page.getByRole('button', { name: '查看 Diff' }).click();
    const files = page.getByRole('listbox', { name: '变更文件' });
    await visible(files);
    // Each letter carries its word for assistive technology.
    assert.deepEqual(
      (await files.getByRole('option').allTextContents()).map((t) => t.replace(/\s+/g, '')),
      ['M修改README.md+1-1', 'A新增notes/hello.txt+1-0'],
    );
    await visible(page.getByRole('tab', { name: /文件变更\s*2/ }));
    await visible(page.getByText('2 个文件'));
    const diffView = page.locator('.diff-view');
    await visible(diffView.getByText('-# demo', { exact: true }));
    await visible(diffView.getByText('+# Korvale', { exact: true }));
    await files.getByRole('option', { name: /notes\/hello\.txt/ }).click();
    await visible(diffView.getByText('+你好', { exact: true }));
    await screenshot(page, 'task-diff');

    // The user edits the same file in the project meanwhile.
    writeFileSync(join(projectDir, 'README.md'), '# demo (mine)\n');
    await page.getByRole('button', { name: '刷新' }).click();
    await visible(page.getByText('1 个文件在任务期间也被你在原项目中修改过：README.md'));

    // Cancel: nothing is applied.
    await env.bridge.answerDialogs(false);
    await page.getByRole('button', { name: '应用到项目' }).click();
    await until(async () => {
      const asked = (await env.bridge.dialogs()).at(-1);
      assert.equal(asked.title, '检测到冲突');
      assert.equal(asked.message, '以下文件在任务运行期间也被你修改过，应用会覆盖你的改动：\n\nREADME.md\n\n仍要应用吗？');
    });
    await page.waitForTimeout(300);
    assert.equal(await statusOf(firstTaskId), 'completed');
    assert.equal(readFileSync(join(projectDir, 'README.md'), 'utf8'), '# demo (mine)\n');
    assert.equal(existsSync(join(projectDir, 'notes/hello.txt')), false);

    // OK: applied with force.
    await env.bridge.answerDialogs(true);
    await page.getByRole('button', { name: '应用到项目' }).click();
    await visible(toasts(page).getByText('已应用修改', { exact: true }));
    await visible(page.getByText('修改已应用，任务已结束'));
    await visible(page.getByText('工作区文件已清理，变更记录保留在时间线中。'));
    await visible(header().getByText('已应用'));
    assert.equal(readFileSync(join(projectDir, 'README.md'), 'utf8'), '# Korvale\n');
    assert.equal(readFileSync(join(projectDir, 'notes/hello.txt'), 'utf8'), '你好\n');
    // A finished task has no run settings, composer or delete guard issues.
    assert.equal(await page.getByLabel('追加指令').count(), 0);
  });

  test('an approval answered from the approvals page, then the direct task is discarded', async () => {
    const task = await env.bridge.invoke('create_task', {
      input: { description: '清理缓存：删除构建缓存', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'direct' },
    });
    await nav(page, '审批');
    const cards = page.locator('.approval-card');
    await visible(cards, 20000);
    await visible(cards.getByText('rm -rf build-cache'));
    await visible(cards.getByRole('button', { name: task.title }));
    await visible(page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /审批\s*1/ }));
    await screenshot(page, 'approvals');
    await cards.getByRole('button', { name: '允许一次' }).click();
    await visible(toasts(page).getByText('已允许', { exact: true }));
    await gone(cards);
    await visible(page.getByText('没有待处理的审批'));
    // Both resolved approvals are listed under "最近处理".
    const history = page.locator('.history-row');
    await until(async () => assert.equal(await history.count(), 2));
    await visible(history.filter({ hasText: 'rm -rf build-cache' }).getByText('已允许'));
    await until(async () => assert.equal(await statusOf(task.id), 'completed'), { timeout: 20000 });
    assert.equal(readFileSync(join(projectDir, 'CHANGELOG.md'), 'utf8'), '- 清理缓存\n');

    // Open the task from the task list and discard its changes.
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    await visible(page.getByText('修改已写入项目目录，可以保留或还原。'));
    await page.getByRole('button', { name: '查看 Diff' }).click();
    await visible(page.getByRole('button', { name: '保留修改并结束' }));
    await env.bridge.answerDialogs(true);
    await page.getByRole('button', { name: '放弃修改' }).click();
    await visible(toasts(page).getByText('已放弃修改', { exact: true }));
    await visible(page.getByText('修改已放弃，任务已结束'));
    const asked = (await env.bridge.dialogs()).at(-1);
    assert.equal(asked.title, '放弃修改');
    assert.equal(asked.message, '将把项目目录中被 Agent 修改的文件还原到任务开始前的状态。\n\n确定放弃修改吗？');
    assert.equal(existsSync(join(projectDir, 'CHANGELOG.md')), false);
    assert.equal(await statusOf(task.id), 'discarded');
  });

  test('pause, continue, a further instruction and deletion', async () => {
    const task = await env.bridge.invoke('create_task', {
      input: { description: '慢任务：检查依赖', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
    });
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    await visible(page.getByRole('heading', { level: 1, name: task.title }));
    await page.getByRole('button', { name: '暂停' }).click({ timeout: 5000 });
    await visible(toasts(page).getByText('正在暂停…'));
    await visible(header().getByText('已暂停'), 15000);
    // A paused task offers "继续" and the composer.
    const resume = page.getByRole('button', { name: '继续' });
    await visible(resume);
    await resume.click();
    await visible(header().getByText('待验收'), 20000);

    // A further instruction restarts the run; it shows in the timeline.
    const composer = page.getByLabel('追加指令');
    const send = page.getByRole('button', { name: '发送' });
    assert.equal(await send.isDisabled(), true);
    await composer.fill('请再确认一次');
    await composer.press('Control+Enter');
    await visible(page.locator('.tl-kind-user').getByText('请再确认一次'));
    await until(async () => assert.equal(await composer.inputValue(), ''));
    await until(async () => assert.equal(await statusOf(task.id), 'completed'), { timeout: 20000 });
    await visible(header().getByText('待验收'));

    // Deleting asks first.
    await env.bridge.answerDialogs(true);
    await page.getByRole('button', { name: '删除任务' }).click();
    await visible(toasts(page).getByText('任务已删除'));
    await visible(page.getByRole('heading', { level: 1, name: '任务' }));
    const asked = (await env.bridge.dialogs()).at(-1);
    assert.equal(asked.title, '删除任务');
    assert.equal(asked.message, '删除任务记录和工作区文件？此操作无法撤销。');
    await gone(page.getByRole('row').filter({ hasText: task.title }));
    assert.deepEqual(page.errors, []);
  });
});

describe('task page: model field and a failing diff', () => {
  let env;
  let provider;
  let project;

  before(async () => {
    env = await setup();
    provider = await env.addProvider({ name: '模型网关' });
    await env.fetchModels(provider);
    project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# demo\n' }) });
    env.api.scripts.set('写一个说明', [reply([toolUse('write_file', { path: 'notes.txt', content: '说明\n' })]), reply('说明已写好。')]);
  });
  after(async () => env?.close());

  const statusOf = async (id) => (await env.bridge.invoke('get_task_detail', { id })).task.status;

  // A finished run leaves the task open ("completed"), so its run settings show.
  async function completedTask(description, model) {
    const task = await env.bridge.invoke('create_task', {
      input: { description, projectId: project.id, roleId: 'role_debugger', providerId: provider.id, model, workspaceMode: 'isolated' },
    });
    await until(async () => assert.equal(await statusOf(task.id), 'completed'), { timeout: 20000 });
    return task;
  }

  async function openTask(page, task) {
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: task.title }).click();
    await visible(page.getByRole('heading', { level: 1, name: task.title }));
  }

  test('a typed model name is sent once, on Enter or on leaving the field, whatever the typing speed', async () => {
    const task = await completedTask('检查模型切换', 'start-model');
    const page = await newPage(env.browser);
    const sent = recordCommands(page);
    await openTask(page, task);
    const model = page.getByRole('combobox', { name: '模型' });
    const settingsSent = () => sent.filter((c) => c.cmd === 'update_task_settings').map((c) => c.args);
    const resetTo = async (name) => {
      await env.bridge.invoke('update_task_settings', { id: task.id, model: name });
      await until(async () => assert.equal(await model.inputValue(), name));
    };
    assert.equal(await model.inputValue(), 'start-model');

    // "fake-model" is a listed id and a prefix of "fake-model-pro": typing through it sends nothing.
    for (const delay of [0, 40, 150]) {
      await resetTo('start-model');
      const before = settingsSent().length;
      await model.fill('');
      await model.pressSequentially('fake-model-pro', { delay });
      await model.press('Enter');
      await visible(toasts(page).getByText('模型已切换为 fake-model-pro', { exact: true }));
      await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: task.id })).task.model, 'fake-model-pro'));
      assert.deepEqual(settingsSent().slice(before), [{ id: task.id, model: 'fake-model-pro' }], `typing with ${delay} ms between keys`);
    }
    assert.equal(await toasts(page).getByText('模型已切换为 fake-model', { exact: true }).count(), 0);

    // Leaving the field commits what was typed.
    await resetTo('start-model');
    let before = settingsSent().length;
    await model.fill('');
    await model.pressSequentially('fake-model-pro');
    await page.getByRole('heading', { level: 1, name: task.title }).click();
    await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: task.id })).task.model, 'fake-model-pro'));
    assert.deepEqual(settingsSent().slice(before), [{ id: task.id, model: 'fake-model-pro' }]);

    // A pick from the suggestion list commits at once, still inside the field.
    // Chromium and WebKit fill in a picked suggestion with a plain "input" event;
    // Firefox with one of type "insertReplacementText". Both are played here.
    const pick = (value, inputType) =>
      model.evaluate(
        (el, [v, type]) => {
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
          el.dispatchEvent(type ? new InputEvent('input', { bubbles: true, inputType: type }) : new Event('input', { bubbles: true }));
        },
        [value, inputType],
      );
    for (const [value, inputType] of [
      ['fake-model', undefined],
      ['fake-model-pro', 'insertReplacementText'],
    ]) {
      await resetTo('start-model');
      before = settingsSent().length;
      await model.focus();
      await pick(value, inputType);
      await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: task.id })).task.model, value));
      assert.equal(await model.evaluate((el) => el === document.activeElement), true);
      // Leaving the field afterwards sends nothing more.
      await page.getByRole('heading', { level: 1, name: task.title }).click();
      await resetTo(value);
      assert.deepEqual(settingsSent().slice(before), [{ id: task.id, model: value }]);
    }

    // Picking a highlighted suggestion with Enter, in WebKitGTK's order: the
    // key press reaches the page while the field still holds the typed text,
    // the pick follows, then the key's release. Only the pick is sent.
    await resetTo('start-model');
    before = settingsSent().length;
    await model.fill('fake');
    await page.keyboard.down('Enter');
    await pick('fake-model', undefined);
    await page.keyboard.up('Enter');
    await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: task.id })).task.model, 'fake-model'));
    await page.getByRole('heading', { level: 1, name: task.title }).click();
    await resetTo('fake-model');
    assert.deepEqual(settingsSent().slice(before), [{ id: task.id, model: 'fake-model' }]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // The user's own change and a later one made elsewhere can reach the page
  // between two of its renders, so the model changes and changes back before
  // the field sees it: the field still shows the stored model.
  test('the model field shows the stored model when it changed and changed back between two renders', async () => {
    const task = await completedTask('检查模型回退', 'start-model');
    const page = await newPage(env.browser);
    await openTask(page, task);
    const model = page.getByRole('combobox', { name: '模型' });
    await model.fill('fake-model-pro');
    // Leave the field, then keep the page busy while the change is stored and
    // undone through the bridge, so both task events wait for the same turn.
    const busy = model.evaluate((el) => {
      el.blur();
      const end = performance.now() + 1500;
      while (performance.now() < end);
    });
    await until(async () => assert.equal((await env.bridge.invoke('get_task_detail', { id: task.id })).task.model, 'fake-model-pro'));
    await env.bridge.invoke('update_task_settings', { id: task.id, model: 'start-model' });
    await busy;
    await until(async () => assert.equal(await model.inputValue(), 'start-model'));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a failed diff load says so in the tab and offers a retry, with no file count or review buttons', async () => {
    const task = await completedTask('写一个说明：在 notes.txt 中', undefined);
    const page = await newPage(env.browser);
    let failing = true;
    await interceptCommands(page, (cmd) => (failing && cmd === 'get_task_diff' ? { ok: false, error: '无法读取工作区：设备忙' } : undefined));
    await openTask(page, task);
    await page.getByRole('button', { name: '查看 Diff' }).click();

    const panel = page.getByRole('tabpanel');
    await visible(panel.getByText('无法加载文件变更'));
    await visible(panel.getByText('无法读取工作区：设备忙'));
    await visible(toasts(page).locator('.toast-error').getByText('无法读取工作区：设备忙'));
    assert.equal(await panel.getByText(/个文件/).count(), 0);
    assert.equal(await panel.getByText('暂无文件变更').count(), 0);
    assert.equal(await panel.getByRole('button', { name: '应用到项目' }).count(), 0);
    assert.equal(await panel.getByRole('button', { name: '放弃修改' }).count(), 0);
    assert.equal(await text(page.getByRole('tab', { name: /文件变更/ })), '文件变更');
    await screenshot(page, 'task-diff-failed');

    failing = false;
    await panel.getByRole('button', { name: '重试' }).click();
    await visible(panel.getByText('1 个文件'));
    await visible(page.getByRole('listbox', { name: '变更文件' }).getByRole('option', { name: /notes\.txt/ }));
    await visible(panel.getByRole('button', { name: '应用到项目' }));
    await gone(panel.getByText('无法加载文件变更'));
    await page.context().close();
  });
});
