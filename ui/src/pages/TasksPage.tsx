import { ClipboardList, Plus, Search } from 'lucide-react';
import { useDeferredValue, useMemo, useState } from 'react';
import { useApp } from '../core/app';
import { Button, EmptyState, PageIntro } from '../components/controls';
import { filterMatches, shownTasks, TASK_FILTERS, type TaskFilterId } from '../lib/rules';
import { TaskTable } from '../components/TaskTable';

export function TasksPage() {
  const { tasks, openNewTask } = useApp();
  const [filter, setFilter] = useState<TaskFilterId>('all');
  const [search, setSearch] = useState('');

  // The box shows each key at once; the list follows the text when the page
  // has time, and is filtered once per change of the tasks, filter or text.
  const query = useDeferredValue(search);
  const shown = useMemo(() => shownTasks(tasks, filter, query), [tasks, filter, query]);
  const counts = useMemo(() => TASK_FILTERS.map((f) => tasks.filter((t) => filterMatches(f.id, t.status)).length), [tasks]);

  return (
    <div>
      <PageIntro
        eyebrow="TASKS"
        title="任务"
        description="查看和管理所有 Agent 运行记录。"
        actions={
          <Button variant="primary" icon={<Plus size={16} aria-hidden />} onClick={() => openNewTask()}>
            新建任务
          </Button>
        }
      />
      <div className="row task-filters">
        <div className="chips" role="group" aria-label="任务筛选">
          {TASK_FILTERS.map((f, i) => (
            <button key={f.id} type="button" className={filter === f.id ? 'chip selected' : 'chip'} aria-pressed={filter === f.id} onClick={() => setFilter(f.id)}>
              {f.label}
              <span className="chip-count">{counts[i]}</span>
            </button>
          ))}
        </div>
        <div className="search">
          <Search size={15} aria-hidden />
          <input className="input" type="search" placeholder="搜索任务…" aria-label="搜索任务" value={search} onChange={(e) => setSearch(e.target.value)} />
        </div>
      </div>
      <section className="panel">
        {shown.length === 0 ? (
          <EmptyState icon={<ClipboardList size={22} />} title={tasks.length > 0 ? '没有符合条件的任务' : '还没有任务'} />
        ) : (
          <TaskTable tasks={shown} label="任务" />
        )}
      </section>
    </div>
  );
}
