import { useState } from 'react';
import { api } from '../../core/api';
import { useApp } from '../../core/app';
import { Button, Modal, useBusy } from '../../components/controls';
import { RoleChoiceList } from '../../components/RoleChoiceList';

export function SwitchRoleDialog({ taskId, currentRoleId, onClose }: { taskId: string; currentRoleId: string; onClose: () => void }) {
  const { roles, run } = useApp();
  const [chosen, setChosen] = useState(currentRoleId);
  const [busy, guard] = useBusy();

  const submit = () =>
    guard(async () => {
      const task = await run(api.switchRole(taskId, chosen), '角色已切换，继续任务后生效');
      if (task) onClose();
    });

  return (
    <Modal
      eyebrow="SWITCH ROLE"
      title="切换角色"
      description="保留当前对话历史和工作区修改，从下一轮开始使用新角色的提示词与权限。"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={chosen === currentRoleId} onClick={() => void submit()}>
            切换
          </Button>
        </>
      }
    >
      <RoleChoiceList roles={roles} chosen={chosen} current={currentRoleId} onChoose={setChosen} />
    </Modal>
  );
}
