import { describe, expect, it } from 'vitest';
import { effortLabel, EFFORTS, isActiveStatus, isOpenStatus, shellLabel, TASK_STATUS } from './tables';
import { appendEvent, upsertById } from './lists';

describe('effortLabel', () => {
  it('labels the six efforts and shows unknown values as they are', () => {
    expect(EFFORTS.map((e) => e.value)).toEqual(['', 'low', 'medium', 'high', 'xhigh', 'max']);
    expect(effortLabel('')).toBe('默认');
    expect(effortLabel('xhigh')).toBe('超高');
    expect(effortLabel('turbo')).toBe('turbo');
  });
});

describe('statuses', () => {
  it('knows the active and open statuses', () => {
    expect(['preparing', 'running', 'approval'].every(isActiveStatus)).toBe(true);
    expect(isActiveStatus('paused')).toBe(false);
    expect(isOpenStatus('completed')).toBe(true);
    expect(isOpenStatus('applied')).toBe(false);
    expect(TASK_STATUS.completed.label).toBe('待验收');
  });
  it('labels shell permissions', () => {
    expect(shellLabel('approval-all')).toBe('每条命令需审批');
  });
});

describe('upsertById', () => {
  const list = [{ id: 'a', v: 1 }, { id: 'b', v: 1 }];
  it('replaces a known record where it stands', () => {
    expect(upsertById(list, { id: 'b', v: 2 }, true)).toEqual([{ id: 'a', v: 1 }, { id: 'b', v: 2 }]);
  });
  it('inserts a new record at the front or the end', () => {
    expect(upsertById(list, { id: 'c', v: 1 }, true)[0].id).toBe('c');
    expect(upsertById(list, { id: 'c', v: 1 }, false)[2].id).toBe('c');
  });
});

describe('appendEvent', () => {
  const e = (id: string, taskId = 't1') => ({ id, taskId });
  it('appends only events of its own task, never twice', () => {
    let list = appendEvent([], e('1'), 't1');
    list = appendEvent(list, e('1'), 't1');
    list = appendEvent(list, e('2', 't2'), 't1');
    list = appendEvent(list, e('3'), 't1');
    expect(list.map((x) => x.id)).toEqual(['1', '3']);
  });
});
