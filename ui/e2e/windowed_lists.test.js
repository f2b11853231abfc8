// Windowed lists behave as whole lists did: the sidebar stays above them,
// focus and the rows in view stay put when tasks arrive, every control is
// reachable by Tab in order and lands below the top bar, the file list is a
// keyboard listbox whose choice survives a tab switch, and a long diff line
// keeps its width. Tried as a user does: a real viewport, keys, the wheel,
// and tasks arriving through the bridge.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { nav, newPage, reply, setup, text, toolUse, until, visible } from './harness.js';

const TASKS = 100;
const ACTIVE = new Set(['preparing', 'running', 'approval']);
/** The height of the sticky top bar. */
const TOP_BAR = 56;

describe('windowed lists', () => {
  let env;
  let provider;
  let project;
  let arrivals = 0;

  const statusOf = async (id) => (await env.bridge.invoke('get_task_detail', { id })).task;
  const ended = async (id) => until(async () => assert.equal(ACTIVE.has((await statusOf(id)).status), false), { timeout: 30000 });
  const createTask = (description, workspaceMode = 'direct') =>
    env.bridge.invoke('create_task', { input: { description, projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode } });
  const titles = async () => (await env.bridge.invoke('list_tasks')).map((t) => t.title);

  before(async () => {
    env = await setup();
    provider = await env.addProvider({ name: '窗口网关' });
    project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# rows\n' }) });
    let next = 1;
    const worker = async () => {
      while (next <= TASKS) {
        const i = next++;
        await ended((await createTask(`窗口任务 ${i}：核对 part-${i} 的输出`)).id);
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
  });
  after(async () => env?.close());

  /** The task title a row shows. */
  const titleOf = async (row) => /窗口任务 \d+：核对 part-\d+ 的输出|新到任务 \d+/.exec(await text(row))?.[0];
  const focusedRow = (page) => page.locator('[role="row"]:focus');
  const rowOf = (page, title) => page.getByRole('row').filter({ hasText: title });
  /** The element's box in the window. */
  const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
  /** Whether the element lies wholly in the window below the top bar and the element at its middle belongs to it. */
  const clearInView = (locator) =>
    locator.evaluate((el, bar) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(Math.max(r.left, 0) + Math.min(r.width, 40) / 2, (r.top + r.bottom) / 2);
      return r.top >= bar - 1 && r.bottom <= window.innerHeight + 1 && el.contains(hit);
    }, TOP_BAR);
  /** Lets `count` new tasks arrive through the bridge and waits until the list shows them. */
  const arrive = async (page, count) => {
    const before = (await titles()).length;
    const made = [];
    for (let i = 0; i < count; i++) {
      arrivals += 1;
      made.push(await createTask(`新到任务 ${arrivals}`));
    }
    await visible(page.getByRole('button', { name: new RegExp(`全部\\s*${before + count}`) }));
    for (const task of made) await ended(task.id);
  };
  const openTasks = async (page) => {
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await visible(page.getByRole('table').getByRole('row').nth(1));
  };
  const wheelDown = async (page, dy) => {
    const before = await page.evaluate(() => window.scrollY);
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, dy);
    await until(async () => assert.ok((await page.evaluate(() => window.scrollY)) > before));
  };
  /** Waits until the window's scroll position has not changed for ten frames, and answers it. */
  const settled = (page) =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          let last = -1;
          let still = 0;
          const tick = () => {
            still = window.scrollY === last ? still + 1 : 0;
            last = window.scrollY;
            if (still >= 10) resolve(last);
            else requestAnimationFrame(tick);
          };
          tick();
        }),
    );

  test('the sidebar stays above the task rows and the timeline when the page scrolls sideways', async () => {
    const page = await newPage(env.browser, { width: 800, height: 600 });
    const sidebarHits = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.sidebar button')].map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + 30, (r.top + r.bottom) / 2);
          return { name: b.textContent, inSidebar: hit !== null && hit.closest('.sidebar') !== null };
        }),
      );
    await openTasks(page);
    await page.getByRole('searchbox', { name: '搜索任务' }).focus();
    await page.keyboard.press('Tab');
    assert.match((await titleOf(focusedRow(page))) ?? '', /任务/);
    await until(async () => assert.ok((await page.evaluate(() => window.scrollX)) > 0));
    for (const hit of await sidebarHits()) assert.ok(hit.inSidebar, `the task rows cover "${hit.name}"`);
    // A click on the project entry opens the new-task dialog, not a task.
    const sideProject = page.getByTitle(`在 ${project.name} 中新建任务`);
    const at = await box(sideProject);
    await page.mouse.click(at.left + 30, (at.top + at.bottom) / 2);
    await visible(page.getByRole('dialog', { name: '创建任务' }));
    await page.keyboard.press('Escape');

    // The timeline of a task, scrolled sideways with the wheel.
    await page.evaluate(() => window.scrollTo(0, 0));
    await rowOf(page, (await titles())[0]).click();
    await visible(page.locator('.tl-item').first());
    await page.mouse.move(500, 400);
    await page.mouse.wheel(300, 0);
    await until(async () => assert.ok((await page.evaluate(() => window.scrollX)) > 0));
    for (const hit of await sidebarHits()) assert.ok(hit.inSidebar, `the timeline covers "${hit.name}"`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // The focused row keeps its focus and its place in the Tab order while
  // tasks arrive above it and the window scrolls it out of view.
  for (const { name, row, steps } of [
    { name: 'focus row 7, scroll away, tasks arrive', row: 7, steps: ['wheel', 'arrive'] },
    { name: 'focus row 4, tasks arrive, scroll away', row: 4, steps: ['arrive', 'wheel'] },
  ]) {
    test(`the focused row keeps the focus when tasks arrive: ${name}`, async () => {
      const page = await newPage(env.browser);
      await openTasks(page);
      const order = await titles();
      await page.getByRole('searchbox', { name: '搜索任务' }).focus();
      for (let i = 0; i < row; i++) await page.keyboard.press('Tab');
      assert.equal(await titleOf(focusedRow(page)), order[row - 1]);
      for (const step of steps) {
        if (step === 'wheel') await wheelDown(page, 3000);
        else await arrive(page, 3);
      }
      await settled(page);
      assert.equal(await titleOf(focusedRow(page)), order[row - 1]);
      await page.keyboard.press('Tab');
      assert.equal(await titleOf(focusedRow(page)), order[row]);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await titleOf(focusedRow(page)), order[row - 2]);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test('the rows in view stay where they are when tasks arrive above them', async () => {
    const page = await newPage(env.browser, { width: 800, height: 600 });
    await openTasks(page);
    await wheelDown(page, 2500);
    await settled(page);
    // The first row wholly below the top bar.
    const seen = await page.evaluate((bar) => {
      const rows = [...document.querySelectorAll('[role="row"][aria-rowindex]')].filter((r) => r.getAttribute('aria-rowindex') !== '1');
      const row = rows.map((r) => ({ r, top: r.getBoundingClientRect().top })).sort((a, b) => a.top - b.top).find((x) => x.top >= bar);
      return { text: row.r.textContent, top: row.top };
    }, TOP_BAR);
    const title = /窗口任务 \d+：核对 part-\d+ 的输出/.exec(seen.text)[0];
    await arrive(page, 5);
    await settled(page);
    const now = await box(rowOf(page, title));
    assert.ok(Math.abs(now.top - seen.top) <= 1, `the row moved from ${seen.top} to ${now.top}`);
    // With the list's top in view, a new task shows at the top.
    await page.evaluate(() => window.scrollTo(0, 0));
    await settled(page);
    await arrive(page, 1);
    assert.equal(await settled(page), 0);
    assert.equal(await titleOf(page.locator('[role="row"][aria-rowindex="2"]')), `新到任务 ${arrivals}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a row reached by Shift+Tab is wholly in view below the top bar', async () => {
    const page = await newPage(env.browser);
    await openTasks(page);
    const order = await titles();
    await page.getByRole('searchbox', { name: '搜索任务' }).focus();
    await page.keyboard.press('Tab');
    for (let i = 0; i < 40; i++) await page.keyboard.press('Tab');
    assert.equal(await titleOf(focusedRow(page)), order[40]);
    await until(async () => assert.equal(await clearInView(focusedRow(page)), true));
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press('Shift+Tab');
      await until(async () => assert.equal(await clearInView(focusedRow(page)), true));
    }
    assert.equal(await titleOf(focusedRow(page)), order[15]);
    await page.context().close();
  });

  test('End then Home brings the task list back exactly to the top', async () => {
    const page = await newPage(env.browser);
    await openTasks(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('End');
    await until(async () => assert.ok(await page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1)));
    await settled(page);
    await page.keyboard.press('Home');
    await until(async () => assert.equal(await settled(page), 0));
    await page.context().close();
  });

  test('the task tables have names', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await visible(page.getByRole('table', { name: '最近任务' }).getByRole('row').nth(1));
    await nav(page, '任务');
    await visible(page.getByRole('table', { name: '任务' }).getByRole('row').nth(1));
    await page.context().close();
  });

  // The browser's own request for /favicon.ico is refused by the bridge for
  // want of a token, and shows only as a console error.
  test('a page declares its own icon, so a page load logs no error', async () => {
    const page = await newPage(env.browser);
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    await page.goto(env.bridge.browserUrl);
    await visible(page.getByText('无法连接本地运行时'));
    await page.goto(env.bridge.pageUrl);
    await visible(page.getByRole('heading', { name: '欢迎回来，开始工作吧。' }));
    await page.waitForTimeout(500);
    const icons = await page.locator('link[rel="icon"]').evaluateAll((links) => links.map((l) => l.getAttribute('href')));
    assert.equal(icons.length, 1);
    assert.match(icons[0], /^data:image\/svg\+xml/);
    assert.deepEqual(consoleErrors, []);
    await page.context().close();
  });

  describe('a long run', () => {
    let task;
    before(async () => {
      const texts = (turn, n) => Array.from({ length: n }, (_, i) => ({ type: 'text', text: `第 ${turn} 轮第 ${i + 1} 段` }));
      const shell = (turn) => reply([...texts(turn, 38), toolUse('run_shell', { command: `seq ${turn} ${turn + 150}` })]);
      env.api.scripts.set('很长的运行', [shell(1), shell(2), shell(3), shell(4), reply(texts(5, 30))]);
      task = await statusOf((await createTask('很长的运行：四段长输出')).id);
      await ended(task.id);
      task = await statusOf(task.id);
    });

    const openTask = async (page) => {
      await openTasks(page);
      await page.getByRole('searchbox', { name: '搜索任务' }).fill('很长的运行');
      await rowOf(page, task.title).click();
      await visible(page.getByText('第 5 轮第 30 段'));
    };

    test('Tab and Shift+Tab reach every control of the timeline in order, each in view', async () => {
      const page = await newPage(env.browser);
      await openTask(page);
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          const row = el.closest('[role="listitem"]');
          return { name: el.getAttribute('aria-label') ?? el.textContent.replace(/\s+/g, ' ').trim(), at: row ? Number(row.getAttribute('aria-posinset')) : null };
        });
      const timelineTab = page.getByRole('tab', { name: /执行时间线/ });
      await timelineTab.focus();
      const forward = [];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        const now = await focused();
        forward.push(now);
        await until(async () => assert.equal(await clearInView(page.locator(':focus')), true));
        if (now.name === '追加指令') break;
      }
      assert.deepEqual(
        forward.map((f) => f.name),
        ['文件变更', '展开全部', '展开全部', '展开全部', '展开全部', '追加指令'],
      );
      const toggles = forward.filter((f) => f.name === '展开全部').map((f) => f.at);
      assert.deepEqual([...toggles].sort((a, b) => a - b), toggles);
      assert.equal(new Set(toggles).size, 4);

      const backward = [];
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press('Shift+Tab');
        backward.push(await focused());
        await until(async () => assert.equal(await clearInView(page.locator(':focus')), true));
      }
      assert.deepEqual(
        backward.map((f) => f.at),
        [...toggles.reverse(), null],
      );
      assert.equal(backward.at(-1).name, '文件变更');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test('the timeline is a list that counts its entries', async () => {
      const page = await newPage(env.browser);
      await openTask(page);
      const count = Number(await text(page.getByRole('tab', { name: /执行时间线/ }).locator('.tab-count')));
      const list = page.getByRole('list', { name: '执行时间线' });
      const last = list.getByRole('listitem').filter({ hasText: '第 5 轮第 30 段' });
      assert.equal(await last.getAttribute('aria-setsize'), String(count));
      assert.equal(Number(await last.getAttribute('aria-posinset')) <= count, true);
      assert.ok((await list.getByRole('listitem').count()) < count);
      await page.evaluate(() => window.scrollTo(0, 0));
      const first = list.getByRole('listitem').filter({ hasText: '很长的运行：四段长输出' });
      await visible(first);
      assert.equal(await first.getAttribute('aria-posinset'), '1');
      await page.context().close();
    });
  });

  describe('a diff of many files', () => {
    let task;
    const FILES = 300;
    /** The wide line at the top of the long file: about 31,000 pixels of text. */
    const WIDE = `+wide ${'0123456789'.repeat(412)}`;
    before(async () => {
      env.api.scripts.set('大量变更', [reply('变更已写好。')]);
      task = (await createTask('大量变更：很多文件和一行很长的代码', 'isolated'));
      await ended(task.id);
      task = await statusOf(task.id);
      const write = (rel, content) => {
        const path = join(task.workspacePath, rel);
        mkdirSync(dirname(path), { recursive: true });
        writeFileSync(path, content);
      };
      const lines = Array.from({ length: 3000 }, (_, i) => `line ${String(i + 1).padStart(4, '0')}`);
      write('big/all_lines.txt', `${WIDE.slice(1)}\n${lines.join('\n')}\n`);
      write('docs/empty.txt', '');
      for (let i = 1; i < FILES - 1; i++) write(`src/mod_${String(i).padStart(3, '0')}.ts`, `export const id = ${i};\n`);
    });

    const openDiff = async (page) => {
      await openTasks(page);
      await page.getByRole('searchbox', { name: '搜索任务' }).fill('大量变更');
      await rowOf(page, task.title).click();
      await page.getByRole('tab', { name: /文件变更/ }).click();
      await visible(page.getByText(`${FILES} 个文件`));
      return page.getByRole('listbox', { name: '变更文件' });
    };
    const option = (files, n) => files.locator(`[role="option"][aria-posinset="${n}"]`);
    const diffView = (page) => page.locator('.diff-view');
    /** Whether the element lies wholly inside its scroll box. */
    const inBox = (locator) =>
      locator.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const b = el.closest('[role="listbox"]').getBoundingClientRect();
        return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
      });

    test('the file list is one Tab stop whose arrow keys, Home and End move focus and choice', async () => {
      const page = await newPage(env.browser);
      const files = await openDiff(page);
      // The list comes after the toolbar's last button; its chosen file takes the focus.
      await page.getByRole('button', { name: '应用到项目' }).focus();
      await page.keyboard.press('Tab');
      const focused = files.locator('[role="option"]:focus');
      assert.equal(await focused.getAttribute('aria-posinset'), '1');
      const steps = [
        ['ArrowDown', 2],
        ['ArrowDown', 3],
        ['ArrowUp', 2],
        ['End', FILES],
        ['ArrowUp', FILES - 1],
        ['Home', 1],
      ];
      for (const [key, at] of steps) {
        await page.keyboard.press(key);
        await until(async () => assert.equal(await focused.getAttribute('aria-posinset'), String(at)));
        assert.equal(await focused.getAttribute('aria-selected'), 'true');
        await until(async () => assert.equal(await inBox(focused), true));
        assert.equal(await files.locator('[aria-selected="true"]').count(), 1);
      }
      await page.keyboard.press('ArrowDown');
      // Tab leaves the list at once; Shift+Tab comes back to its chosen file.
      await page.keyboard.press('Tab');
      assert.equal(await files.locator('[role="option"]:focus').count(), 0);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused.getAttribute('aria-posinset'), '2');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test('the chosen file stays chosen and in view across a switch of tabs', async () => {
      const page = await newPage(env.browser);
      const files = await openDiff(page);
      await files.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
      const chosen = option(files, 150);
      await visible(chosen);
      await chosen.click();
      assert.equal(await chosen.getAttribute('aria-selected'), 'true');
      await visible(diffView(page).getByText('+export const id = 148;', { exact: true }));
      await page.getByRole('tab', { name: /执行时间线/ }).click();
      await visible(page.locator('.tl-item').first());
      await page.getByRole('tab', { name: /文件变更/ }).click();
      await visible(chosen);
      assert.equal(await chosen.getAttribute('aria-selected'), 'true');
      assert.equal(await inBox(chosen), true);
      await visible(diffView(page).getByText('+export const id = 148;', { exact: true }));
      await page.context().close();
    });

    test('files are named by what happened to them, and an empty file says so', async () => {
      const page = await newPage(env.browser);
      const files = await openDiff(page);
      await visible(files.getByRole('option', { name: /^新增\s*big\/all_lines\.txt/ }));
      const empty = files.getByRole('option', { name: /^新增\s*docs\/empty\.txt/ });
      await empty.click();
      await visible(page.locator('.diff-pane').getByText('空文件，没有可显示的内容', { exact: true }));
      await page.context().close();
    });

    test('a long line keeps the diff as wide as itself, scrolled sideways, all the way down and back', async () => {
      const page = await newPage(env.browser);
      await openDiff(page);
      const view = diffView(page);
      await visible(view.getByText(WIDE, { exact: true }));
      const wide = await view.evaluate((el) => el.scrollWidth);
      assert.ok(wide > 30000, `scroll width ${wide}`);
      const at = await box(view);
      await page.mouse.move(at.left + 200, at.top + 200);
      await page.mouse.wheel(3000, 0);
      await until(async () => assert.equal(await view.evaluate((el) => el.scrollLeft), 3000));
      const state = () => view.evaluate((el) => ({ left: el.scrollLeft, width: el.scrollWidth, top: el.scrollTop }));
      for (const dy of [2000, 2000, 8000, -4000, -8000, -8000]) {
        await page.mouse.wheel(0, dy);
        await page.waitForTimeout(100);
        const now = await state();
        assert.equal(now.width, wide, `scroll width at ${now.top}`);
        assert.equal(now.left, 3000, `scroll left at ${now.top}`);
      }
      // The colours of the added lines reach across the whole width.
      await page.mouse.wheel(0, 4000);
      await until(async () => assert.ok((await view.locator('.diff-add').count()) > 10));
      // Rows that came in with the last wheel step may not be laid out yet.
      await until(async () => {
        const widths = await view.locator('.diff-add').evaluateAll((lines) => lines.map((l) => l.getBoundingClientRect().width));
        for (const w of widths) assert.ok(w >= wide - 2, `an added line ${w} wide of ${wide}`);
      });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
});
