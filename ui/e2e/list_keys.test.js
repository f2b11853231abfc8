// The keys that move through a long list reach their goal: on a timeline of
// about three thousand events one press of Home or End (with or without Ctrl)
// reaches the top or the end and PageUp/PageDown move about a page, wherever
// the view starts and however many rows are measured on the way; the file
// chosen by key (the arrows, Home, End and the page keys) is in view in its
// list; Tab from the file list stops at the diff, a named region that scrolls
// by keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { nav, newPage, settled as settleBoxes, setup, visible } from './harness.js';
import { longRunTask, wideDiffTask } from './long_data.js';

const FILES = 2000;

describe('keys on long lists', () => {
  let env;
  let timeline;
  let diffTask;

  before(async () => {
    env = await setup();
    const provider = await env.addProvider({ name: '按键网关' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# keys\n' }) });
    const ids = { project: project.id, provider: provider.id };
    timeline = await longRunTask(env.bridge, env.api, ids, '按键时间线');
    diffTask = await wideDiffTask(env.bridge, env.api, ids, '按键文件', { files: FILES });
  });
  after(async () => env?.close());

  /** Waits until the window, the focus and the scroll boxes have been still for thirty frames. */
  const settled = (page) => settleBoxes(page, '[role=listbox], [role=region]');
  const press = async (page, key) => {
    await page.keyboard.press(key);
    await settled(page);
  };
  /** The window's scroll position, its largest and its height. */
  const win = (page) => page.evaluate(() => ({ y: Math.round(scrollY), max: document.documentElement.scrollHeight - innerHeight, h: innerHeight }));
  /** Puts the view a share of the way down by script. */
  const go = async (page, share) => {
    await page.evaluate((s) => scrollTo(0, Math.round((document.documentElement.scrollHeight - innerHeight) * s)), share);
    await settled(page);
  };
  const entryInView = (page, posinset) =>
    page.evaluate((n) => {
      const e = document.querySelector(`[role=listitem][aria-posinset="${n}"]`);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      return r.bottom > 0 && r.top < innerHeight;
    }, posinset);

  test('Home, End, Ctrl+Home, Ctrl+End, PageUp and PageDown on a long timeline', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: timeline.task.title }).click();
    await visible(page.locator(`[role=listitem][aria-posinset="${timeline.events}"]`));
    await settled(page);
    // A click on an entry's text in the middle of the window, as a reader does.
    const spot = await page.evaluate(() => {
      const e = [...document.querySelectorAll('.tl-message')].find((m) => {
        const r = m.getBoundingClientRect();
        return r.top > innerHeight / 3 && r.bottom < (innerHeight * 2) / 3;
      });
      const r = e.getBoundingClientRect();
      return { x: r.left + 20, y: (r.top + r.bottom) / 2 };
    });
    await page.mouse.click(spot.x, spot.y);

    // Each key from where the view is furthest from its goal, through rows not yet measured.
    for (const { from, key, goal } of [
      { from: 1, key: 'Home', goal: 'top' },
      { from: 0, key: 'End', goal: 'end' },
      { from: 1, key: 'Control+Home', goal: 'top' },
      { from: 0, key: 'Control+End', goal: 'end' },
    ]) {
      await go(page, from);
      await press(page, key);
      const state = await win(page);
      if (goal === 'top') assert.ok(state.y <= 1, `${key} stops at ${JSON.stringify(state)}`);
      else assert.ok(state.max - state.y <= 2, `${key} stops at ${JSON.stringify(state)}`);
      assert.equal(await entryInView(page, goal === 'top' ? 1 : timeline.events), true, `${key}: the ${goal} entry is in view`);
    }
    for (const { from, key, sign } of [
      { from: 0.6, key: 'PageUp', sign: -1 },
      { from: 0.3, key: 'PageDown', sign: 1 },
    ]) {
      await go(page, from);
      const moves = [];
      for (let i = 0; i < 5; i++) {
        const before = await win(page);
        await press(page, key);
        moves.push((((await win(page)).y - before.y) * sign) / before.h);
      }
      assert.ok(
        moves.every((m) => m >= 0.5 && m <= 1),
        `${key} moved ${moves.map((m) => m.toFixed(3)).join(', ')} pages`,
      );
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the file chosen by key is in view, and Tab goes on to the diff, which scrolls by keys', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: diffTask.title }).click();
    await page.getByRole('tab', { name: /文件变更/ }).click();
    const files = page.getByRole('listbox', { name: '变更文件' });
    await files.getByRole('option', { name: /big\/all_lines\.txt/ }).click();
    const chosen = () =>
      page.evaluate(() => {
        const list = document.querySelector('[role=listbox]').getBoundingClientRect();
        const e = document.activeElement;
        const r = e.getBoundingClientRect();
        return { focused: e.getAttribute('aria-posinset'), selected: e.getAttribute('aria-selected'), inView: r.top >= list.top - 1 && r.bottom <= list.bottom + 1 };
      });
    for (const { keys, posinset } of [
      { keys: Array(25).fill('ArrowDown'), posinset: '26' },
      { keys: ['End'], posinset: String(FILES) },
      { keys: ['Home'], posinset: '1' },
    ]) {
      for (const key of keys) await page.keyboard.press(key);
      await settled(page);
      assert.deepEqual(await chosen(), { focused: posinset, selected: 'true', inView: true }, keys.join(' '));
    }
    // PageDown and PageUp move the choice by a page: about as many entries as the list shows.
    const shown = await files.evaluate((list) => list.clientHeight / (list.querySelector('[role=option]').getBoundingClientRect().height + 2));
    await press(page, 'PageDown');
    const paged = await chosen();
    const step = Number(paged.focused) - 1;
    assert.ok(step >= shown / 2 && step <= shown, `PageDown moved ${step} entries of ${shown.toFixed(1)} shown`);
    assert.deepEqual(paged, { focused: String(1 + step), selected: 'true', inView: true });
    for (const [key, posinset] of [
      ['PageDown', 1 + 2 * step],
      ['PageUp', 1 + step],
      ['PageUp', 1],
    ]) {
      await press(page, key);
      assert.deepEqual(await chosen(), { focused: String(posinset), selected: 'true', inView: true }, key);
    }
    await press(page, 'Tab');
    const diff = page.getByRole('region', { name: '文件差异' });
    assert.equal(await diff.evaluate((e) => e === document.activeElement && e.scrollHeight > e.clientHeight), true);
    await press(page, 'PageDown');
    assert.ok((await diff.evaluate((e) => e.scrollTop)) > 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
