// The roles page and the role editor: edit, save as a new version, restore a version.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { cardNamed, gone, interceptCommands, nav, newPage, screenshot, setup, text, toasts, until, visible } from './harness.js';

describe('roles page', () => {
  let env;
  let page;
  let provider;
  let originalPrompt;

  before(async () => {
    env = await setup();
    provider = await env.addProvider({ name: '角色网关' });
    page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '角色');
  });
  after(async () => env?.close());

  const card = (name) => cardNamed(page, name);
  const role = async (name) => (await env.bridge.invoke('list_roles')).find((r) => r.name === name);

  test('lists the roles as cards', async () => {
    await visible(page.getByRole('heading', { level: 1, name: '角色' }));
    const titles = await page.getByRole('article').locator('.card-title').allTextContents();
    assert.deepEqual(titles, ['Bug 调试专家', '代码审查员', '重构工程师', '测试工程师']);
    const c = card('代码审查员');
    await visible(c.getByText('未绑定默认服务'));
    await visible(c.getByText('只读 · 低风险命令自动执行'));
    await visible(c.getByText(/^v1 · 刚刚更新$/));
    await screenshot(page, 'roles');
  });

  test('edits a role and saves it as a new version', async () => {
    const before = await role('测试工程师');
    originalPrompt = before.prompt;
    await card('测试工程师').getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('dialog', { name: '编辑角色 · v1' });
    await visible(editor);
    const save = editor.getByRole('button', { name: /^保存/ });
    assert.equal(await text(save), '保存');
    assert.equal(await editor.getByLabel('版本说明（可选）').count(), 0);

    const prompt = editor.getByLabel('角色提示词');
    assert.equal(await prompt.inputValue(), originalPrompt);
    await prompt.fill('先复现问题，再修改代码。\n技术栈：');
    // A variable chip goes in at the caret.
    await prompt.evaluate((el) => el.setSelectionRange(el.value.length, el.value.length));
    await editor.getByRole('button', { name: '{{detected_stack}}' }).click();
    await until(async () => assert.equal(await prompt.inputValue(), '先复现问题，再修改代码。\n技术栈：{{detected_stack}}'));
    const caret = await prompt.evaluate((el) => [el === document.activeElement, el.selectionStart, el.value.length]);
    assert.deepEqual(caret, [true, caret[2], caret[2]]);

    await visible(editor.getByText('提示词已修改，保存后将生成新版本'));
    assert.equal(await text(save), '保存为新版本');
    await editor.getByLabel('版本说明（可选）').fill('增加先复现再修改的规则');
    await editor.getByLabel('角色描述').fill('补充测试，先复现');
    await editor.getByLabel('默认 API 服务').selectOption(provider.id);
    await editor.getByRole('radiogroup', { name: 'Shell 命令' }).getByLabel('每条命令需审批').check();
    // Three domains on one line with a comma and a full-width comma, two empty lines, a fourth.
    await editor.getByLabel('免审批 API 域名').fill('a.example.com, b.example.com，c.example.com\n\n\nd.example.com');
    await screenshot(page, 'role-editor');

    // The preview uses the form as it stands.
    await editor.getByRole('tab', { name: '有效提示词预览' }).click();
    await visible(editor.getByText('角色提示词', { exact: true }));
    await visible(editor.getByText(/先复现问题，再修改代码。/).first());
    await editor.getByRole('tab', { name: '编辑' }).click();
    assert.equal(await editor.getByLabel('版本说明（可选）').inputValue(), '增加先复现再修改的规则');

    await save.click();
    await visible(toasts(page).getByText('角色已保存', { exact: true }));
    await gone(editor);
    const c = card('测试工程师');
    await visible(c.getByText(/^v2 · /));
    await visible(c.getByText('可修改文件 · 每条命令需审批'));
    await visible(c.getByText('角色网关'));
    const after = await role('测试工程师');
    assert.equal(after.version, 2);
    assert.equal(after.prompt, '先复现问题，再修改代码。\n技术栈：{{detected_stack}}');
    assert.deepEqual(after.permissions.apiDomains, ['a.example.com', 'b.example.com', 'c.example.com', 'd.example.com']);
    assert.equal(after.permissions.shell, 'approval-all');
    assert.equal(after.providerId, provider.id);
  });

  test('restores an earlier version from the history', async () => {
    await card('测试工程师').getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('dialog', { name: '编辑角色 · v2' });
    await visible(editor);
    await editor.getByRole('tab', { name: '版本记录' }).click();
    const rows = editor.locator('details');
    await until(async () => assert.equal(await rows.count(), 2));
    const v2 = rows.filter({ has: page.getByText('v2', { exact: true }) });
    const v1 = rows.filter({ has: page.getByText('v1', { exact: true }) });
    await visible(v2.getByText('增加先复现再修改的规则'));
    // The version equal to the form offers no restore.
    await v2.locator('summary').click();
    await visible(v2.locator('pre'));
    assert.equal(await v2.getByRole('button', { name: '恢复此版本' }).count(), 0);
    await v1.locator('summary').click();
    await screenshot(page, 'role-history');
    await v1.getByRole('button', { name: '恢复此版本' }).click();
    // Back on the edit tab, with the prompt marked as changed and the note preset.
    const prompt = editor.getByLabel('角色提示词');
    await visible(prompt);
    assert.equal(await prompt.inputValue(), originalPrompt);
    assert.equal(await editor.getByLabel('版本说明（可选）').inputValue(), '恢复自 v1');
    await visible(editor.getByText('提示词已修改，保存后将生成新版本'));
    await editor.getByRole('button', { name: '保存为新版本' }).click();
    await visible(toasts(page).getByText('角色已保存', { exact: true }));
    await gone(editor);
    const saved = await role('测试工程师');
    assert.equal(saved.version, 3);
    assert.equal(saved.prompt, originalPrompt);
    const versions = await env.bridge.invoke('list_role_versions', { roleId: saved.id });
    assert.deepEqual(versions.map((v) => [v.version, v.note]), [[3, '恢复自 v1'], [2, '增加先复现再修改的规则'], [1, versions[2].note]]);
  });

  test('creates a new role from the template', async () => {
    await page.getByRole('button', { name: '新建角色' }).click();
    const editor = page.getByRole('dialog', { name: '新建角色' });
    await visible(editor);
    assert.equal(await editor.getByRole('tab', { name: '版本记录' }).count(), 0);
    const name = editor.getByLabel('角色名称');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true);
    const prompt = await editor.getByLabel('角色提示词').inputValue();
    assert.equal(prompt.split('\n').length, 15);
    assert.ok(prompt.startsWith('你是一名……\n\n工作目标：\n- \n'));
    assert.ok(prompt.endsWith('当前项目：{{project_name}}\n当前任务：{{task_description}}'));
    assert.equal(await editor.getByLabel('默认 API 服务').inputValue(), provider.id);
    const save = editor.getByRole('button', { name: '保存', exact: true });
    await name.fill('   ');
    assert.equal(await save.isDisabled(), true);
    await name.fill('文档工程师');
    await save.click();
    await visible(toasts(page).getByText('角色已创建', { exact: true }));
    await visible(card('文档工程师'));
  });

  test('copies a role; the copy is a new role and the original stays', async () => {
    await card('代码审查员').getByRole('button', { name: '复制为新角色' }).click();
    const editor = page.getByRole('dialog', { name: '新建角色' });
    assert.equal(await editor.getByLabel('角色名称').inputValue(), '代码审查员（副本）');
    await editor.getByRole('button', { name: '保存', exact: true }).click();
    await visible(toasts(page).getByText('角色已创建', { exact: true }));
    await visible(card('代码审查员（副本）'));
    const roles = await env.bridge.invoke('list_roles');
    assert.equal(roles.filter((r) => r.name.startsWith('代码审查员')).length, 2);
    assert.equal((await role('代码审查员')).version, 1);
  });

  test('"使用" opens the new-task dialog with the role preset', async () => {
    const target = await role('重构工程师');
    await card('重构工程师').getByRole('button', { name: '使用' }).click();
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    assert.equal(await dialog.getByRole('radio', { name: /重构工程师/ }).getAttribute('aria-checked'), 'true');
    await visible(dialog.getByText(`Shell：每条命令需审批`, { exact: false }));
    await page.keyboard.press('Escape');
    await gone(dialog);
    assert.ok(target);
  });

  test('deleting a role asks first', async () => {
    await env.bridge.answerDialogs(true);
    await card('代码审查员（副本）').getByRole('button', { name: '删除' }).click();
    await visible(toasts(page).getByText('角色已删除', { exact: true }));
    await gone(card('代码审查员（副本）'));
    const asked = (await env.bridge.dialogs()).at(-1);
    assert.equal(asked.title, '删除角色');
    assert.equal(asked.message, '删除角色「代码审查员（副本）」？使用该角色的历史任务将无法继续执行。');
    assert.deepEqual(page.errors, []);
  });
});

