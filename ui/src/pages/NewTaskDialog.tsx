import { useId, useState } from 'react';
import { useApp } from '../core/app';
import { api } from '../core/api';
import type { PromptPreview } from '../lib/types';
import { Button, Choice, ChoiceList, EffortPicker, Field, Modal, ModelInput, PromptViewer, useBusy } from '../components/controls';
import { RoleChoiceList } from '../components/RoleChoiceList';
import { effortForInput, firstMissing, shownEffort } from '../lib/rules';
import { shellLabel } from '../lib/tables';

export function NewTaskDialog() {
  const { projects, roles, providers, newTask, closeNewTask, run, navigate } = useApp();
  const ids = { description: useId(), project: useId(), provider: useId(), model: useId() };

  // Initial values are computed once, when the dialog opens.
  const [description, setDescription] = useState('');
  const [projectId, setProjectId] = useState<string | null>(
    () => newTask.projectId ?? projects.find((p) => p.available)?.id ?? null,
  );
  const [roleId, setRoleId] = useState<string | null>(() => newTask.roleId ?? roles[0]?.id ?? null);
  const [overrideId, setOverrideId] = useState<string | null>(null);
  const [model, setModel] = useState('');
  const [effort, setEffort] = useState<string | null>(null);
  const [workspaceMode, setWorkspaceMode] = useState<'isolated' | 'direct'>('isolated');
  const [preview, setPreview] = useState<PromptPreview | null>(null);
  const [busy, guard] = useBusy();
  const [previewBusy, guardPreview] = useBusy();

  const role = roles.find((r) => r.id === roleId) ?? null;
  const effectiveId = overrideId ?? role?.providerId ?? null;
  const provider = effectiveId ? providers.find((p) => p.id === effectiveId) ?? null : null;
  const missing = firstMissing({ description, projectId, role, provider, model });

  if (preview) {
    const back = () => setPreview(null);
    return (
      <Modal
        eyebrow="EFFECTIVE PROMPT"
        title="有效运行配置"
        description="本次任务发送给 API 的系统提示词与上下文。"
        size="large"
        onClose={back}
        footer={<Button onClick={back}>返回</Button>}
      >
        <PromptViewer sections={preview} />
      </Modal>
    );
  }

  const start = () =>
    guard(async () => {
      if (missing || !projectId || !role) return;
      const task = await run(
        api.createTask({
          description,
          projectId,
          roleId: role.id,
          providerId: overrideId ?? undefined,
          model: model.trim() !== '' ? model : undefined,
          effort: effortForInput(effort),
          workspaceMode,
        }),
      );
      if (task) {
        closeNewTask();
        navigate({ page: 'task', id: task.id });
      }
    });

  const showPrompt = () =>
    guardPreview(async () => {
      if (!role) return;
      const reply = await run(
        api.previewPrompt({
          prompt: role.prompt,
          permissions: role.permissions,
          projectId: projectId ?? undefined,
          description,
          workspaceMode,
        }),
      );
      if (reply) setPreview(reply);
    });

  const roleProvider = role?.providerId ? providers.find((p) => p.id === role.providerId) : undefined;
  const defaultEntry = role?.providerId ? `角色默认（${roleProvider?.name ?? '已删除'}）` : '选择服务…';
  const models = provider?.models ?? [];

  return (
    <Modal
      eyebrow="NEW TASK"
      title="创建任务"
      description="选择角色，让 Agent 在本地项目中开始工作。"
      onClose={closeNewTask}
      footer={
        <>
          {missing ? <span className="footer-hint">还需要：{missing}</span> : null}
          <Button onClick={closeNewTask}>取消</Button>
          <Button variant="primary" busy={busy} disabled={missing !== null} onClick={() => void start()}>
            开始任务
          </Button>
        </>
      }
    >
      <div className="form-grid">
        <Field label="任务描述" htmlFor={ids.description}>
          <textarea
            id={ids.description}
            className="textarea"
            rows={4}
            autoFocus
            placeholder="例如：请检查登录模块，修复邮箱登录失败问题，并补充回归测试。"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </Field>

        <Field label="本地项目" htmlFor={ids.project}>
          <select id={ids.project} className="select" value={projectId ?? ''} onChange={(e) => setProjectId(e.target.value || null)}>
            <option value="">选择项目…</option>
            {projects.map((p) => (
              <option key={p.id} value={p.id} disabled={!p.available}>
                {p.available ? p.name : `${p.name}（不可访问）`}
              </option>
            ))}
          </select>
        </Field>

        <Field label="角色">
          <RoleChoiceList roles={roles} chosen={roleId} onChoose={setRoleId} />
        </Field>

        <div className="form-2">
          <Field label="API 服务" htmlFor={ids.provider} hint={role?.providerId && overrideId === null ? '使用角色默认服务' : undefined}>
            <select id={ids.provider} className="select" value={overrideId ?? ''} onChange={(e) => setOverrideId(e.target.value || null)}>
              <option value="">{defaultEntry}</option>
              {providers.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.authConfigured ? p.name : `${p.name}（未配置凭据）`}
                </option>
              ))}
            </select>
          </Field>
          <Field label="模型" htmlFor={ids.model} hint={models.length === 0 ? '可在 API 服务中拉取模型列表' : '可从列表选择，或手动输入'}>
            <ModelInput id={ids.model} value={model} models={models} placeholder={provider?.defaultModel || '使用服务默认模型'} onChange={(value) => setModel(value)} />
          </Field>
        </div>

        <Field label="推理强度" hint={effort === null ? '使用 API 服务的默认设置，任务中可随时切换' : '任务中可随时切换'}>
          <EffortPicker value={shownEffort(effort, provider)} onChange={setEffort} />
        </Field>

        <Field label="工作区">
          <ChoiceList label="工作区">
            {(
              [
                ['isolated', '创建隔离工作区', '推荐 · 验收后才应用到原项目'],
                ['direct', '直接修改项目目录', '更快 · 可在验收时放弃并还原'],
              ] as const
            ).map(([mode, title, sub]) => (
              <Choice key={mode} selected={workspaceMode === mode} title={title} sub={sub} onChoose={() => setWorkspaceMode(mode)} />
            ))}
          </ChoiceList>
        </Field>

        {role ? (
          <div className="summary">
            <div className="summary-head">
              <strong>本次有效权限</strong>
              <Button variant="text" small busy={previewBusy} onClick={() => void showPrompt()}>
                查看有效提示词
              </Button>
            </div>
            <div className="muted">
              文件修改：{role.permissions.writeFiles ? '允许' : '只读'} · Shell：{shellLabel(role.permissions.shell)} · 网络：
              {role.permissions.apiDomains.length > 0 ? `${role.permissions.apiDomains.length} 个域名免审批（只读请求）` : '均需审批'}
            </div>
          </div>
        ) : null}
      </div>
    </Modal>
  );
}
