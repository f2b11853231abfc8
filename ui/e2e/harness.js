// Shared set-up for the browser tests: the test bridge around the real core,
// a scripted stand-in for the Messages API, and Debian's Chromium.
//
// Run from ui/:  KORVALE_TESTBRIDGE=/path/to/korvale-testbridge npm run e2e
// Screenshots of each page land in build/e2e-screenshots/ at the repository root.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');
export const screenshotDir = join(repoRoot, 'build', 'e2e-screenshots');

function bridgePath() {
  const path = process.env.KORVALE_TESTBRIDGE;
  if (!path) throw new Error('set KORVALE_TESTBRIDGE to the path of the korvale-testbridge program');
  if (!existsSync(path)) throw new Error(`KORVALE_TESTBRIDGE points to a missing file: ${path}`);
  return path;
}

/** A fresh temporary folder, removed by the returned cleanup list. */
export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `korvale-e2e-${prefix}-`));
}

/** Writes files (relative path -> text) below a folder. */
export function writeFiles(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }
}

/**
 * Starts the test bridge with its own fresh data folder, or on `existing`,
 * with `env` added to its environment. The bridge stays up while its standard
 * input is open; `stop` closes it and removes the fresh folder.
 */
export async function startBridge(existing = null, env = {}) {
  const dataDir = existing ?? tempDir('data');
  const child = spawn(bridgePath(), ['--port', '0', '--data-dir', dataDir, '--memory-credentials'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const line = await new Promise((resolveLine, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`bridge did not start in time; stderr: ${stderr}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolveLine(out.slice(0, end));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`bridge exited with ${code}; stderr: ${stderr}`));
    });
  });
  const match = /^LISTENING (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]+)$/.exec(line.trim());
  if (!match) throw new Error(`unexpected bridge start line: ${line}`);
  const [, origin, token] = match;
  const headers = { 'Content-Type': 'application/json', 'X-Korvale-Token': token };

  const bridge = {
    origin,
    token,
    dataDir,
    /** The page inside the "desktop shell" (bridge object injected). */
    pageUrl: `${origin}?token=${token}`,
    /** The page as an ordinary browser sees it. */
    browserUrl: `${origin}?token=${token}&shell=none`,
    /** Runs a command; resolves with its value, rejects with its message. */
    async invoke(cmd, args = {}) {
      const res = await fetch(`${origin}__korvale/invoke`, { method: 'POST', headers, body: JSON.stringify({ cmd, args }) });
      const reply = await res.json();
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    },
    /** Queues answers for the next native dialogs (true/false for confirmations, a path or null for folders). */
    async answerDialogs(...answers) {
      const res = await fetch(`${origin}__test/dialog-answers`, { method: 'POST', headers, body: JSON.stringify({ answers }) });
      if (!res.ok) throw new Error(`dialog-answers: HTTP ${res.status}`);
    },
    /** The dialogs the page asked for so far. */
    async dialogs() {
      const res = await fetch(`${origin}__test/dialogs`, { headers });
      return res.json();
    },
    /** Resolves with { code, signal } once the bridge has ended. */
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (existing === null) rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return bridge;
}

function messageText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((b) => (b.type === 'text' ? b.text : b.type === 'tool_result' ? JSON.stringify(b.content) : '')).join('\n');
  return '';
}

/** A Messages API answer with the given content blocks. */
export function reply(content, stopReason) {
  const blocks = typeof content === 'string' ? [{ type: 'text', text: content }] : content;
  return {
    id: `msg_${Math.random().toString(16).slice(2)}`,
    type: 'message',
    role: 'assistant',
    model: 'fake-model',
    content: blocks,
    stop_reason: stopReason ?? (blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn'),
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 10 },
  };
}

let toolCounter = 0;
/** An answer given only after a delay (a step function for a script). */
export function later(ms, answer) {
  return () => new Promise((r) => setTimeout(() => r(answer), ms));
}

/** A tool call block. */
export function toolUse(name, input) {
  toolCounter += 1;
  return { type: 'tool_use', id: `toolu_${toolCounter}_${Date.now()}`, name, input };
}

/**
 * A scripted Messages API on loopback.
 *
 * `scripts` maps a keyword to a list of answers; a request belongs to the first
 * script whose keyword appears in its first user message, and gets the answer
 * at the index of the number of assistant turns already in the conversation.
 * Without a matching script it answers one plain text.
 */
export async function startFakeApi() {
  const api = {
    requests: [],
    modelRequests: [],
    models: [
      { id: 'fake-model', display_name: 'Fake Model', type: 'model' },
      { id: 'fake-model-pro', display_name: 'Fake Model Pro', type: 'model' },
    ],
    scripts: new Map(),
    origin: '',
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && url.pathname === '/v1/models') {
        api.modelRequests.push({ headers: req.headers, query: Object.fromEntries(url.searchParams) });
        send(200, { data: api.models, has_more: false, first_id: api.models[0]?.id ?? null, last_id: api.models.at(-1)?.id ?? null });
        return;
      }
      if (req.method === 'POST' && url.pathname === '/v1/messages') {
        let parsed;
        try {
          parsed = JSON.parse(body);
        } catch {
          send(400, { type: 'error', error: { type: 'invalid_request_error', message: 'bad json' } });
          return;
        }
        api.requests.push({ headers: req.headers, body: parsed });
        const messages = parsed.messages ?? [];
        const first = messages.length > 0 ? messageText(messages[0].content) : '';
        const turn = messages.filter((m) => m.role === 'assistant').length;
        for (const [keyword, steps] of api.scripts) {
          if (first.includes(keyword)) {
            const step = steps[Math.min(turn, steps.length - 1)];
            const answer = typeof step === 'function' ? await step(parsed) : step;
            if (answer && answer.status) send(answer.status, answer.body);
            else send(200, { ...answer, model: parsed.model ?? answer.model });
            return;
          }
        }
        send(200, { ...reply('好的，已完成。'), model: parsed.model ?? 'fake-model' });
        return;
      }
      send(404, { type: 'error', error: { type: 'not_found_error', message: 'not found' } });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  api.origin = `http://127.0.0.1:${server.address().port}`;
  api.stop = () => {
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  };
  /** Requests whose first user message holds the keyword. */
  api.requestsFor = (keyword) => api.requests.filter((r) => messageText(r.body.messages?.[0]?.content).includes(keyword));
  return api;
}

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--disable-dev-shm-usage',
];

/**
 * Debian's Chromium, headless. Playwright hides its scrollbars there unless
 * `scrollbars` asks for them as the window draws them, for checks of the
 * page's layout.
 */
export async function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
}

/** A new page of the given size, with its console errors collected. */
export async function newPage(browser, { width = 1360, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  return page;
}

/** Saves a screenshot of the window as build/e2e-screenshots/<name>.png. */
export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  // What the user sees in the window; fixed and sticky regions stay where they belong.
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

/** Everything one test file needs, started together and stopped together; `scrollbars` as for launchBrowser. */
export async function setup({ scrollbars = false } = {}) {
  const bridge = await startBridge();
  const api = await startFakeApi();
  const browser = await launchBrowser({ scrollbars });
  const dirs = [];
  return {
    bridge,
    api,
    browser,
    /** A fresh project folder with the given files. */
    projectDir(files = { 'README.md': '# demo\n' }) {
      const dir = tempDir('project');
      dirs.push(dir);
      writeFiles(dir, files);
      return dir;
    },
    /** Saves an API service that talks to the fake API (configured: token and default model). */
    async addProvider(overrides = {}) {
      return bridge.invoke('save_provider', {
        input: {
          name: '本地测试服务',
          baseUrl: api.origin,
          authType: 'bearer',
          defaultModel: 'fake-model',
          maxTokens: 8192,
          modelCatalogUrl: '',
          defaultEffort: '',
          token: 'sk-test-secret-1234567890',
          ...overrides,
        },
      });
    },
    /** Fetches a saved service's model list from the fake API, as its editor's fetch button does. */
    async fetchModels(provider) {
      return bridge.invoke('fetch_models', {
        input: { providerId: provider.id, baseUrl: api.origin, modelCatalogUrl: '', authType: 'bearer' },
      });
    },
    async close() {
      await browser.close().catch(() => {});
      await api.stop().catch(() => {});
      await bridge.stop().catch(() => {});
      for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The toast stack (role status). */
export function toasts(page) {
  return page.getByRole('status');
}

/** Clicks a sidebar navigation item. */
export async function nav(page, label) {
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: label, exact: false }).click();
}

/** Retries an assertion until it passes or the time is up; the last failure is rethrown. */
export async function until(check, { timeout = 10000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

/** The card (an article) that shows the given name as a whole text. */
export function cardNamed(page, name) {
  return page.getByRole('article').filter({ has: page.getByText(name, { exact: true }) });
}

/**
 * Waits until the window's position, the focus and the scroll positions of
 * the boxes `boxes` selects have been still for thirty frames.
 */
export function settled(page, boxes) {
  return page.evaluate(
    (boxes) =>
      new Promise((resolve) => {
        let last = null;
        let still = 0;
        const read = () => JSON.stringify([scrollY, document.activeElement?.outerHTML.slice(0, 80), [...document.querySelectorAll(boxes)].map((e) => e.scrollTop)]);
        const tick = () => {
          const now = read();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 30) resolve();
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    boxes,
  );
}

/** Waits until the locator is visible. */
export async function visible(locator, timeout = 10000) {
  await locator.first().waitFor({ state: 'visible', timeout });
  return locator;
}

/** Waits until the locator matches nothing visible. */
export async function gone(locator, timeout = 10000) {
  await locator.first().waitFor({ state: 'hidden', timeout });
}

/** The locator's text with white space collapsed. */
export async function text(locator) {
  return ((await locator.textContent()) ?? '').replace(/\s+/g, ' ').trim();
}

/**
 * Puts a hand between the page and the core: `decide(cmd, args)` answers a
 * command itself ({ ok: false, error } for a failure; it may first wait) or
 * returns undefined to let the real core answer.
 */
export async function interceptCommands(page, decide) {
  await page.route('**/__korvale/invoke', async (route) => {
    const { cmd, args } = route.request().postDataJSON();
    const answer = await decide(cmd, args);
    if (answer === undefined) await route.continue();
    else await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
  });
}

/** Records every command the page sends, as { cmd, args }, in the order sent. */
export function recordCommands(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/__korvale/invoke') sent.push(request.postDataJSON());
  });
  return sent;
}

/** A gate that holds whoever awaits `wait()` until `open()` is called. */
export function gate() {
  let open = () => {};
  const opened = new Promise((resolve) => (open = resolve));
  return { wait: () => opened, open: () => open() };
}
