import { AlertTriangle, Copy, Pencil, Play, Plus, RefreshCw, Trash2, Users } from 'lucide-react';
import { useId, useRef, useState } from 'react';
import { useApp } from '../core/app';
import { api } from '../core/api';
import { failureMessage } from '../core/bridge';
import type { PromptPreview, Role, RoleInput, RoleVersion } from '../lib/types';
import { Button, EmptyPanel, EmptyState, Field, Modal, PageIntro, PromptViewer, Tab, useBusy } from '../components/controls';
import { formatDateTime, formatRelativeTime } from '../lib/format';
import { insertAt, NEW_ROLE_PROMPT, splitDomains, TEMPLATE_VARIABLES } from '../lib/rules';
import { SHELL_PERMISSIONS, shellLabel } from '../lib/tables';

/** The editor's form: the fields of a role input, plus whatever else a copied record carries. */
type RoleForm = RoleInput & { version?: number };

export function RolesPage() {
  const { roles, providers, removeConfirmed, openNewTask } = useApp();
  const [editing, setEditing] = useState<RoleForm | null>(null);

  const newForm = (): RoleForm => ({
    name: '',
    description: '',
    providerId: providers[0]?.id ?? null,
    prompt: NEW_ROLE_PROMPT,
    permissions: { writeFiles: true, shell: 'auto-low-risk', apiDomains: [] },
  });

  const copyForm = (r: Role): RoleForm => ({
    name: `${r.name}（副本）`,
    description: r.description,
    providerId: r.providerId,
    prompt: r.prompt,
    permissions: { ...r.permissions, apiDomains: [...r.permissions.apiDomains] },
  });

  const editForm = (r: Role): RoleForm => ({ ...r, permissions: { ...r.permissions, apiDomains: [...r.permissions.apiDomains] } });

  const remove = (r: Role) =>
    removeConfirmed(`删除角色「${r.name}」？使用该角色的历史任务将无法继续执行。`, '删除角色', () => api.deleteRole(r.id), '角色已删除');

  return (
    <div>
      <PageIntro
        eyebrow="AGENT ROLES"
        title="角色"
        description="用提示词和行为规则定义 Agent 的工作方式，任务中可随时切换。"
        actions={
          <Button variant="primary" icon={<Plus size={16} aria-hidden />} onClick={() => setEditing(newForm())}>
            新建角色
          </Button>
        }
      />
      {roles.length === 0 ? (
        <EmptyPanel icon={<Users size={22} />} title="还没有角色" text="创建一个角色来定义 Agent 的行为。" />
      ) : (
        <div className="grid-cards">
          {roles.map((r) => {
            const provider = r.providerId ? providers.find((p) => p.id === r.providerId) : undefined;
            return (
              <article key={r.id} className="card">
                <div className="card-head">
                  <div className="grow">
                    <div className="card-title ellipsis">{r.name}</div>
                    <div className="muted">{r.description || '（无描述）'}</div>
                  </div>
                  <button type="button" className="icon-btn" aria-label="复制为新角色" title="复制为新角色" onClick={() => setEditing(copyForm(r))}>
                    <Copy size={15} aria-hidden />
                  </button>
                  <button type="button" className="icon-btn danger" aria-label="删除" title="删除" onClick={() => void remove(r)}>
                    <Trash2 size={15} aria-hidden />
                  </button>
                </div>
                <div className="stack role-facts">
                  <div className="muted">{provider?.name ?? '未绑定默认服务'}</div>
                  <div className="muted">
                    {r.permissions.writeFiles ? '可修改文件' : '只读'} · {shellLabel(r.permissions.shell)}
                  </div>
                </div>
                <div className="card-foot">
                  <span className="faint text-small">
                    v{r.version} · {formatRelativeTime(r.updatedAt)}更新
                  </span>
                  <div className="spacer" />
                  <Button small icon={<Play size={14} aria-hidden />} onClick={() => openNewTask({ roleId: r.id })}>
                    使用
                  </Button>
                  <Button small icon={<Pencil size={14} aria-hidden />} onClick={() => setEditing(editForm(r))}>
                    编辑
                  </Button>
                </div>
              </article>
            );
          })}
        </div>
      )}
      {editing ? <RoleEditor initial={editing} onClose={() => setEditing(null)} /> : null}
    </div>
  );
}

