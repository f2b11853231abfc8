// The API services page and the provider editor against the real core and the fake service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { cardNamed, gate, gone, interceptCommands, nav, newPage, recordCommands, screenshot, setup, text, toasts, until, visible } from './harness.js';

describe('API services page', () => {
  let env;
  let page;

  before(async () => {
    env = await setup();
    page = await newPage(env.browser);
    await page.goto(env.bridge.pageUrl);
    await nav(page, 'API 服务');
  });
  after(async () => env?.close());

  const card = (name) => cardNamed(page, name);
  const providers = () => env.bridge.invoke('list_providers');

  test('shows the empty state and the credential notice', async () => {
    await visible(page.getByRole('heading', { level: 1, name: 'API 服务' }));
    await visible(page.getByText('还没有 API 服务'));
    await visible(page.getByText('添加一个兼容服务，例如填写 Base URL、Token 和模型名称。'));
    await visible(page.getByText('凭据只保存在系统凭据管理器中'));
    await screenshot(page, 'providers-empty');
  });

  test('adds a service, fetches its models and saves it', async () => {
    await page.getByRole('button', { name: '添加服务' }).click();
    const editor = page.getByRole('dialog', { name: '添加 API 服务' });
    await visible(editor);
    // The name field takes the focus on opening.
    assert.equal(await editor.getByLabel('服务名称').evaluate((el) => el === document.activeElement), true);
    const save = editor.getByRole('button', { name: '保存' });
    const fetchButton = editor.getByRole('button', { name: '拉取模型' });
    assert.equal(await save.isDisabled(), true);
    assert.equal(await fetchButton.isDisabled(), true);
    await visible(editor.getByText('尚未拉取'));
    await visible(editor.getByText('保存到系统凭据管理器，不会显示或写入日志。'));

    await editor.getByLabel('服务名称').fill('网关 A');
    await editor.getByLabel('Base URL').fill(`${env.api.origin}/v1/`);
    // The catalogue hint drops the trailing "/" and "/v1" before adding "/v1/models".
    await visible(editor.getByText(`留空则使用 ${env.api.origin}/v1/models`));
    assert.equal(await save.isEnabled(), true);
    await editor.getByLabel('认证 Token').fill('  sk-ant-test-token-0001  ');
    // Clearing the output-token field stores 8192.
    await editor.getByLabel('最大输出 Tokens').fill('');

    await fetchButton.click();
    await visible(editor.getByText('已拉取 2 个模型'));
    const chips = editor.getByRole('button', { name: /^fake-model/ });
    assert.deepEqual(await chips.allTextContents(), ['fake-model', 'fake-model-pro']);
    // With no default model the first fetched one becomes the default.
    assert.equal(await editor.getByLabel('默认模型').inputValue(), 'fake-model');
    const request = env.api.modelRequests.at(-1);
    assert.equal(request.headers.authorization, 'Bearer sk-ant-test-token-0001');
    assert.equal(request.headers['anthropic-version'], '2023-06-01');
    // A chip click sets the default model.
    await editor.getByRole('button', { name: 'fake-model-pro' }).click();
    assert.equal(await editor.getByLabel('默认模型').inputValue(), 'fake-model-pro');
    await editor.getByRole('radiogroup', { name: '推理强度' }).getByRole('radio', { name: '高', exact: true }).click();
    await screenshot(page, 'provider-editor');
    await save.click();
    await visible(toasts(page).getByText('服务已添加'));
    await gone(editor);

    const c = card('网关 A');
    await visible(c);
    await visible(c.getByText('已配置'));
    await visible(c.getByText('2 个 · 高'));
    await visible(c.getByText('Bearer Token'));
    await visible(c.getByText('fake-model-pro', { exact: true }));
    const [stored] = await providers();
    assert.equal(stored.maxTokens, 8192);
    assert.equal(stored.defaultModel, 'fake-model-pro');
    assert.equal(stored.defaultEffort, 'high');
    assert.equal(stored.authConfigured, true);
    assert.deepEqual(stored.models.map((m) => m.id), ['fake-model', 'fake-model-pro']);
    // No token ever comes back to the page.
    assert.equal(JSON.stringify(stored).includes('sk-ant-test-token-0001'), false);
    await screenshot(page, 'providers');
  });

  test('tests the connection and shows the result on the card', async () => {
    const c = card('网关 A');
    await c.getByRole('button', { name: '测试连接' }).click();
    await visible(c.getByText('连接成功，模型 fake-model-pro 已响应'));
    const request = env.api.requests.at(-1);
    assert.equal(request.headers.authorization, 'Bearer sk-ant-test-token-0001');
    assert.equal(request.body.model, 'fake-model-pro');
  });

  test('editing without touching the token keeps the stored credential', async () => {
    const c = card('网关 A');
    await c.getByRole('button', { name: '编辑配置' }).click();
    const editor = page.getByRole('dialog', { name: '编辑 网关 A' });
    await visible(editor);
    const token = editor.getByLabel('认证 Token');
    assert.equal(await token.getAttribute('placeholder'), '••••••••（已保存）');
    assert.equal(await token.inputValue(), '');
    await visible(editor.getByText('已保存凭据。留空表示保持不变。'));
    await visible(editor.getByText(/^2 个 · 上次拉取 /));
    await editor.getByLabel('服务名称').fill('网关 A2');
    await editor.getByRole('button', { name: '保存' }).click();
    await visible(toasts(page).getByText('服务已更新'));
    await gone(editor);
    const c2 = card('网关 A2');
    await visible(c2.getByText('Bearer Token'));
    await visible(c2.getByText('已配置'));
    const [stored] = await providers();
    assert.equal(stored.authConfigured, true);
    assert.equal(stored.name, '网关 A2');
  });

  test('deleting the stored credential ignores a typed token', async () => {
    const c = card('网关 A2');
    await c.getByRole('button', { name: '编辑配置' }).click();
    const editor = page.getByRole('dialog', { name: '编辑 网关 A2' });
    const token = editor.getByLabel('认证 Token');
    await token.fill('sk-should-not-be-sent');
    await editor.getByLabel('删除已保存的凭据').check();
    assert.equal(await token.isDisabled(), true);
    const before = env.api.modelRequests.length;
    await editor.getByRole('button', { name: '拉取模型' }).click();
    // The typed token is not sent; whatever the core does, it never uses it.
    await until(async () => assert.ok(env.api.modelRequests.length > before || (await editor.locator('.result-bad').count()) > 0));
    for (const r of env.api.modelRequests.slice(before)) assert.notEqual(r.headers.authorization, 'Bearer sk-should-not-be-sent');
    await editor.getByRole('button', { name: '保存' }).click();
    await visible(toasts(page).getByText('服务已更新'));
    await gone(editor);
    await visible(c.getByText('缺少凭据'));
    await visible(c.getByText('未配置'));
    assert.equal(await c.getByRole('button', { name: '测试连接' }).isDisabled(), true);
    const [stored] = await providers();
    assert.equal(stored.authConfigured, false);
  });

  test('an x-api-key service, a failed fetch and a fetch that keeps the default model', async () => {
    await page.getByRole('button', { name: '添加服务' }).click();
    const editor = page.getByRole('dialog', { name: '添加 API 服务' });
    await editor.getByLabel('服务名称').fill('网关 B');
    await editor.getByLabel('Base URL').fill(env.api.origin);
    await editor.getByLabel('认证方式').selectOption('x-api-key');
    await editor.getByLabel('认证 Token').fill('key-b-0002');
    await editor.getByLabel('默认模型').fill('my-own-model');
    // An invalid catalogue address: the failure shows in the editor, not as a toast.
    await editor.getByLabel('模型列表地址（可选）').fill('ftp://example.invalid/models');
    await editor.getByRole('button', { name: '拉取模型' }).click();
    const bad = editor.locator('.result-bad');
    await visible(bad);
    assert.ok((await text(bad)).length > 0);
    assert.equal(await toasts(page).locator('.toast-error').count(), 0);
    await editor.getByLabel('模型列表地址（可选）').fill('');
    await editor.getByRole('button', { name: '拉取模型' }).click();
    await visible(editor.getByText('已拉取 2 个模型'));
    assert.equal(env.api.modelRequests.at(-1).headers['x-api-key'], 'key-b-0002');
    assert.equal(await editor.getByLabel('默认模型').inputValue(), 'my-own-model');
    await editor.getByRole('button', { name: '保存' }).click();
    await visible(toasts(page).getByText('服务已添加'));
    const c = card('网关 B');
    await visible(c.getByText('x-api-key', { exact: true }));
    await visible(c.getByText('my-own-model'));
  });

  test('a refused save keeps the editor open with an error toast', async () => {
    await page.getByRole('button', { name: '添加服务' }).click();
    const editor = page.getByRole('dialog', { name: '添加 API 服务' });
    await editor.getByLabel('服务名称').fill('坏地址');
    await editor.getByLabel('Base URL').fill('localhost-no-scheme');
    await editor.getByRole('button', { name: '保存' }).click();
    await visible(toasts(page).locator('.toast-error').filter({ hasText: '必须是有效的 http(s) 地址' }));
    await visible(editor);
    await editor.getByRole('button', { name: '取消' }).click();
    await gone(editor);
    assert.equal((await providers()).length, 2);
  });

  test('deleting asks first; Cancel keeps the service, OK removes it', async () => {
    const c = card('网关 B');
    await env.bridge.answerDialogs(false);
    await c.getByRole('button', { name: '删除' }).click();
    await until(async () => {
      const asked = await env.bridge.dialogs();
      assert.equal(asked.at(-1).title, '删除服务');
      assert.equal(asked.at(-1).message, '删除 API 服务「网关 B」及其保存的凭据？');
    });
    await page.waitForTimeout(300);
    await visible(c);
    await env.bridge.answerDialogs(true);
    await c.getByRole('button', { name: '删除' }).click();
    await visible(toasts(page).getByText('服务已删除'));
    await gone(c);
    assert.deepEqual((await providers()).map((p) => p.name), ['网关 A2']);
    assert.deepEqual(page.errors, []);
  });
});

