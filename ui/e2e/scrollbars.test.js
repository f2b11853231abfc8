// The page's scrollbars, checked where they are drawn (Chromium with its
// scrollbars shown, as the window shows them): the window keeps its
// scrollbar's place on every page, so the top bar's 新建任务 stays put between
// a page that scrolls and one that does not; a diff shows a scrollbar only the
// way its lines overflow, with their colours up to its edges; the window's
// thumb stands out from its track.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { nav, newPage, reply, settled, setup, until, visible } from './harness.js';
import { longRunTask } from './long_data.js';

const ACTIVE = new Set(['preparing', 'running', 'approval']);
/** How thick the page draws a scrollbar. */
const BAR = 10;

/** Relative luminance of an sRGB colour [r, g, b] (0–255). */
function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('scrollbars', () => {
  let env;
  let timeline;
  let diffTask;

  before(async () => {
    env = await setup({ scrollbars: true });
    const provider = await env.addProvider({ name: '滚动条网关' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# bars\n' }) });
    const ids = { project: project.id, provider: provider.id };
    timeline = (await longRunTask(env.bridge, env.api, ids, '滚动条时间线', { steps: 1, texts: 100 })).task;

    env.api.scripts.set('四种差异', [reply('写好了。')]);
    const created = await env.bridge.invoke('create_task', {
      input: { description: '四种差异：长短宽窄', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
    });
    await until(async () => {
      diffTask = (await env.bridge.invoke('get_task_detail', { id: created.id })).task;
      assert.equal(ACTIVE.has(diffTask.status), false);
    }, { timeout: 30000 });
    const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);
    const wide = 'w'.repeat(3000);
    for (const [rel, text] of [
      ['a_short.txt', lines(3)],
      ['b_tall.txt', lines(400)],
      ['c_wide.txt', [wide, ...lines(2)]],
      ['d_both.txt', [wide, ...lines(400)]],
    ]) {
      const path = join(diffTask.workspacePath, rel);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, `${text.join('\n')}\n`);
    }
  });
  after(async () => env?.close());

  const openTask = async (page, title) => {
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: title }).click();
    await visible(page.getByRole('heading', { level: 1, name: title }));
  };

  test('the top bar\'s 新建任务 stays at one place on every page, one that scrolls or not', async () => {
    const page = await newPage(env.browser, { width: 1360, height: 700 });
    await page.goto(env.bridge.pageUrl);
    const seen = [];
    const look = async (name) => {
      await settled(page, 'main');
      const at = await page.getByRole('banner').getByRole('button', { name: '新建任务' }).evaluate((b) => {
        const r = b.getBoundingClientRect();
        return { left: r.left, right: r.right, scrolls: document.documentElement.scrollHeight > innerHeight, bar: innerWidth - document.documentElement.clientWidth };
      });
      seen.push({ name, ...at });
    };
    for (const item of ['工作台', '任务', '角色', 'API 服务', '项目', '审批']) {
      await nav(page, item);
      await look(item);
    }
    await openTask(page, timeline.title);
    await look('任务详情');
    const shown = JSON.stringify(seen);
    assert.ok(seen.some((s) => s.scrolls) && seen.some((s) => !s.scrolls), `pages that scroll and pages that do not: ${shown}`);
    // The window's scrollbar is drawn where the page scrolls.
    for (const s of seen.filter((s) => s.scrolls)) assert.equal(s.bar, BAR, `the scrollbar on ${s.name}: ${shown}`);
    assert.equal(new Set(seen.map((s) => `${s.left},${s.right}`)).size, 1, `新建任务 on every page: ${shown}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a diff shows a scrollbar only the way its lines overflow, and their colours reach its edges', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await openTask(page, diffTask.title);
    await page.getByRole('tab', { name: /文件变更/ }).click();
    const files = page.getByRole('listbox', { name: '变更文件' });
    const view = page.getByRole('region', { name: '文件差异' });
    for (const { file, down, across } of [
      { file: 'a_short.txt', down: 0, across: 0 },
      { file: 'b_tall.txt', down: BAR, across: 0 },
      { file: 'c_wide.txt', down: 0, across: BAR },
      { file: 'd_both.txt', down: BAR, across: BAR },
      { file: 'a_short.txt', down: 0, across: 0 },
    ]) {
      await files.getByRole('option', { name: new RegExp(file) }).click();
      await visible(view.getByText('+line 2', { exact: true }));
      await settled(page, '[role=region]');
      const box = await view.evaluate((el) => {
        const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth;
        const bottom = el.getBoundingClientRect().top + el.clientTop + el.clientHeight;
        const rows = [...el.querySelectorAll('.diff-add')];
        return {
          down: el.offsetWidth - el.clientLeft * 2 - el.clientWidth,
          across: el.offsetHeight - el.clientTop * 2 - el.clientHeight,
          // How far short of the right edge each line's colour stops (negative: it goes on past it).
          short: Math.max(...rows.map((row) => edge - row.getBoundingClientRect().right)),
          // What the box shows below its last line, where it shows its last line.
          below: el.scrollHeight <= el.clientHeight ? bottom - rows[rows.length - 1].getBoundingClientRect().bottom : 0,
        };
      });
      const shown = `${file}: ${JSON.stringify(box)}`;
      assert.equal(box.down, down, `the scrollbar down, ${shown}`);
      assert.equal(box.across, across, `the scrollbar across, ${shown}`);
      assert.ok(box.short <= 1, `the lines' colour reaches the right edge, ${shown}`);
      assert.ok(box.below <= 1, `no empty strip below the last line, ${shown}`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the window\'s thumb on a long timeline stands out from its track', async () => {
    const page = await newPage(env.browser, { width: 1360, height: 700 });
    await page.goto(env.bridge.pageUrl);
    await openTask(page, timeline.title);
    await page.evaluate(() => scrollTo(0, (document.documentElement.scrollHeight - innerHeight) / 2));
    await settled(page, 'main');
    const { width, height } = page.viewportSize();
    const shot = (await page.screenshot()).toString('base64');
    // The screenshot's pixels, read in a blank page of the same browser.
    const reader = await page.context().newPage();
    const column = await reader.evaluate(
      async ({ shot, x, height }) => {
        const image = new Image();
        image.src = `data:image/png;base64,${shot}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const data = context.getImageData(x, 0, 1, height).data;
        return Array.from({ length: height }, (_, y) => [data[y * 4], data[y * 4 + 1], data[y * 4 + 2]]);
      },
      { shot, x: width - BAR / 2, height },
    );
    await reader.close();
    // The track is the column's most common colour, the thumb its darkest run.
    const counts = new Map();
    for (const c of column) counts.set(c.join(), (counts.get(c.join()) ?? 0) + 1);
    const track = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
    const darkest = column.reduce((d, c) => (luminance(c) < luminance(d) ? c : d));
    const thumb = column.filter((c) => c.join() === darkest.join()).length;
    const ratio = contrast(darkest, track);
    const shown = JSON.stringify({ track, thumb: darkest, length: thumb, ratio: ratio.toFixed(2) });
    assert.ok(ratio >= 3, `the thumb against its track: ${shown}`);
    assert.ok(thumb >= 24, `the thumb is long enough to find and take hold of: ${shown}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