type EditorTab = 'edit' | 'preview' | 'history';

export function RoleEditor({ initial, onClose }: { initial: RoleForm; onClose: () => void }) {
  const { providers, projects, run, refresh, toast } = useApp();
  const ids = { name: useId(), description: useId(), prompt: useId(), note: useId(), provider: useId(), domains: useId() };
  const [form, setForm] = useState<RoleForm>(initial);
  const [domainsText, setDomainsText] = useState(initial.permissions.apiDomains.join('\n'));
  const [tab, setTab] = useState<EditorTab>('edit');
  const [preview, setPreview] = useState<PromptPreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [versions, setVersions] = useState<RoleVersion[] | null>(null);
  const [versionsError, setVersionsError] = useState<string | null>(null);
  const [busy, guard] = useBusy();
  const promptRef = useRef<HTMLTextAreaElement>(null);

  const existing = form.id !== undefined;
  const changed = existing && form.prompt !== initial.prompt;

  // Only the fields of a role input travel to the core; domains come from the text field.
  const buildInput = (): RoleInput => ({
    id: form.id,
    name: form.name,
    description: form.description,
    providerId: form.providerId ?? null,
    prompt: form.prompt,
    permissions: { ...form.permissions, apiDomains: splitDomains(domainsText) },
    note: form.note ?? undefined,
  });

  // A failed load is both toasted and kept, so the tab can say so in place
  // of a loading text that would never end.
  const load = async <T,>(operation: Promise<T>, setValue: (value: T) => void, setError: (message: string | null) => void) => {
    setError(null);
    try {
      setValue(await operation);
    } catch (reason) {
      const message = failureMessage(reason);
      toast(message, 'error');
      setError(message);
    }
  };

  const enterTab = (next: EditorTab) => {
    setTab(next);
    if (next === 'preview') {
      setPreview(null);
      const input = buildInput();
      void load(
        api.previewPrompt({
          prompt: input.prompt,
          permissions: input.permissions,
          projectId: projects[0]?.id,
          description: '（任务描述将在创建任务时填写）',
        }),
        setPreview,
        setPreviewError,
      );
    } else if (next === 'history' && form.id) {
      void load(api.listRoleVersions(form.id), setVersions, setVersionsError);
    }
  };

  const failedLoad = (title: string, message: string) => (
    <EmptyState
      icon={<AlertTriangle size={22} />}
      title={title}
      text={message}
      action={
        <Button icon={<RefreshCw size={15} aria-hidden />} onClick={() => enterTab(tab)}>
          重试
        </Button>
      }
    />
  );

  const insertVariable = (key: string) => {
    const text = `{{${key}}}`;
    const area = promptRef.current;
    if (!area) {
      setForm((f) => ({ ...f, prompt: f.prompt + text }));
      return;
    }
    const { value, caret } = insertAt(form.prompt, area.selectionStart, area.selectionEnd, text);
    setForm((f) => ({ ...f, prompt: value }));
    requestAnimationFrame(() => {
      area.focus();
      area.setSelectionRange(caret, caret);
    });
  };

  const restore = (v: RoleVersion) => {
    setForm((f) => ({ ...f, prompt: v.prompt, note: `恢复自 v${v.version}` }));
    setTab('edit');
  };

  const save = () =>
    guard(async () => {
      const saved = await run(api.saveRole(buildInput()), existing ? '角色已保存' : '角色已创建');
      if (saved) {
        await refresh();
        onClose();
      }
    });

  const canSave = form.name.trim() !== '' && form.prompt.trim() !== '';

  return (
    <Modal
      eyebrow="ROLE EDITOR"
      title={existing ? `编辑角色 · v${initial.version ?? ''}` : '新建角色'}
      size="large"
      onClose={onClose}
      footer={
        <>
          {changed ? <span className="footer-hint">提示词已修改，保存后将生成新版本</span> : null}
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={!canSave} onClick={() => void save()}>
            {changed ? '保存为新版本' : '保存'}
          </Button>
        </>
      }
    >
      <div className="tabs" role="tablist">
        <Tab selected={tab === 'edit'} onSelect={() => enterTab('edit')}>
          编辑
        </Tab>
        <Tab selected={tab === 'preview'} onSelect={() => enterTab('preview')}>
          有效提示词预览
        </Tab>
        {existing ? (
          <Tab selected={tab === 'history'} onSelect={() => enterTab('history')}>
            版本记录
          </Tab>
        ) : null}
      </div>

      {tab === 'edit' ? (
        <div className="role-editor" role="tabpanel">
          <div className="form-grid">
            <Field label="角色名称" htmlFor={ids.name}>
              <input id={ids.name} className="input" autoFocus={!existing} placeholder="例如：测试工程师" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
            </Field>
            <Field label="角色描述" htmlFor={ids.description}>
              <input id={ids.description} className="input" placeholder="一句话说明这个角色做什么" value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
            </Field>
            <Field label="角色提示词" htmlFor={ids.prompt} hint="点击下方变量插入到光标位置，运行时会被替换为实际值。">
              <textarea ref={promptRef} id={ids.prompt} className="textarea mono" rows={14} spellCheck={false} value={form.prompt} onChange={(e) => setForm({ ...form, prompt: e.target.value })} />
            </Field>
            <div className="var-chips">
              {TEMPLATE_VARIABLES.map((v) => (
                <button key={v.key} type="button" className="chip small" title={v.hint} onClick={() => insertVariable(v.key)}>
                  {`{{${v.key}}}`}
                </button>
              ))}
            </div>
            {changed ? (
              <Field label="版本说明（可选）" htmlFor={ids.note}>
                <input id={ids.note} className="input" placeholder="例如：增加先复现再修改的规则" value={form.note ?? ''} onChange={(e) => setForm({ ...form, note: e.target.value })} />
              </Field>
            ) : null}
          </div>
          <div className="form-grid">
            <Field label="默认 API 服务" htmlFor={ids.provider} hint="创建任务时可以覆盖。">
              <select id={ids.provider} className="select" value={form.providerId ?? ''} onChange={(e) => setForm({ ...form, providerId: e.target.value || null })}>
                <option value="">不绑定</option>
                {providers.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="文件">
              <label className="check">
                <input type="checkbox" checked={form.permissions.writeFiles} onChange={(e) => setForm({ ...form, permissions: { ...form.permissions, writeFiles: e.target.checked } })} />
                允许修改工作区文件
              </label>
            </Field>
            <Field label="Shell 命令" hint="高风险命令（删除、git push 等）始终需要审批。">
              <div className="radio-list" role="radiogroup" aria-label="Shell 命令">
                {SHELL_PERMISSIONS.map((s) => (
                  <label key={s.value} className="check">
                    <input
                      type="radio"
                      name={`${ids.provider}-shell`}
                      checked={form.permissions.shell === s.value}
                      onChange={() => setForm({ ...form, permissions: { ...form.permissions, shell: s.value } })}
                    />
                    {s.label}
                  </label>
                ))}
              </div>
            </Field>
            <Field label="免审批 API 域名" htmlFor={ids.domains} hint="每行一个。对这些域名的 GET/HEAD 请求自动允许，其余请求需要审批。">
              <textarea id={ids.domains} className="textarea mono" rows={4} spellCheck={false} placeholder="api.github.com" value={domainsText} onChange={(e) => setDomainsText(e.target.value)} />
            </Field>
          </div>
        </div>
      ) : null}

      {tab === 'preview' ? (
        <div role="tabpanel">
          {preview ? (
            <PromptViewer sections={preview} />
          ) : previewError !== null ? (
            failedLoad('无法生成预览', previewError)
          ) : (
            <div className="page-loading">生成预览…</div>
          )}
        </div>
      ) : null}

      {tab === 'history' ? (
        <div role="tabpanel">
          {versionsError !== null ? (
            failedLoad('无法加载版本记录', versionsError)
          ) : versions === null ? (
            <div className="page-loading">加载中…</div>
          ) : (
            versions.map((v) => (
              <details key={v.version} className="version-row">
                <summary>
                  <strong>v{v.version}</strong>
                  <span className="ellipsis grow">
                    {v.note || '（无说明）'}
                  </span>
                  <span className="faint">{formatDateTime(v.createdAt)}</span>
                </summary>
                <div className="version-body">
                  <pre className="pre">{v.prompt}</pre>
                  {v.prompt !== form.prompt ? (
                    <Button small onClick={() => restore(v)}>
                      恢复此版本
                    </Button>
                  ) : null}
                </div>
              </details>
            ))
          )}
        </div>
      ) : null}
    </Modal>
  );
}