describe('API services page: one test per service, and the output-token limit as typed', () => {
  let env;

  before(async () => {
    env = await setup();
  });
  after(async () => env?.close());

  const card = cardNamed;

  test('a running connection test keeps only its own button busy', async () => {
    const first = await env.addProvider({ name: '服务甲', defaultModel: 'fake-model' });
    await env.addProvider({ name: '服务乙', defaultModel: 'fake-model-pro' });
    const page = await newPage(env.browser);
    const held = gate();
    await interceptCommands(page, async (cmd, args) => {
      if (cmd === 'test_provider' && args.id === first.id) await held.wait();
      return undefined;
    });
    await page.goto(env.bridge.pageUrl);
    await nav(page, 'API 服务');
    const a = card(page, '服务甲').getByRole('button', { name: '测试连接' });
    const b = card(page, '服务乙').getByRole('button', { name: '测试连接' });

    await a.click();
    await until(async () => assert.equal(await a.getAttribute('aria-busy'), 'true'));
    assert.equal(await a.isDisabled(), true);
    assert.equal(await b.getAttribute('aria-busy'), null);
    assert.equal(await b.isEnabled(), true);
    await screenshot(page, 'provider-test-running');

    // The other service tests and shows its result while the first is still out.
    await b.click();
    await visible(card(page, '服务乙').getByText('连接成功，模型 fake-model-pro 已响应'));
    assert.equal(await a.getAttribute('aria-busy'), 'true');
    assert.equal(await card(page, '服务甲').locator('.result-ok, .result-bad').count(), 0);

    held.open();
    await visible(card(page, '服务甲').getByText('连接成功，模型 fake-model 已响应'));
    await until(async () => assert.equal(await a.getAttribute('aria-busy'), null));
    assert.equal(await a.isEnabled(), true);
    await page.context().close();
  });

  test('a fractional output-token limit is sent as typed and the core\'s refusal is shown', async () => {
    const page = await newPage(env.browser);
    const sent = recordCommands(page);
    await page.goto(env.bridge.pageUrl);
    await nav(page, 'API 服务');
    const before = (await env.bridge.invoke('list_providers')).length;
    await page.getByRole('button', { name: '添加服务' }).click();
    const editor = page.getByRole('dialog', { name: '添加 API 服务' });
    await editor.getByLabel('服务名称').fill('小数网关');
    await editor.getByLabel('Base URL').fill(env.api.origin);
    await editor.getByLabel('默认模型').fill('fake-model');
    await editor.getByLabel('最大输出 Tokens').fill('1000.5');
    await editor.getByRole('button', { name: '保存' }).click();

    const error = toasts(page).locator('.toast-error');
    await visible(error);
    const [saved] = sent.filter((c) => c.cmd === 'save_provider');
    assert.equal(saved.args.input.maxTokens, 1000.5);
    // The page shows the core's own answer to exactly that input.
    const refusal = await env.bridge.invoke('save_provider', { input: saved.args.input }).then(
      () => assert.fail('the core should refuse a fractional limit'),
      (e) => e.message,
    );
    assert.equal(await text(error), refusal);
    await visible(editor);
    assert.equal((await env.bridge.invoke('list_providers')).length, before);

    // A whole number typed afterwards saves.
    await editor.getByLabel('最大输出 Tokens').fill('1024');
    await editor.getByRole('button', { name: '保存' }).click();
    await visible(toasts(page).getByText('服务已添加', { exact: true }));
    const stored = (await env.bridge.invoke('list_providers')).find((p) => p.name === '小数网关');
    assert.equal(stored.maxTokens, 1024);
    await page.context().close();
  });
});
