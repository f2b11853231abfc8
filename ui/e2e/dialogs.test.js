// Dialogs keep their keys and their focus: over a long timeline the scroll
// keys scroll the dialog's body and never the page behind it; Tab and
// Shift+Tab go round the dialog's own controls and never reach the page under
// the backdrop (a pending approval's buttons included); closing the dialog
// gives the focus back to the control that opened it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { gone, nav, newPage, reply, settled as settleBoxes, setup, toolUse, until, visible } from './harness.js';
import { longRunTask } from './long_data.js';

describe('dialogs', () => {
  let env;
  let timeline;
  let waiting;

  before(async () => {
    env = await setup();
    const provider = await env.addProvider({ name: '对话框网关' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# dialogs\n' }) });
    const ids = { project: project.id, provider: provider.id };
    const run = await longRunTask(env.bridge, env.api, ids, '对话框时间线', { steps: 1, texts: 300 });
    timeline = { ...run.task, events: run.events };
    // A run that waits for approval, so the approvals page shows 拒绝 and 允许一次.
    env.api.scripts.set('等待审批', [reply([toolUse('run_shell', { command: 'rm -rf cache-dir' })]), reply('完成。')]);
    waiting = await env.bridge.invoke('create_task', {
      input: { description: '等待审批：清理缓存目录', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'direct' },
    });
    await until(async () => assert.equal((await env.bridge.invoke('list_approvals')).filter((a) => a.status === 'pending').length, 1), { timeout: 30000 });
  });
  after(async () => env?.close());

  /** Waits until the window, the focus and the dialog's scroll boxes have been still for thirty frames. */
  const settled = (page) => settleBoxes(page, '.modal-body, .pre');
  const press = async (page, key) => {
    await page.keyboard.press(key);
    await settled(page);
  };
  /** The window's position and the dialog body's. */
  const where = (page) =>
    page.evaluate(() => {
      const body = document.querySelector('[role=dialog] .modal-body');
      return { window: Math.round(scrollY), body: Math.round(body.scrollTop), bodyMax: body.scrollHeight - body.clientHeight };
    });
  /** What has the focus: its text or its label, and whether it lies in the dialog. */
  const focused = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      return {
        name: e.getAttribute('aria-label') ?? e.textContent.trim().slice(0, 20),
        inDialog: e.closest('[role=dialog]') !== null,
        body: e.classList.contains('modal-body'),
      };
    });

  const openTask = async (page, title) => {
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: title }).click();
    await visible(page.getByRole('heading', { level: 1, name: title }));
  };
  /** Opens the long timeline, waits until it has shown its end, and puts the window at `y`. */
  const openTimeline = async (page, y) => {
    await openTask(page, timeline.title);
    await visible(page.locator(`[role=listitem][aria-posinset="${timeline.events}"]`));
    await settled(page);
    await page.evaluate((y) => scrollTo(0, y), y);
    await settled(page);
    return page.evaluate(() => Math.round(scrollY));
  };

  test('the scroll keys in the prompt dialog scroll its body, never the timeline behind it', async () => {
    const page = await newPage(env.browser, { width: 1360, height: 700 });
    await page.goto(env.bridge.pageUrl);
    assert.equal(await openTimeline(page, 0), 0);
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight * 4), 'the timeline is long');

    await page.getByRole('button', { name: '查看提示词' }).click();
    const dialog = page.getByRole('dialog', { name: '有效运行配置' });
    await visible(dialog.getByText('平台规则'));
    await settled(page);
    let state = await where(page);
    assert.ok(state.bodyMax > 200, `the dialog's body holds more than it shows: ${JSON.stringify(state)}`);

    const line = 40;
    const page_ = Math.round((await dialog.locator('.modal-body').evaluate((e) => e.clientHeight)) * 0.875);
    for (const { key, body } of [
      { key: 'PageDown', body: Math.min(page_, state.bodyMax) },
      { key: 'End', body: state.bodyMax },
      { key: 'Home', body: 0 },
      { key: 'ArrowDown', body: line },
      { key: 'ArrowUp', body: 0 },
      { key: 'Space', body: Math.min(page_, state.bodyMax) },
      { key: 'Shift+Space', body: 0 },
      { key: 'Control+End', body: state.bodyMax },
      { key: 'Control+Home', body: 0 },
    ]) {
      await press(page, key);
      state = await where(page);
      assert.deepEqual({ window: state.window, body: state.body }, { window: 0, body }, key);
    }

    assert.equal((await focused(page)).body, true, 'the body has the focus');

    // A click in the text, then the keys again.
    const text = dialog.getByText('平台规则');
    await text.click();
    await press(page, 'PageDown');
    state = await where(page);
    assert.equal(state.window, 0, 'PageDown after a click in the text');
    assert.ok(state.body > 0, 'PageDown after a click in the text scrolls the body');
    await press(page, 'End');
    assert.deepEqual(await where(page), { window: 0, body: state.bodyMax, bodyMax: state.bodyMax }, 'End after a click in the text');

    // On the close button the page keys still scroll the body; Space presses a button.
    await dialog.getByRole('button', { name: '关闭', exact: true }).last().focus();
    await press(page, 'Home');
    assert.deepEqual(await where(page), { window: 0, body: 0, bodyMax: state.bodyMax }, 'Home on the close button');
    await press(page, 'PageDown');
    assert.ok((await where(page)).body > 0, 'PageDown on the close button scrolls the body');
    await press(page, 'Home');
    const raw = dialog.getByRole('tab', { name: '原始文本' });
    await raw.focus();
    await press(page, 'Space');
    assert.equal(await raw.getAttribute('aria-selected'), 'true', 'Space on a tab presses it');
    assert.deepEqual((await where(page)).window, 0);
    // The raw text scrolls, in its own box or in the body.
    const rawText = dialog.locator('.prompt-raw');
    const rawTop = () => rawText.evaluate((e) => e.scrollTop + e.closest('.modal-body').scrollTop);
    await rawText.click({ position: { x: 40, y: 40 } });
    await press(page, 'PageDown');
    assert.ok((await rawTop()) > 0, 'PageDown after a click in the raw text scrolls it');
    assert.equal((await where(page)).window, 0);

    await press(page, 'Escape');
    await gone(dialog);
    assert.equal(await page.evaluate(() => Math.round(scrollY)), 0, 'the window never moved');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('keys in the new-task dialog\'s fields type or scroll the dialog, never the timeline behind it, which stays where it was', async () => {
    const page = await newPage(env.browser, { width: 1360, height: 700 });
    await page.goto(env.bridge.pageUrl);
    const y = await openTimeline(page, 5000);
    assert.ok(y > 4000, `the window is well down the timeline: ${y}`);
    const opener = page.getByRole('banner').getByRole('button', { name: '新建任务' });
    const openerAt = () => opener.evaluate((b) => b.getBoundingClientRect().right);
    const before = await openerAt();
    // Opened by keys: a click would have the browser scroll the button into view first.
    await opener.evaluate((b) => b.focus({ preventScroll: true }));
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    assert.equal(await openerAt(), before, 'the page behind the dialog keeps its place');
    assert.equal((await where(page)).window, y);
    const description = dialog.getByLabel('任务描述');
    const model = dialog.getByPlaceholder('使用服务默认模型');
    for (const [field, keys] of [
      [description, ['PageDown', 'PageDown', 'ArrowDown', 'End', 'Control+End', 'Space', 'PageUp', 'PageUp', 'Home', 'Control+Home']],
      [model, ['PageDown', 'PageDown', 'End', 'Space', 'Home', 'PageUp']],
    ]) {
      await field.focus();
      for (const key of keys) {
        await press(page, key);
        assert.equal((await where(page)).window, y, `${key} in ${await field.evaluate((e) => e.tagName)}`);
      }
    }
    assert.equal(await description.inputValue(), ' ', 'Space in the description types');
    assert.equal(await model.inputValue(), ' ', 'Space in the model field types');
    // The wheel over the backdrop leaves the page alone too.
    await page.mouse.move(5, 400);
    await page.mouse.wheel(0, 600);
    await settled(page);
    assert.equal((await where(page)).window, y, 'the wheel over the backdrop');
    await press(page, 'Escape');
    await gone(dialog);
    assert.equal(await openerAt(), before, 'the page keeps its place after the dialog');
    assert.equal(await page.evaluate(() => Math.round(scrollY)), y);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('Tab and Shift+Tab go round the new-task dialog, never to the approvals behind it, and closing it gives the focus back', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '审批');
    await visible(page.getByRole('button', { name: '允许一次' }));
    const opener = page.getByRole('banner').getByRole('button', { name: '新建任务' });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: '创建任务' });
    await visible(dialog);
    assert.equal((await focused(page)).name, '', 'the description has the focus');
    assert.equal(await dialog.getByLabel('任务描述').evaluate((e) => e === document.activeElement), true);

    // Forwards: every stop in the dialog, then round again to the same first stop.
    const forwards = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      forwards.push(await focused(page));
    }
    assert.deepEqual(forwards.filter((f) => !f.inDialog), [], 'Tab stays in the dialog');
    const names = forwards.map((f) => f.name);
    const cancel = names.indexOf('取消');
    assert.ok(cancel >= 0, `Tab reaches 取消: ${names.join(' | ')}`);
    // 开始任务 is disabled until the description is written: after 取消 the first stop again.
    assert.equal(names[cancel + 1], '关闭', `after 取消: ${names.join(' | ')}`);
    const first = names.indexOf('关闭');
    const round = names.indexOf('关闭', first + 1) - first;
    assert.ok(round > 5, `one round of stops: ${names.join(' | ')}`);
    assert.deepEqual(names.slice(first, first + round), names.slice(first + round, first + 2 * round), 'each round stops at the same controls');

    // Backwards from the first stop: the last.
    await dialog.getByRole('button', { name: '关闭' }).focus();
    const backwards = [];
    for (let i = 0; i < round + 1; i++) {
      await page.keyboard.press('Shift+Tab');
      backwards.push(await focused(page));
    }
    assert.deepEqual(backwards.filter((f) => !f.inDialog), [], 'Shift+Tab stays in the dialog');
    assert.equal(backwards[0].name, '取消');
    assert.equal(backwards[round - 1].name, '关闭');
    assert.deepEqual(
      backwards.map((f) => f.name).slice(0, round).reverse(),
      names.slice(first, first + round),
      'Shift+Tab goes the same round the other way',
    );

    // Escape gives the focus back to the opener, and the next Tab goes on from there.
    await page.keyboard.press('Escape');
    await gone(dialog);
    assert.equal(await opener.evaluate((e) => e === document.activeElement), true, 'Escape: the focus is back on 新建任务');
    await page.keyboard.press('Tab');
    assert.notEqual((await focused(page)).name, '工作台', 'Tab goes on from 新建任务');

    // 取消, the close button and the backdrop do the same; a keyboard opening too.
    for (const close of [
      () => dialog.getByRole('button', { name: '取消' }).click(),
      () => dialog.getByRole('button', { name: '关闭' }).click(),
      () => page.mouse.click(5, 5),
    ]) {
      await opener.focus();
      await page.keyboard.press('Enter');
      await visible(dialog);
      await close();
      await gone(dialog);
      assert.equal(await opener.evaluate((e) => e === document.activeElement), true, 'the focus is back on 新建任务');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the prompt dialog gives the focus back to 查看提示词, and Shift+Tab from its body stays in it', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await openTask(page, waiting.title);
    const opener = page.getByRole('button', { name: '查看提示词' });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: '有效运行配置' });
    await visible(dialog.getByText('平台规则'));
    assert.equal((await focused(page)).body, true);
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal((await focused(page)).inDialog, true, `Shift+Tab ${i + 1} stays in the dialog`);
    }
    await page.keyboard.press('Escape');
    await gone(dialog);
    assert.equal(await opener.evaluate((e) => e === document.activeElement), true, 'the focus is back on 查看提示词');
    await opener.click();
    await visible(dialog);
    await dialog.getByRole('button', { name: '关闭', exact: true }).last().click();
    await gone(dialog);
    assert.equal(await opener.evaluate((e) => e === document.activeElement), true, 'after 关闭 the focus is back on 查看提示词');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
