// The diff is as wide as its widest line as it shows on screen, whatever the
// line's script: a line of decomposed accents has more code points than an
// ASCII line yet shows narrower, and the ASCII line sets the width. Scrolled
// fully right, the wheel moves the view only up and down, and every line's
// colour reaches the end.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { nav, newPage, reply, setup, until, visible } from './harness.js';

const ACTIVE = new Set(['preparing', 'running', 'approval']);
/** 3,130 code points: an e and a combining acute accent, 1,565 times. */
const ACCENTS = 'e\u0301'.repeat(1565);
/** 2,909 ASCII characters. */
const ASCII = '0123456789'.repeat(291).slice(0, 2909);
const FILLER = 200;

describe('the width of a diff', () => {
  let env;
  let task;

  before(async () => {
    env = await setup();
    const provider = await env.addProvider({ name: '宽度网关' });
    const project = await env.bridge.invoke('add_project', { path: env.projectDir({ 'README.md': '# width\n' }) });
    env.api.scripts.set('宽行', [reply('写好了。')]);
    const created = await env.bridge.invoke('create_task', {
      input: { description: '宽行：重音和长行', projectId: project.id, roleId: 'role_debugger', providerId: provider.id, workspaceMode: 'isolated' },
    });
    await until(async () => {
      task = (await env.bridge.invoke('get_task_detail', { id: created.id })).task;
      assert.equal(ACTIVE.has(task.status), false);
    }, { timeout: 30000 });
    // The accented line first; the ASCII line after a screenful of short ones.
    const filler = Array.from({ length: FILLER }, (_, i) => `short ${i + 1}`);
    const path = join(task.workspacePath, 'wide/lines.txt');
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, `${[ACCENTS, ...filler, ASCII, ...filler].join('\n')}\n`);
  });
  after(async () => env?.close());

  /** The rendered width of a diff line's text, found by its start. */
  const textWidth = (view, start) =>
    view.evaluate((el, start) => {
      const row = [...el.querySelectorAll('.diff-line')].find((r) => r.textContent.startsWith(start));
      if (!row) return null;
      const range = document.createRange();
      range.selectNodeContents(row);
      return range.getBoundingClientRect().width;
    }, start);

  test('the scroll width is the widest line as shown, and its colour reaches the end', async () => {
    const page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, '任务');
    await page.getByRole('row').filter({ hasText: '宽行：重音和长行' }).click();
    await page.getByRole('tab', { name: /文件变更/ }).click();
    const view = page.locator('.diff-view');
    await visible(view.getByText('+short 1', { exact: true }));

    const accents = await textWidth(view, `+${ACCENTS.slice(0, 10)}`);
    const widthAtTop = await view.evaluate((el) => el.scrollWidth);
    const lineAt = (n) => view.evaluate((el, n) => (el.scrollTop = n * 19 - 100), n);
    await lineAt(FILLER + 2);
    let ascii = null;
    await until(async () => assert.ok((ascii = await textWidth(view, `+${ASCII.slice(0, 10)}`)) !== null));
    assert.ok(ascii > accents, `the ASCII line (${ascii} px) shows wider than the accents (${accents} px)`);
    // The text and the line's padding of 12 px on either side.
    const widest = ascii + 24;
    const width = await view.evaluate((el) => el.scrollWidth);
    assert.ok(Math.abs(widthAtTop - widest) <= 2, `scroll width ${widthAtTop} at the top, widest line ${widest}`);
    assert.equal(width, widthAtTop, 'the scroll width by the ASCII line');

    // Fully right, on the ASCII line: the wheel moves the view only up and down.
    const right = await view.evaluate((el) => (el.scrollLeft = el.scrollWidth - el.clientWidth));
    const at = await view.boundingBox();
    await page.mouse.move(at.x + 200, at.y + 200);
    for (const dy of [-300, -2000, 400]) {
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(150);
      const now = await view.evaluate((el) => ({ left: el.scrollLeft, width: el.scrollWidth }));
      assert.deepEqual(now, { left: right, width }, `after a wheel of ${dy}`);
    }
    // Every line in view is coloured up to the view's right edge.
    const reach = await view.evaluate((el) => {
      const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth;
      return [...el.querySelectorAll('.diff-add')].map((row) => edge - row.getBoundingClientRect().right);
    });
    assert.ok(reach.length > 10);
    for (const gap of reach) assert.ok(gap <= 1, `a line's colour stops ${gap} px short of the edge`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
