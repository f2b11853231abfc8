// End-to-end tests of the core through korvale-testbridge: the real command
// dispatcher and event sink, served over loopback HTTP, driving a task run
// against a scripted fake Messages API.
//
//   node --test tests/e2e/bridge.test.mjs
//   KORVALE_TESTBRIDGE=/path/to/korvale-testbridge node --test tests/e2e/bridge.test.mjs
//
// Each test starts its own bridge on a fresh temporary data folder and its
// own fake model API; everything talks to 127.0.0.1 only.

import { test, describe, beforeEach, afterEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeMessagesApi, toolUseReply, endTurnReply, rawReply } from './fake_messages_api.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const bridgePath = path.resolve(repoRoot, process.env.KORVALE_TESTBRIDGE || 'build/korvale-testbridge');

const START_TIMEOUT_MS = 20000;
const RUN_TIMEOUT_MS = 60000;
const TOKEN = 'sk-e2e-secret-token-0123456789';
const TASK_KEYS = [
  'id', 'title', 'description', 'projectId', 'roleId', 'roleVersion', 'providerId', 'model', 'effort',
  'status', 'workspaceMode', 'workspacePath', 'createdAt', 'updatedAt', 'completedAt',
];
const APPROVAL_KEYS = ['id', 'taskId', 'title', 'operation', 'risk', 'impact', 'status', 'createdAt', 'resolvedAt'];

// ---------------------------------------------------------------------------
// Bridge process and its event stream