describe('role editor: toasts and failed loads', () => {
  let env;

  before(async () => {
    env = await setup();
  });
  after(async () => env?.close());

  const card = cardNamed;

  test('at the smallest window an error toast over "保存" lets the click through', async () => {
    const page = await newPage(env.browser, { width: 1120, height: 680 });
    let refuse = true;
    await interceptCommands(page, (cmd) => {
      if (cmd !== 'save_role' || !refuse) return undefined;
      refuse = false;
      return { ok: false, error: '数据库正忙，请稍后再试一次；这条消息足够长，会在提示框里占上好几行，从而盖住对话框底部的按钮。' };
    });
    // The toast stays on screen for as long as the clock stands still.
    await page.clock.install();
    await page.goto(env.bridge.pageUrl);
    await nav(page, '角色');
    await card(page, '代码审查员').getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('dialog', { name: '编辑角色 · v1' });
    await visible(editor);
    await editor.getByLabel('角色描述').fill('只看不改');
    await page.clock.pauseAt(Date.now() + 60_000);
    const save = editor.getByRole('button', { name: '保存', exact: true });
    await save.click();
    const toast = toasts(page).locator('.toast-error');
    await visible(toast);
    await visible(editor);

    // The toast really lies over the button.
    const a = await toast.boundingBox();
    const b = await save.boundingBox();
    const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    assert.ok(overlap, `toast ${JSON.stringify(a)} and button ${JSON.stringify(b)} should overlap`);
    await screenshot(page, 'toast-over-save');
    // Yet the point under both belongs to the button.
    const x = Math.max(a.x, b.x) + 2;
    const y = Math.max(a.y, b.y) + 2;
    assert.equal(await save.evaluate((el, [px, py]) => el.contains(document.elementFromPoint(px, py)), [x, y]), true);

    await page.mouse.click(x, y);
    await visible(toasts(page).getByText('角色已保存', { exact: true }));
    await gone(editor);
    assert.equal((await env.bridge.invoke('list_roles')).find((r) => r.name === '代码审查员').description, '只看不改');
    await page.context().close();
  });

  test('a failed prompt preview or version list says so in place and loads again on retry', async () => {
    const page = await newPage(env.browser);
    const failing = new Set(['preview_prompt', 'list_role_versions']);
    await interceptCommands(page, (cmd) => (failing.has(cmd) ? { ok: false, error: `${cmd} 暂时不可用` } : undefined));
    await page.goto(env.bridge.pageUrl);
    await nav(page, '角色');
    await card(page, '测试工程师').getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('dialog', { name: '编辑角色 · v1' });

    await editor.getByRole('tab', { name: '有效提示词预览' }).click();
    const panel = editor.getByRole('tabpanel');
    await visible(panel.getByText('无法生成预览'));
    await visible(panel.getByText('preview_prompt 暂时不可用'));
    await visible(toasts(page).locator('.toast-error').getByText('preview_prompt 暂时不可用'));
    assert.equal(await panel.getByText('生成预览…').count(), 0);
    await screenshot(page, 'role-preview-failed');
    failing.delete('preview_prompt');
    await panel.getByRole('button', { name: '重试' }).click();
    await visible(panel.getByText('平台规则'));
    await gone(panel.getByText('无法生成预览'));

    await editor.getByRole('tab', { name: '版本记录' }).click();
    await visible(panel.getByText('无法加载版本记录'));
    await visible(panel.getByText('list_role_versions 暂时不可用'));
    assert.equal(await panel.getByText('加载中…').count(), 0);
    failing.delete('list_role_versions');
    await panel.getByRole('button', { name: '重试' }).click();
    await visible(editor.locator('details').getByText('v1', { exact: true }));
    await gone(panel.getByText('无法加载版本记录'));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
