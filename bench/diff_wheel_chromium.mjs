// The diff under the wheel in headless Chromium, the yardstick for the
// window's figures in bench/diff_wheel_bench.sh: on a data folder prepared
// there, the test bridge serves the page; for each case the task's diff is
// opened in a fresh page of the window probe's size, the file chosen, the
// diff scrolled to a line, and the wheel turned as tests/app/wheel_probe.py
// turns it in the window (clicks down then up, 40 ms apart, each moving the
// diff as far as a click moves it there), with the same page-side recording
// (tests/app/wheel_page.js).
// Prints one JSON line per case: { name, title, path, pause, clicks, choose_ms, rounds },
// the rounds as the window probe gives them.
//
//   node bench/diff_wheel_chromium.mjs <korvale-testbridge> <data folder> <cases JSON>
//   a case: { "name", "title", "path", "line", "pause", "clicks", "rounds" }
//
// Uses the browser-test harness (ui/e2e/harness.js), so ui/node_modules must
// be installed.
import { readFileSync } from 'node:fs';
import { launchBrowser, newPage, startBridge } from '../ui/e2e/harness.js';

const [bridgePath, dataDir, casesText] = process.argv.slice(2);
if (!bridgePath || !dataDir || !casesText) {
  console.error('usage: node bench/diff_wheel_chromium.mjs <korvale-testbridge> <data folder> <cases JSON>');
  process.exit(2);
}
const PAGE_HELPERS = readFileSync(new URL('../tests/app/wheel_page.js', import.meta.url), 'utf8');
/** How far one wheel click moves the diff in the window. */
const CLICK_PX = 72;

process.env.KORVALE_TESTBRIDGE = bridgePath;
const bridge = await startBridge(dataDir);

async function run(browser, c) {
  const page = await newPage(browser, { width: 1200, height: 860 });
  // The bridge would otherwise compress each reply, a cost the window never pays.
  await page.context().setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  try {
    await page.goto(bridge.pageUrl);
    await page.evaluate(PAGE_HELPERS);
    // Page functions run as given (not as text): the page's policy allows no eval.
    const probe = (method, ...args) => page.evaluate(({ method, args }) => window.__probe[method](...args), { method, args });
    await probe('until', '.task-row', c.title, true);
    await probe('until', '[role=tab]', '文件变更', true);
    await probe('until', '.diff-view .diff-line');
    const chosen = await probe('choose', c.path);
    const box = await probe('place', c.line);
    await page.mouse.move(box[0] + box[2] / 3, box[1] + box[3] / 2);
    const rounds = [];
    for (let i = 0; i < c.rounds; i++) {
      await page.waitForTimeout(c.pause * 1000);
      await probe('watch', 500);
      for (const dy of [CLICK_PX, -CLICK_PX]) {
        for (let k = 0; k < c.clicks; k++) {
          await page.mouse.wheel(0, dy);
          await page.waitForTimeout(40);
        }
      }
      rounds.push(await probe('result'));
    }
    return { name: c.name, title: c.title, path: c.path, pause: c.pause, clicks: c.clicks, choose_ms: chosen === null ? null : Math.round(chosen * 10) / 10, rounds };
  } finally {
    await page.context().close();
  }
}

const browser = await launchBrowser();
try {
  for (const c of JSON.parse(casesText)) console.log(JSON.stringify(await run(browser, c)));
} finally {
  await browser.close();
  await bridge.stop();
}
