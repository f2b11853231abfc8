import { KeyRound, Plus, ShieldCheck, Trash2 } from 'lucide-react';
import { useId, useState } from 'react';
import { useApp } from '../core/app';
import { api } from '../core/api';
import { failureMessage } from '../core/bridge';
import type { ModelInfo, Provider, ProviderInput } from '../lib/types';
import { Button, EffortPicker, EmptyPanel, Field, Modal, ModelInput, PageIntro, useBusy } from '../components/controls';
import { formatRelativeTime } from '../lib/format';
import { catalogueAddress, isProviderConfigured, parseMaxTokens } from '../lib/rules';
import { effortLabel } from '../lib/tables';

interface TestResult {
  ok: boolean;
  text: string;
}

export function ProvidersPage() {
  const { providers, removeConfirmed } = useApp();
  const [editor, setEditor] = useState<{ provider: Provider | null } | null>(null);
  // Services whose test is in flight; each service's test runs on its own,
  // so one slow service never holds up testing another.
  const [testing, setTesting] = useState<ReadonlySet<string>>(() => new Set());
  const [results, setResults] = useState<Record<string, TestResult>>({});

  const test = async (p: Provider) => {
    if (testing.has(p.id)) return;
    setTesting((ids) => new Set(ids).add(p.id));
    try {
      const text = await api.testProvider(p.id);
      setResults((r) => ({ ...r, [p.id]: { ok: true, text } }));
    } catch (reason) {
      setResults((r) => ({ ...r, [p.id]: { ok: false, text: failureMessage(reason) } }));
    }
    setTesting((ids) => {
      const next = new Set(ids);
      next.delete(p.id);
      return next;
    });
  };

  const remove = (p: Provider) => removeConfirmed(`删除 API 服务「${p.name}」及其保存的凭据？`, '删除服务', () => api.deleteProvider(p.id), '服务已删除');

  return (
    <div>
      <PageIntro
        eyebrow="API CONNECTIONS"
        title="API 服务"
        description="连接符合 Anthropic Messages API 规范的服务，为角色提供模型能力。"
        actions={
          <Button variant="primary" icon={<Plus size={16} aria-hidden />} onClick={() => setEditor({ provider: null })}>
            添加服务
          </Button>
        }
      />
      <div className="notice">
        <ShieldCheck size={18} aria-hidden />
        <div>
          <strong>凭据只保存在系统凭据管理器中</strong>
          <div className="muted">Token 不会写入数据库、日志或提示词，也不会回传到界面；Agent 执行的命令中会移除相关环境变量。</div>
        </div>
      </div>
      {providers.length === 0 ? (
        <EmptyPanel icon={<KeyRound size={22} />} title="还没有 API 服务" text="添加一个兼容服务，例如填写 Base URL、Token 和模型名称。" />
      ) : (
        <div className="grid-cards">
          {providers.map((p) => {
            const configured = isProviderConfigured(p);
            const result = results[p.id];
            return (
              <article key={p.id} className="card">
                <div className="card-head">
                  <div className="grow">
                    <div className="card-title ellipsis">{p.name}</div>
                    <div className="muted text-small">
                      Anthropic Messages API 兼容
                    </div>
                  </div>
                  <span className={configured ? 'pill good' : 'pill warn'}>{configured ? '已配置' : p.authConfigured ? '缺少默认模型' : '缺少凭据'}</span>
                </div>
                <dl className="facts">
                  <div className="span-all">
                    <dt>BASE URL</dt>
                    <dd className="mono">{p.baseUrl}</dd>
                  </div>
                  <div>
                    <dt>默认模型</dt>
                    <dd>{p.defaultModel || '未设置'}</dd>
                  </div>
                  <div>
                    <dt>可用模型 / 推理</dt>
                    <dd>
                      {p.models.length > 0 ? `${p.models.length} 个` : '未拉取'} · {effortLabel(p.defaultEffort)}
                    </dd>
                  </div>
                  <div>
                    <dt>认证</dt>
                    <dd>{p.authConfigured ? (p.authType === 'bearer' ? 'Bearer Token' : 'x-api-key') : '未配置'}</dd>
                  </div>
                </dl>
                {result ? <div className={result.ok ? 'result-ok' : 'result-bad'}>{result.text}</div> : null}
                <div className="card-foot">
                  <Button small disabled={!configured} busy={testing.has(p.id)} onClick={() => void test(p)}>
                    测试连接
                  </Button>
                  <Button small onClick={() => setEditor({ provider: p })}>
                    编辑配置
                  </Button>
                  <div className="spacer" />
                  <button type="button" className="icon-btn danger" aria-label="删除" title="删除" onClick={() => void remove(p)}>
                    <Trash2 size={16} aria-hidden />
                  </button>
                </div>
              </article>
            );
          })}
        </div>
      )}
      {editor ? <ProviderEditor provider={editor.provider} onClose={() => setEditor(null)} /> : null}
    </div>
  );
}

