// The diff review's opening in headless Chromium, the yardstick for the
// desktop window's own figure in bench/window_bench.sh: on a data folder
// prepared there, the test bridge serves the page; each run loads it afresh,
// opens the first recent task from the overview and times the click on
// "文件变更" until the file list and the diff show: from the click's pointer
// event to the animation frame after the one that first finds both in the
// page (bench/page_bench.mjs stops at that first one), so that the frame
// showing them has been laid out and painted, as the window's figure, taken
// from the screen, requires.
// Prints one JSON line: core_s (get_task_diff on its own, as the page asks
// it, uncompressed) and show_s, the medians of the runs, and runs_s.
//
//   node bench/diff_open_chromium.mjs <korvale-testbridge> <data folder> [runs]
//
// Uses the browser-test harness (ui/e2e/harness.js), so ui/node_modules must
// be installed.
import { spawn } from 'node:child_process';
import { launchBrowser, newPage } from '../ui/e2e/harness.js';

const [bridgePath, dataDir, runsText = '5'] = process.argv.slice(2);
if (!bridgePath || !dataDir) {
  console.error('usage: node bench/diff_open_chromium.mjs <korvale-testbridge> <data folder> [runs]');
  process.exit(2);
}
const RUNS = Number(runsText);

// The bridge runs until its standard input ends.
const bridge = spawn(bridgePath, ['--port', '0', '--data-dir', dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
const started = await new Promise((resolve, reject) => {
  let out = '';
  bridge.stdout.on('data', (chunk) => {
    out += chunk;
    const match = /^LISTENING (\S+) ([0-9a-f]+)\n/.exec(out);
    if (match) resolve({ origin: match[1], token: match[2] });
  });
  bridge.on('exit', (code) => reject(new Error(`korvale-testbridge exited with ${code}`)));
});
const { origin, token } = started;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

/** Milliseconds for get_task_diff through the bridge, uncompressed. */
async function coreTime(id) {
  const t0 = performance.now();
  const res = await fetch(`${origin}__korvale/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Accept-Encoding': 'identity', 'X-Korvale-Token': token },
    body: JSON.stringify({ cmd: 'get_task_diff', args: { id } }),
  });
  await res.text();
  return performance.now() - t0;
}

/** One fresh page: milliseconds from the click on the tab until the list and the diff show. */
async function openDiff(browser) {
  const page = await newPage(browser, { width: 1360, height: 860 });
  // The bridge would otherwise compress each reply, a cost the window never pays.
  await page.context().setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  await page.addInitScript(() => {
    addEventListener('pointerdown', (e) => (window.__clickedAt ??= e.timeStamp), true);
  });
  try {
    await page.goto(`${origin}?token=${token}`);
    await page.locator('.task-row').first().click();
    const tab = page.getByRole('tab', { name: /文件变更/ });
    await tab.waitFor();
    await page.waitForTimeout(500);
    await page.evaluate(() => (window.__clickedAt = undefined));
    await tab.click();
    return await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const end = performance.now() + 60000;
          const shown = () =>
            document.querySelector('[role="listbox"] [role="option"]') !== null &&
            (document.querySelector('.diff-view')?.textContent ?? '').includes('line 00001');
          const tick = () => {
            if (shown()) requestAnimationFrame(() => resolve(performance.now() - window.__clickedAt));
            else if (performance.now() > end) reject(new Error('the list and the diff did not show'));
            else requestAnimationFrame(tick);
          };
          tick();
        }),
    );
  } finally {
    await page.context().close();
  }
}

const browser = await launchBrowser();
try {
  const res = await fetch(`${origin}__korvale/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Korvale-Token': token },
    body: JSON.stringify({ cmd: 'list_tasks', args: {} }),
  });
  const taskId = (await res.json()).value[0].id;
  const core = [];
  const show = [];
  for (let i = 0; i < RUNS; i++) {
    core.push(await coreTime(taskId));
    show.push(await openDiff(browser));
  }
  const seconds = (ms) => Math.round(ms) / 1000;
  console.log(JSON.stringify({ core_s: seconds(median(core)), show_s: seconds(median(show)), runs_s: show.map(seconds) }));
} finally {
  await browser.close();
  bridge.stdin.end();
}
