import { describe, expect, it } from 'vitest';
import { loadLists, type ListLoaders } from './load_lists';

/** A load that stays in flight until `finish` is called. */
function pending<T>(value: T) {
  let finish: () => void = () => {};
  let done = false;
  const promise = new Promise<T>((resolve) => {
    finish = () => {
      done = true;
      resolve(value);
    };
  });
  return { load: () => promise, finish: () => finish(), done: () => done };
}

const ok =
  <T,>(value: T) =>
  () =>
    Promise.resolve(value);

describe('loadLists', () => {
  it('answers the five lists when every load succeeds', async () => {
    const loaders: ListLoaders = {
      providers: ok([]),
      roles: ok([]),
      projects: ok([]),
      tasks: ok([]),
      approvals: ok([]),
    };
    expect(await loadLists(loaders)).toEqual({ ok: true, lists: { providers: [], roles: [], projects: [], tasks: [], approvals: [] } });
  });

  it('reports a failure only after the slower loads have ended', async () => {
    const slow = pending([]);
    let settled = false;
    const result = loadLists({
      providers: ok([]),
      roles: ok([]),
      projects: slow.load,
      tasks: () => Promise.reject(new Error('数据库暂时不可用')),
      approvals: ok([]),
    }).finally(() => {
      settled = true;
    });
    // Let every promise that can settle run its handlers: the answer still waits for the slow load.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settled).toBe(false);
    slow.finish();
    expect(await result).toEqual({ ok: false, message: '数据库暂时不可用' });
    expect(slow.done()).toBe(true);
  });

  it('reports the first failure in list order when several fail', async () => {
    const result = await loadLists({
      providers: ok([]),
      roles: () => Promise.reject('角色表损坏'),
      projects: ok([]),
      tasks: () => Promise.reject('任务表损坏'),
      approvals: ok([]),
    });
    expect(result).toEqual({ ok: false, message: '角色表损坏' });
  });

  it.each([
    ['a message that is a number', { message: 42 }, '42'],
    ['a message that is an object', { message: { code: 'E_BUSY' } }, '{"code":"E_BUSY"}'],
    ['a message that is a list', { message: ['磁盘已满'] }, '["磁盘已满"]'],
  ])('shows %s by that message', async (_name, reason, shown) => {
    const result = await loadLists({
      providers: ok([]),
      roles: ok([]),
      projects: ok([]),
      tasks: ok([]),
      approvals: () => Promise.reject(reason),
    });
    expect(result).toEqual({ ok: false, message: shown });
  });
});
