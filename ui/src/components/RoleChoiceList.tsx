import type { Role } from '../lib/types';
import { shellLabel } from '../lib/tables';
import { Choice, ChoiceList } from './controls';

interface RoleChoiceListProps {
  roles: Role[];
  chosen: string | null;
  onChoose: (roleId: string) => void;
  /**
   * The role a running task already has. Given when switching a task's role:
   * the list then marks that role and tells the roles apart by what they may
   * do; without it each role shows its description.
   */
  current?: string;
}

/** The roles as a radio list, for a new task and for switching a task's role. */
export function RoleChoiceList({ roles, chosen, onChoose, current }: RoleChoiceListProps) {
  const switching = current !== undefined;
  return (
    <ChoiceList label="角色" oneColumn={switching}>
      {roles.map((r) => (
        <Choice
          key={r.id}
          selected={r.id === chosen}
          clip={!switching}
          title={
            <>
              {r.name} <span className="faint">v{r.version}</span>
              {r.id === current ? <span className="faint">（当前）</span> : null}
            </>
          }
          sub={
            switching ? (
              <>
                {r.permissions.writeFiles ? '可修改文件' : '只读'} · {shellLabel(r.permissions.shell)}
              </>
            ) : (
              r.description || '（无描述）'
            )
          }
          onChoose={() => onChoose(r.id)}
        />
      ))}
    </ChoiceList>
  );
}