class Bridge {
  constructor(child, baseUrl, token) {
    this.child = child;
    this.baseUrl = baseUrl;
    this.token = token;
    this.events = []; // {name, data}
    this.waiters = new Set();
    this.sse = null;
    this.stderr = '';
    child.stderr.on('data', (c) => {
      this.stderr += c.toString('utf8');
    });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  static async start(dataDir) {
    assert.ok(fs.existsSync(bridgePath), `test bridge not found at ${bridgePath} (set KORVALE_TESTBRIDGE)`);
    const child = spawn(bridgePath, ['--port', '0', '--data-dir', dataDir, '--memory-credentials'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (c) => {
      stderr += c.toString('utf8');
    });
    const line = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => {
        reject(new Error(`bridge did not print LISTENING within ${START_TIMEOUT_MS} ms; stderr:\n${stderr}`));
      }, START_TIMEOUT_MS);
      child.stdout.on('data', (c) => {
        out += c.toString('utf8');
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(out.slice(0, nl).trim());
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`bridge exited early (code ${code}, signal ${signal}); stderr:\n${stderr}`));
      });
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
    const m = /^LISTENING (http:\/\/127\.0\.0\.1:\d+)\/ (\S+)$/.exec(line);
    assert.ok(m, `unexpected first line from bridge: ${JSON.stringify(line)}`);
    const bridge = new Bridge(child, m[1], m[2]);
    bridge.stderr = stderr;
    await bridge.openEvents();
    return bridge;
  }

  /** Opens the server-sent event stream; resolves once the stream is open. */
  openEvents() {
    return new Promise((resolve, reject) => {
      const req = http.get(
        `${this.baseUrl}/__korvale/events`,
        { headers: { 'X-Korvale-Token': this.token, Accept: 'text/event-stream' } },
        (res) => {
          if (res.statusCode !== 200) {
            reject(new Error(`event stream answered HTTP ${res.statusCode}`));
            res.resume();
            return;
          }
          res.setEncoding('utf8');
          let buffer = '';
          let opened = false;
          res.on('data', (chunk) => {
            buffer += chunk;
            let sep;
            while ((sep = buffer.search(/\r?\n\r?\n/)) >= 0) {
              const frame = buffer.slice(0, sep);
              buffer = buffer.slice(sep).replace(/^\r?\n\r?\n/, '');
              if (!opened) {
                opened = true;
                resolve();
              }
              this.handleFrame(frame);
            }
          });
          res.on('error', () => {});
        },
      );
      req.on('error', (err) => {
        if (!this.closing) reject(err);
      });
      this.sse = req;
    });
  }

  handleFrame(frame) {
    let name = 'message';
    const data = [];
    for (const line of frame.split(/\r?\n/)) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length === 0) return;
    let payload;
    try {
      payload = JSON.parse(data.join('\n'));
    } catch {
      payload = { unparsable: data.join('\n') };
    }
    this.events.push({ name, data: payload });
    for (const waiter of [...this.waiters]) waiter();
  }

  /**
   * Waits for the first event (already received or still to come) with the
   * given name whose payload satisfies `predicate`.
   */
  waitForEvent(name, predicate, description, timeoutMs = RUN_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.events.find((e) => e.name === name && predicate(e.data));
        if (hit) {
          clearTimeout(timer);
          this.waiters.delete(check);
          resolve(hit.data);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        const seen = this.events.map((e) => `${e.name} ${JSON.stringify(e.data)}`).join('\n');
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${name}: ${description}\nevents seen:\n${seen}`));
      }, timeoutMs);
      if (!check()) this.waiters.add(check);
    });
  }

  /** Waits for a korvale://task event carrying the task in the given status. */
  async waitForTaskStatus(taskId, status, timeoutMs = RUN_TIMEOUT_MS) {
    try {
      return await this.waitForEvent(
        'korvale://task',
        (t) => t.id === taskId && t.status === status,
        `task ${taskId} status "${status}"`,
        timeoutMs,
      );
    } catch (err) {
      const detail = await this.invoke('get_task_detail', { id: taskId }).catch((e) => ({ error: String(e) }));
      err.message += `\ntask detail now: ${JSON.stringify(detail, null, 1)}\nbridge stderr:\n${this.stderr}`;
      throw err;
    }
  }

  eventsNamed(name) {
    return this.events.filter((e) => e.name === name).map((e) => e.data);
  }

  /** Sends one command; returns the reply envelope {ok, value} or {ok, error}. */
  async invoke(cmd, args = {}) {
    const { status, text } = await this.post('/__korvale/invoke', { cmd, args });
    assert.equal(status, 200, `invoke ${cmd}: HTTP ${status} ${text}`);
    return JSON.parse(text);
  }

  /**
   * One POST on a fresh connection that is closed afterwards: an idle
   * keep-alive connection would hold up the bridge's shut-down.
   */
  post(route, body, { withToken = true } = {}) {
    const payload = Buffer.from(JSON.stringify(body), 'utf8');
    const headers = { 'Content-Type': 'application/json', 'Content-Length': payload.length };
    if (withToken) headers['X-Korvale-Token'] = this.token;
    return new Promise((resolve, reject) => {
      const req = http.request(`${this.baseUrl}${route}`, { method: 'POST', headers, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
      req.setTimeout(RUN_TIMEOUT_MS, () => req.destroy(new Error(`POST ${route} timed out`)));
      req.on('error', reject);
      req.end(payload);
    });
  }

  /** Sends one command that must succeed; returns its value. */
  async call(cmd, args = {}) {
    const reply = await this.invoke(cmd, args);
    assert.equal(reply.ok, true, `${cmd} ${JSON.stringify(args)} failed: ${reply.error}`);
    return reply.value;
  }

  /** Sends one command that must fail; returns its message. */
  async refuse(cmd, args = {}) {
    const reply = await this.invoke(cmd, args);
    assert.equal(reply.ok, false, `${cmd} ${JSON.stringify(args)} unexpectedly succeeded: ${JSON.stringify(reply.value)}`);
    assert.equal(typeof reply.error, 'string');
    return reply.error;
  }

  async stop() {
    this.closing = true;
    try {
      this.sse?.destroy();
    } catch {}
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        this.child.stdin.end();
      } catch {}
      const timer = setTimeout(() => {
        if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
      }, 3000);
      const hard = setTimeout(() => {
        if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
      }, 8000);
      await this.exited;
      clearTimeout(timer);
      clearTimeout(hard);
    }
  }
}

// ---------------------------------------------------------------------------
// Per-test fixture

const live = new Set();

async function makeFixture() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-e2e-'));
  const dataDir = path.join(root, 'data');
  const projectDir = path.join(root, 'project');
  fs.mkdirSync(dataDir);
  fs.mkdirSync(projectDir);
  const fixture = { root, dataDir, projectDir, api: null, bridge: null };
  live.add(fixture);
  fixture.api = await startFakeMessagesApi();
  fixture.bridge = await Bridge.start(dataDir);
  return fixture;
}

async function disposeFixture(fixture) {
  if (!fixture) return;
  live.delete(fixture);
  await fixture.bridge?.stop();
  await fixture.api?.close();
  fs.rmSync(fixture.root, { recursive: true, force: true });
}

/** Saves an API service pointing at the fake, with a token; returns the Provider. */
async function saveFakeProvider(bridge, api) {
  const provider = await bridge.call('save_provider', {
    input: {
      name: '  Fake API  ',
      baseUrl: `${api.url}/`,
      authType: 'x-api-key',
      defaultModel: 'fake-model',
      maxTokens: 2048,
      token: `  ${TOKEN}  `,
    },
  });
  assert.match(provider.id, /^prov_[0-9a-f]{32}$/);
  assert.equal(provider.name, 'Fake API');
  assert.equal(provider.baseUrl, api.url);
  assert.equal(provider.protocol, 'anthropic-messages');
  assert.equal(provider.authConfigured, true);
  assert.equal(JSON.stringify(provider).includes(TOKEN), false, 'token must not appear in the reply');
  return provider;
}

/** The built-in role that may write files and asks approval for risky shell commands. */
async function writerRole(bridge) {
  const roles = await bridge.call('list_roles');
  assert.ok(Array.isArray(roles) && roles.length >= 4, 'built-in roles listed');
  const role = roles.find((r) => r.id === 'role_debugger');
  assert.ok(role, `role_debugger among ${roles.map((r) => r.id).join(', ')}`);
  assert.equal(role.permissions.writeFiles, true);
  assert.equal(role.permissions.shell, 'auto-low-risk');
  return role;
}

async function addProject(bridge, projectDir) {
  const project = await bridge.call('add_project', { path: projectDir });
  assert.match(project.id, /^proj_[0-9a-f]{32}$/);
  assert.equal(project.available, true);
  return project;
}

async function createIsolatedTask(bridge, { projectId, roleId, providerId, description }) {
  const task = await bridge.call('create_task', {
    input: { description, projectId, roleId, providerId, workspaceMode: 'isolated' },
  });
  assert.match(task.id, /^task_[0-9a-f]{32}$/);
  assert.equal(task.status, 'preparing');
  assert.equal(task.workspaceMode, 'isolated');
  assert.equal(task.workspacePath, null);
  assert.equal(task.completedAt, null);
  return task;
}

function toolResultsOf(request) {
  const msgs = request.body.messages;
  const last = msgs[msgs.length - 1];
  assert.equal(last.role, 'user');
  assert.ok(Array.isArray(last.content), 'last message holds tool results');
  return last.content.filter((b) => b.type === 'tool_result');
}

// ---------------------------------------------------------------------------

describe('korvale-testbridge end to end', () => {
  let fx = null;

  beforeEach(async () => {
    fx = await makeFixture();
  });

  afterEach(async () => {
    const f = fx;
    fx = null;
    await disposeFixture(f);
  });

  after(async () => {
    for (const f of [...live]) await disposeFixture(f);
  });

  test('isolated task: write, approved high-risk shell, completion, diff and apply', async () => {
    const { bridge, api, projectDir } = fx;
    fs.writeFileSync(path.join(projectDir, 'README.md'), '# demo\n');

    const provider = await saveFakeProvider(bridge, api);
    const listed = await bridge.call('list_providers');
    assert.equal(listed.length, 1);
    assert.equal(listed[0].authConfigured, true);

    // The model catalogue of the fake, through the stored token.
    const models = await bridge.call('fetch_models', {
      input: { providerId: provider.id, baseUrl: provider.baseUrl, authType: 'x-api-key' },
    });
    assert.deepEqual(
      models.map((m) => m.id),
      ['fake-model', 'fake-model-mini'],
    );
    const catalogRequest = api.requests.find((r) => r.method === 'GET' && r.path === '/v1/models');
    assert.ok(catalogRequest, 'catalogue requested at /v1/models');
    assert.equal(catalogRequest.headers['x-api-key'], TOKEN);

    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);

    api.enqueue(
      toolUseReply('write_file', { path: 'notes/hello.txt', content: 'hello from the agent\n' }, '先写一个文件。'),
      toolUseReply('run_shell', { command: 'rm -rf build_tmp' }),
      endTurnReply('全部完成。'),
    );

    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: '  添加 hello 文件\n并清理 build_tmp  ',
    });
    assert.equal(task.title, '添加 hello 文件');
    assert.equal(task.description, '添加 hello 文件\n并清理 build_tmp');
    assert.equal(task.providerId, provider.id);
    assert.equal(task.model, 'fake-model');
    assert.equal(task.roleVersion, role.version);

    // The high-risk command waits for approval.
    const pending = await bridge.waitForEvent(
      'korvale://approval',
      (a) => a.taskId === task.id && a.status === 'pending',
      'pending approval',
    );
    assert.match(pending.id, /^appr_[0-9a-f]{32}$/);
    assert.equal(pending.risk, 'high');
    assert.equal(pending.title, '执行高风险命令');
    assert.equal(pending.operation, 'rm -rf build_tmp');
    assert.equal(pending.resolvedAt, null);
    await bridge.waitForTaskStatus(task.id, 'approval');

    const waiting = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(waiting.running, true);
    assert.equal(waiting.task.status, 'approval');
    assert.ok(waiting.approvals.some((a) => a.id === pending.id && a.status === 'pending'));
    assert.ok(fs.existsSync(waiting.task.workspacePath), 'isolated workspace exists');
    assert.equal(fs.existsSync(path.join(projectDir, 'notes', 'hello.txt')), false, 'project untouched during run');

    const pendingList = await bridge.call('list_approvals');
    assert.ok(pendingList.some((a) => a.id === pending.id && a.status === 'pending'));

    const approved = await bridge.call('resolve_approval', { id: pending.id, approve: true });
    assert.equal(approved.id, pending.id);
    assert.equal(approved.status, 'approved');
    assert.deepEqual(Object.keys(approved), APPROVAL_KEYS);
    assert.notEqual(approved.resolvedAt, null);
    await bridge.waitForEvent(
      'korvale://approval',
      (a) => a.id === pending.id && a.status === 'approved',
      'approved approval event',
    );

    const completed = await bridge.waitForTaskStatus(task.id, 'completed');
    assert.notEqual(completed.completedAt, null);
    // Event payloads are value trees with their keys in ascending byte order;
    // command replies keep the record's field order.
    const byteOrder = (keys) => [...keys].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.deepEqual(Object.keys(completed), byteOrder(TASK_KEYS));
    assert.deepEqual(Object.keys(pending), byteOrder(Object.keys(approved)));
    assert.deepEqual(Object.keys(task), TASK_KEYS);

    // What the fake model saw.
    const requests = api.messageRequests();
    assert.equal(requests.length, 3, 'three Messages requests');
    assert.equal(api.unscripted, 0);
    for (const r of requests) {
      assert.equal(r.headers['x-api-key'], TOKEN);
      assert.equal(r.headers['anthropic-version'], '2023-06-01');
      assert.equal(r.headers.authorization, undefined);
      assert.equal(r.body.model, 'fake-model');
      assert.equal(r.body.max_tokens, 2048);
      assert.equal(typeof r.body.system, 'string');
      assert.deepEqual(
        r.body.tools.map((t) => t.name),
        ['list_files', 'read_file', 'search_files', 'write_file', 'edit_file', 'run_shell', 'http_request'],
      );
    }
    assert.deepEqual(requests[0].body.messages, [{ role: 'user', content: '添加 hello 文件\n并清理 build_tmp' }]);
    const writeResults = toolResultsOf(requests[1]);
    assert.equal(writeResults.length, 1);
    assert.equal(writeResults[0].is_error, undefined, `write_file succeeded: ${writeResults[0].content}`);
    const shellResults = toolResultsOf(requests[2]);
    assert.equal(shellResults.length, 1);
    assert.equal(shellResults[0].is_error, undefined, `run_shell succeeded: ${shellResults[0].content}`);
    assert.match(shellResults[0].content, /^退出码：0\n/);

    // The timeline.
    const detail = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(detail.running, false);
    assert.equal(detail.task.status, 'completed');
    const messages = detail.events.map((e) => `${e.kind}:${e.message}`);
    for (const expected of [
      'user:添加 hello 文件\n并清理 build_tmp',
      'status:正在准备工作区',
      'status:隔离工作区已就绪',
      'assistant:先写一个文件。',
      'approval:等待审批：执行高风险命令',
      'approval:已批准',
      'shell:执行命令',
      'shell:命令结束（退出码 0）',
      'assistant:全部完成。',
      'status:任务完成，等待验收',
    ]) {
      assert.ok(messages.includes(expected), `run event ${JSON.stringify(expected)} in ${JSON.stringify(messages)}`);
    }
    assert.ok(
      messages.indexOf('status:任务完成，等待验收') === messages.length - 1,
      'completion is the last run event',
    );

    // Review and apply.
    const diff = await bridge.call('get_task_diff', { id: task.id });
    assert.deepEqual(diff.conflicts, []);
    assert.equal(diff.files.length, 1, JSON.stringify(diff));
    assert.equal(diff.files[0].path, 'notes/hello.txt');
    assert.equal(diff.files[0].status, 'added');
    assert.equal(diff.files[0].binary, false);
    assert.equal(diff.files[0].additions, 1);
    assert.equal(diff.files[0].deletions, 0);
    assert.match(diff.files[0].diff, /\+hello from the agent/);

    const applied = await bridge.call('apply_task', { id: task.id, force: false });
    assert.equal(applied, 1);
    assert.equal(fs.readFileSync(path.join(projectDir, 'notes', 'hello.txt'), 'utf8'), 'hello from the agent\n');
    assert.equal(fs.readFileSync(path.join(projectDir, 'README.md'), 'utf8'), '# demo\n');

    const appliedEvent = await bridge.waitForTaskStatus(task.id, 'applied');
    assert.notEqual(appliedEvent.completedAt, null);
    await bridge.waitForEvent(
      'korvale://event',
      (e) => e.taskId === task.id && e.kind === 'status' && e.message === '已将 1 个文件的修改应用到项目',
      'apply run event',
    );
    const final = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(final.task.status, 'applied');
    assert.deepEqual(await bridge.call('get_task_diff', { id: task.id }), { files: [], conflicts: [] });
    assert.equal(await bridge.refuse('apply_task', { id: task.id, force: false }), '任务已验收结束');
  });

  test('isolated apply: conflict refusal, then forced apply', async () => {
    const { bridge, api, projectDir } = fx;
    fs.mkdirSync(path.join(projectDir, 'src'));
    fs.writeFileSync(path.join(projectDir, 'src', 'app.txt'), 'version 1\n');
    fs.writeFileSync(path.join(projectDir, 'keep.txt'), 'unchanged\n');

    const provider = await saveFakeProvider(bridge, api);
    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);

    api.enqueue(
      toolUseReply('edit_file', { path: 'src/app.txt', old_text: 'version 1', new_text: 'version 2 by agent' }),
      endTurnReply(),
    );
    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Bump the version in src/app.txt',
    });
    await bridge.waitForTaskStatus(task.id, 'completed');
    const edit = toolResultsOf(api.messageRequests()[1]);
    assert.equal(edit[0].is_error, undefined, `edit_file succeeded: ${edit[0].content}`);

    // The user edits the same file in the project after the baseline.
    fs.writeFileSync(path.join(projectDir, 'src', 'app.txt'), 'version 1 edited by user\n');

    const diff = await bridge.call('get_task_diff', { id: task.id });
    assert.deepEqual(
      diff.files.map((f) => [f.path, f.status]),
      [['src/app.txt', 'modified']],
    );
    assert.deepEqual(diff.conflicts, ['src/app.txt']);

    const refusal = await bridge.refuse('apply_task', { id: task.id, force: false });
    assert.ok(refusal.startsWith('CONFLICT:'), `conflict message: ${JSON.stringify(refusal)}`);
    assert.equal(refusal, 'CONFLICT:src/app.txt');
    assert.equal(fs.readFileSync(path.join(projectDir, 'src', 'app.txt'), 'utf8'), 'version 1 edited by user\n');
    const still = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(still.task.status, 'completed', 'a refused apply keeps the status');

    const count = await bridge.call('apply_task', { id: task.id, force: true });
    assert.equal(count, 1);
    assert.equal(fs.readFileSync(path.join(projectDir, 'src', 'app.txt'), 'utf8'), 'version 2 by agent\n');
    assert.equal(fs.readFileSync(path.join(projectDir, 'keep.txt'), 'utf8'), 'unchanged\n');
    await bridge.waitForTaskStatus(task.id, 'applied');
    const detail = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(detail.task.status, 'applied');
    assert.ok(detail.events.some((e) => e.kind === 'status' && e.message === '已将 1 个文件的修改应用到项目'));
  });

  test('isolated discard: count 0, task discarded, project untouched', async () => {
    const { bridge, api, projectDir } = fx;
    fs.writeFileSync(path.join(projectDir, 'main.txt'), 'original\n');

    const provider = await saveFakeProvider(bridge, api);
    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);

    api.enqueue(
      toolUseReply('write_file', { path: 'main.txt', content: 'rewritten\n' }),
      toolUseReply('write_file', { path: 'extra/new.txt', content: 'new\n' }),
      endTurnReply(),
    );
    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Rewrite main.txt',
    });
    await bridge.waitForTaskStatus(task.id, 'completed');

    const diff = await bridge.call('get_task_diff', { id: task.id });
    assert.deepEqual(
      diff.files.map((f) => [f.path, f.status]),
      [
        ['extra/new.txt', 'added'],
        ['main.txt', 'modified'],
      ],
    );
    const detail = await bridge.call('get_task_detail', { id: task.id });
    const workspace = detail.task.workspacePath;
    assert.ok(workspace && fs.existsSync(workspace));

    const restored = await bridge.call('discard_task', { id: task.id });
    assert.equal(restored, 0);
    await bridge.waitForTaskStatus(task.id, 'discarded');
    await bridge.waitForEvent(
      'korvale://event',
      (e) => e.taskId === task.id && e.kind === 'status' && e.message === '已放弃修改，隔离工作区已删除',
      'discard run event',
    );
    const discarded = await bridge.call('get_task_detail', { id: task.id });
    assert.equal(discarded.task.status, 'discarded');
    assert.notEqual(discarded.task.completedAt, null);

    assert.equal(fs.readFileSync(path.join(projectDir, 'main.txt'), 'utf8'), 'original\n');
    assert.equal(fs.existsSync(path.join(projectDir, 'extra')), false);
    assert.deepEqual(fs.readdirSync(projectDir).sort(), ['main.txt']);
    assert.equal(fs.existsSync(workspace), false, 'isolated workspace removed');

    assert.equal(await bridge.refuse('discard_task', { id: task.id }), '任务已验收结束');
    assert.deepEqual(await bridge.call('get_task_diff', { id: task.id }), { files: [], conflicts: [] });
  });

  test('file tools and the review diff each keep their own line rules', async () => {
    const { bridge, api, projectDir } = fx;
    fs.writeFileSync(path.join(projectDir, 'a.txt'), 'one\r\ntwo\nthree');

    const provider = await saveFakeProvider(bridge, api);
    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);

    api.enqueue(
      toolUseReply('read_file', { path: 'a.txt' }),
      toolUseReply('edit_file', { path: 'a.txt', old_text: 'three', new_text: 'THREE' }),
      endTurnReply(),
    );
    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Capitalise the last line of a.txt',
    });
    await bridge.waitForTaskStatus(task.id, 'completed');

    const requests = api.messageRequests();
    assert.equal(requests.length, 3);
    const [read] = toolResultsOf(requests[1]);
    assert.equal(read.is_error, undefined, `read_file succeeded: ${read.content}`);
    // The file tools split at "\n" and drop a "\r" before it.
    assert.equal(read.content, '    1\tone\n    2\ttwo\n    3\tthree');
    const [edit] = toolResultsOf(requests[2]);
    assert.equal(edit.is_error, undefined, `edit_file succeeded: ${edit.content}`);

    // The line diff keeps every line's own ending.
    const diff = await bridge.call('get_task_diff', { id: task.id });
    assert.equal(diff.files.length, 1, JSON.stringify(diff));
    const [file] = diff.files;
    assert.equal(file.path, 'a.txt');
    assert.equal(file.status, 'modified');
    assert.equal(file.additions, 1);
    assert.equal(file.deletions, 1);
    assert.equal(
      file.diff,
      '--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\r\n two\n-three\n\\ No newline at end of file\n' +
        '+THREE\n\\ No newline at end of file\n',
    );
  });

  test('a model answer nested too deep fails the run; the bridge lives on', async () => {
    const { bridge, api, projectDir } = fx;
    const provider = await saveFakeProvider(bridge, api);
    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);

    // An extra key in a content block, nested 100,000 levels: JSON.stringify
    // could not even write it, so the fake sends the text as it is.
    const depth = 100000;
    const deep = '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);
    const head = JSON.stringify(endTurnReply('hi')).replace('"text":"hi"', '"text":"hi","extra":');
    const at = head.indexOf('"extra":') + '"extra":'.length;
    api.enqueue(rawReply(head.slice(0, at) + deep + head.slice(at)));

    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Say hi',
    });
    await bridge.waitForTaskStatus(task.id, 'failed');
    const detail = await bridge.call('get_task_detail', { id: task.id });
    const failure = detail.events.find((e) => e.kind === 'error');
    assert.ok(failure, JSON.stringify(detail.events));
    assert.match(failure.detail ?? '', /API 返回了无法解析的响应: recursion limit exceeded at line 1 column \d+/);
    assert.equal(bridge.child.exitCode, null, 'the bridge is still running');
    assert.equal(bridge.child.signalCode, null, 'the bridge was not killed');

    // The next run goes ahead as usual.
    api.enqueue(endTurnReply('全部完成。'));
    const next = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Say hi again',
    });
    await bridge.waitForTaskStatus(next.id, 'completed');
    const tasks = await bridge.call('list_tasks');
    assert.deepEqual(new Set(tasks.map((t) => t.id)), new Set([task.id, next.id]));
  });

  test('deleting the lock file lets no second process in; the pending approval survives', async () => {
    const { bridge, api, projectDir, dataDir } = fx;
    const provider = await saveFakeProvider(bridge, api);
    const role = await writerRole(bridge);
    const project = await addProject(bridge, projectDir);
    api.enqueue(toolUseReply('run_shell', { command: 'rm -rf build_tmp' }), endTurnReply('全部完成。'));
    const task = await createIsolatedTask(bridge, {
      projectId: project.id,
      roleId: role.id,
      providerId: provider.id,
      description: 'Clean build_tmp',
    });
    const pending = await bridge.waitForEvent(
      'korvale://approval',
      (a) => a.taskId === task.id && a.status === 'pending',
      'pending approval',
    );
    await bridge.waitForTaskStatus(task.id, 'approval');

    // Everything in the data folder that can go while the first process
    // keeps it open: the lock file.
    fs.rmSync(path.join(dataDir, 'korvale.lock'));
    await assert.rejects(Bridge.start(dataDir), (err) => {
      assert.match(err.message, /bridge exited early \(code 1,/);
      assert.ok(
        err.message.includes(`另一个 Korvale 进程正在使用数据文件夹 ${dataDir}，请先关闭它再启动。`),
        err.message,
      );
      return true;
    });

    // Nothing was repaired: the approval still waits and can be given.
    const approvals = await bridge.call('list_approvals');
    assert.deepEqual(
      approvals.map((a) => [a.id, a.status]),
      [[pending.id, 'pending']],
    );
    assert.equal((await bridge.call('get_task_detail', { id: task.id })).task.status, 'approval');
    await bridge.call('resolve_approval', { id: pending.id, approve: true });
    await bridge.waitForTaskStatus(task.id, 'completed');
  });

  test('dispatcher: unknown commands and argument errors', async () => {
    const { bridge } = fx;

    assert.equal(await bridge.refuse('no_such_command'), 'Command no_such_command not found');
    assert.equal(await bridge.refuse('List_tasks'), 'Command List_tasks not found');
    assert.equal(await bridge.refuse('list_tasks '), 'Command list_tasks  not found');

    assert.equal(
      await bridge.refuse('pause_task', {}),
      'invalid args `id` for command `pause_task`: command pause_task missing required key id',
    );
    const nullId = await bridge.refuse('pause_task', { id: null });
    assert.ok(nullId.startsWith('invalid args `id` for command `pause_task`: '), `null id message: ${nullId}`);
    // Asynchronous command: the same text, from the worker.
    assert.equal(
      await bridge.refuse('apply_task', { id: 'task_x' }),
      'invalid args `force` for command `apply_task`: command apply_task missing required key force',
    );
    const wrongType = await bridge.refuse('resolve_approval', { id: 'appr_x', approve: 'true' });
    assert.ok(
      wrongType.startsWith('invalid args `approve` for command `resolve_approval`: '),
      `wrong type message: ${wrongType}`,
    );

    assert.deepEqual(await bridge.call('list_tasks', { unused: 1 }), []);
    assert.deepEqual(await bridge.call('list_providers'), []);
    assert.deepEqual(await bridge.call('list_approvals'), []);
    assert.equal(await bridge.refuse('pause_task', { id: 'task_missing' }), '任务当前没有在运行');
    assert.equal(await bridge.refuse('get_task_detail', { id: 'task_missing' }), '任务不存在');
    assert.equal(await bridge.refuse('resolve_approval', { id: 'appr_missing', approve: true }), '审批请求不存在');
    assert.equal(await bridge.call('delete_provider', { id: 'prov_missing' }), null, 'success without a value is null');

    // The bridge refuses requests without the token.
    const res = await bridge.post('/__korvale/invoke', { cmd: 'list_tasks', args: {} }, { withToken: false });
    assert.notEqual(res.status, 200);
  });
});