export function ProviderEditor({ provider, onClose }: { provider: Provider | null; onClose: () => void }) {
  const { run, refresh } = useApp();
  const ids = { name: useId(), base: useId(), auth: useId(), max: useId(), token: useId(), catalog: useId(), model: useId() };
  const [name, setName] = useState(provider?.name ?? '');
  const [baseUrl, setBaseUrl] = useState(provider?.baseUrl ?? '');
  const [authType, setAuthType] = useState(provider?.authType ?? 'bearer');
  const [defaultModel, setDefaultModel] = useState(provider?.defaultModel ?? '');
  const [maxTokens, setMaxTokens] = useState<number>(provider?.maxTokens ?? 8192);
  const [maxTokensText, setMaxTokensText] = useState(String(provider?.maxTokens ?? 8192));
  const [modelCatalogUrl, setModelCatalogUrl] = useState(provider?.modelCatalogUrl ?? '');
  const [defaultEffort, setDefaultEffort] = useState(provider?.defaultEffort ?? '');
  const [token, setToken] = useState('');
  const [deleteToken, setDeleteToken] = useState(false);
  const [models, setModels] = useState<ModelInfo[]>(provider?.models ?? []);
  const [fetched, setFetched] = useState(false);
  const [fetchResult, setFetchResult] = useState<TestResult | null>(null);
  const [fetching, guardFetch] = useBusy();
  const [busy, guard] = useBusy();

  const stored = provider?.authConfigured ?? false;
  const address = catalogueAddress(baseUrl, modelCatalogUrl);
  const tokenToSend = (): string | undefined => {
    if (deleteToken) return undefined;
    const t = token.trim();
    return t === '' ? undefined : t;
  };

  const fetchModels = () =>
    guardFetch(async () => {
      setFetchResult(null);
      try {
        const reply = await api.fetchModels({
          providerId: provider?.id,
          baseUrl,
          modelCatalogUrl,
          authType,
          token: tokenToSend(),
        });
        setModels(reply);
        setFetched(true);
        setFetchResult({ ok: true, text: `已拉取 ${reply.length} 个模型` });
        // Decided when the reply arrives: a model typed meanwhile is kept.
        if (reply.length > 0) setDefaultModel((current) => (current.trim() === '' ? reply[0].id : current));
      } catch (reason) {
        setFetchResult({ ok: false, text: failureMessage(reason) });
      }
    });

  const save = () =>
    guard(async () => {
      const input: ProviderInput = {
        id: provider?.id,
        name,
        baseUrl,
        authType,
        defaultModel,
        maxTokens,
        modelCatalogUrl,
        defaultEffort,
        models: fetched ? models : undefined,
        token: deleteToken ? '' : tokenToSend(),
      };
      const saved = await run(api.saveProvider(input), provider ? '服务已更新' : '服务已添加');
      if (saved) {
        await refresh();
        onClose();
      }
    });

  let modelsHint = '尚未拉取';
  if (models.length > 0) {
    modelsHint = `${models.length} 个`;
    if (!fetched && provider?.modelsFetchedAt) modelsHint += ` · 上次拉取 ${formatRelativeTime(provider.modelsFetchedAt)}`;
  }

  return (
    <Modal
      eyebrow="API SERVICE"
      title={provider ? `编辑 ${provider.name}` : '添加 API 服务'}
      description="填写与 ANTHROPIC_BASE_URL / ANTHROPIC_AUTH_TOKEN 相同的信息即可。"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={name.trim() === '' || baseUrl.trim() === ''} onClick={() => void save()}>
            保存
          </Button>
        </>
      }
    >
      <div className="form-grid">
        <Field label="服务名称" htmlFor={ids.name}>
          <input id={ids.name} className="input" autoFocus placeholder="例如：我的 AI 网关" value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label="Base URL" htmlFor={ids.base} hint="请求将发送到 {Base URL}/v1/messages">
          <input id={ids.base} className="input mono" spellCheck={false} placeholder="https://api.example.com" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
        </Field>
        <div className="form-2 wide-first">
          <Field label="认证方式" htmlFor={ids.auth}>
            <select id={ids.auth} className="select" value={authType} onChange={(e) => setAuthType(e.target.value)}>
              <option value="bearer">Authorization: Bearer（AUTH_TOKEN）</option>
              <option value="x-api-key">x-api-key（API_KEY）</option>
            </select>
          </Field>
          <Field label="最大输出 Tokens" htmlFor={ids.max}>
            <input
              id={ids.max}
              className="input"
              type="number"
              min={256}
              max={128000}
              step={256}
              value={maxTokensText}
              onChange={(e) => {
                setMaxTokensText(e.target.value);
                setMaxTokens(parseMaxTokens(e.target.value));
              }}
            />
          </Field>
        </div>
        <Field label="认证 Token" htmlFor={ids.token} hint={stored ? '已保存凭据。留空表示保持不变。' : '保存到系统凭据管理器，不会显示或写入日志。'}>
          <input
            id={ids.token}
            className="input mono"
            type="password"
            autoComplete="off"
            disabled={deleteToken}
            placeholder={stored ? '••••••••（已保存）' : 'sk-ant-…'}
            value={token}
            onChange={(e) => setToken(e.target.value)}
          />
        </Field>
        {stored ? (
          <label className="check">
            <input type="checkbox" checked={deleteToken} onChange={(e) => setDeleteToken(e.target.checked)} />
            删除已保存的凭据
          </label>
        ) : null}
        <Field label="模型列表地址（可选）" htmlFor={ids.catalog} hint={address ? `留空则使用 ${address}` : '留空则使用 {Base URL}/v1/models'}>
          <input
            id={ids.catalog}
            className="input mono"
            spellCheck={false}
            placeholder="例如：https://api.example.com/v1/models"
            value={modelCatalogUrl}
            onChange={(e) => setModelCatalogUrl(e.target.value)}
          />
        </Field>
        <div className="summary">
          <div className="summary-head">
            <div>
              <strong>可用模型</strong> <span className="muted">{modelsHint}</span>
            </div>
            <Button small busy={fetching} disabled={baseUrl.trim() === '' && modelCatalogUrl.trim() === ''} onClick={() => void fetchModels()}>
              拉取模型
            </Button>
          </div>
          {fetchResult ? <div className={fetchResult.ok ? 'result-ok' : 'result-bad'}>{fetchResult.text}</div> : null}
          {models.length > 0 ? (
            <div className="chips model-chips">
              {models.map((m) => (
                <button key={m.id} type="button" className={m.id === defaultModel ? 'chip small selected' : 'chip small'} title={m.displayName ?? m.id} onClick={() => setDefaultModel(m.id)}>
                  {m.id}
                </button>
              ))}
            </div>
          ) : null}
        </div>
        <Field label="默认模型" htmlFor={ids.model} hint="点击上方模型选择，或手动输入列表中没有的模型名。任务中可单独切换。">
          <ModelInput id={ids.model} value={defaultModel} models={models} placeholder="例如：claude-sonnet-4-5" onChange={(value) => setDefaultModel(value)} />
        </Field>
        <Field label="默认推理强度" hint="新任务的初始值，任务中可随时切换。服务不支持推理参数时请选「默认」。">
          <EffortPicker value={defaultEffort} onChange={setDefaultEffort} />
        </Field>
      </div>
    </Modal>
  );
}
