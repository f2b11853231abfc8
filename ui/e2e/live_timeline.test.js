// A live timeline follows its end only while the reader is there: a reader
// who scrolled away (Home, the wheel) or expanded the last output stays on the
// same entries as events arrive, and coming back to the end (End, the wheel,
// the timeline's tab) follows the events again. The run stays live between batches of events the
// test lets go one at a time.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { nav, newPage, setup, until, visible } from './harness.js';
import { liveRunTask } from './long_data.js';

/** How far below the window's bottom the end of the timeline may lie for a reader at the end: a line. */
const END_SLACK = 24;
/** The height of the sticky top bar. */
const TOP_BAR = 56;

describe('a live timeline', () => {
  let env;
  let live;

  before(async () => {
    env = await setup();
    const provider = await env.addProvider({ name: '实时网关' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# live\n' }) });
    live = await liveRunTask(env.bridge, env.api, { project: project.id, provider: provider.id }, '阅读中的运行', { batches: 10, shell: 'seq 1 400' });
  });
  after(async () => {
    live?.finish();
    await env?.close();
  });

  /** Waits until the window's scroll position has been still for thirty frames. */
  const settled = (page) =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          let last = -1;
          let still = 0;
          const tick = () => {
            still = scrollY === last ? still + 1 : 0;
            last = scrollY;
            if (still >= 30) resolve();
            else requestAnimationFrame(tick);
          };
          tick();
        }),
    );
  /** The window's position, how far the timeline's end lies below the window, its first entry below the top bar, and the event count. */
  const state = (page) =>
    page.evaluate((bar) => {
      const r = document.querySelector('.timeline').getBoundingClientRect();
      const top =
        [...document.querySelectorAll('[role=listitem]')]
          .map((e) => ({ n: e.getAttribute('aria-posinset'), top: Math.round(e.getBoundingClientRect().top) }))
          .filter((x) => x.top >= bar)
          .sort((a, b) => a.top - b.top)[0] ?? null;
      const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.includes('执行时间线'));
      return { y: Math.round(scrollY), below: Math.round(r.bottom - innerHeight), top, count: Number(tab.querySelector('.tab-count').textContent) };
    }, TOP_BAR);
  const atEnd = (seen) => seen.below <= END_SLACK;
  /** Lets the run record its next batch and waits until the page shows it and the window is still. */
  const batch = async (page) => {
    const { count } = await state(page);
    live.next();
    await until(async () => assert.ok((await state(page)).count >= count + live.batch), { timeout: 20000 });
    await settled(page);
  };
  const openLive = async (page) => {
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: live.task.title }).click();
    await visible(page.getByText('Agent 正在工作…'));
    await settled(page);
    await until(async () => assert.ok(atEnd(await state(page))));
  };
  const wheel = async (page, dy) => {
    await page.mouse.move(700, 450);
    await page.mouse.wheel(0, dy);
    await settled(page);
  };

  test('after Home the view stays at the top as events arrive, and End follows them again', async () => {
    const page = await newPage(env.browser);
    await openLive(page);
    await page.keyboard.press('Home');
    await settled(page);
    const home = await state(page);
    assert.equal(home.y, 0);
    await batch(page);
    const later = await state(page);
    assert.ok(later.count > home.count);
    assert.equal(later.y, 0, 'a new batch moved the view from the top');

    await page.keyboard.press('End');
    await settled(page);
    await batch(page);
    const followed = await state(page);
    assert.ok(atEnd(followed), `the end is ${followed.below} px below the window`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('after the wheel up the view stays on the same entries; back at the end by the wheel it follows again', async () => {
    const page = await newPage(env.browser);
    await openLive(page);
    for (let i = 0; i < 6; i++) await wheel(page, -100);
    const away = await state(page);
    assert.equal(atEnd(away), false);
    await batch(page);
    const later = await state(page);
    assert.ok(later.count > away.count);
    assert.equal(later.y, away.y, 'a new batch moved the view');
    assert.deepEqual(later.top, away.top);

    await wheel(page, 100000);
    assert.ok(atEnd(await state(page)));
    await batch(page);
    const followed = await state(page);
    assert.ok(atEnd(followed), `the end is ${followed.below} px below the window`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a reader a few pixels above the end still follows the events', async () => {
    const page = await newPage(env.browser);
    await openLive(page);
    await wheel(page, -(END_SLACK - 8));
    await batch(page);
    const followed = await state(page);
    assert.ok(atEnd(followed), `the end is ${followed.below} px below the window`);
    await page.context().close();
  });

  test('a reader who expands the last output at the end stays on it as events arrive', async () => {
    const page = await newPage(env.browser);
    await openLive(page);
    const output = page.locator('.tl-item').filter({ hasText: '命令结束（退出码 0）' }).last();
    await output.getByRole('button', { name: '展开全部' }).click();
    const toggle = output.getByRole('button', { name: '收起' });
    await visible(toggle);
    await settled(page);
    const place = async () => Math.round((await toggle.boundingBox()).y);
    const before = await place();
    await batch(page);
    assert.equal(await place(), before, 'a new batch moved the expanded output');
    assert.equal(atEnd(await state(page)), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('back on the timeline tab the view is at the end and follows the events', async () => {
    const page = await newPage(env.browser);
    await openLive(page);
    await page.keyboard.press('Home');
    await settled(page);
    await page.getByRole('tab', { name: /文件变更/ }).click();
    await page.getByRole('tab', { name: /执行时间线/ }).click();
    await visible(page.getByText('Agent 正在工作…'));
    await settled(page);
    assert.ok(atEnd(await state(page)));
    await batch(page);
    const followed = await state(page);
    assert.ok(atEnd(followed), `the end is ${followed.below} px below the window`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
