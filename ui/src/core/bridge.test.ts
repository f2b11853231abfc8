import { afterEach, describe, expect, it } from 'vitest';
import { failureMessage, invokeCommand, onAppEvent, pickFolder, OUTSIDE_SHELL_COMMAND_ERROR, OUTSIDE_SHELL_LOAD_ERROR, type KorvaleBridge } from './bridge';

const g = globalThis as unknown as { window?: { __KORVALE__?: KorvaleBridge } };

afterEach(() => {
  delete g.window;
});

describe('outside the desktop shell', () => {
  it('fails every command with the fixed message', async () => {
    g.window = {};
    await expect(invokeCommand('list_tasks')).rejects.toThrow(OUTSIDE_SHELL_COMMAND_ERROR);
    expect(OUTSIDE_SHELL_COMMAND_ERROR).toBe('请在桌面端运行 Korvale（bash scripts/run.sh）');
    expect(OUTSIDE_SHELL_LOAD_ERROR).toBe(
      '当前运行在浏览器中。Korvale 需要桌面端运行时来访问本地项目与凭据，请使用bash scripts/run.sh启动。',
    );
  });
  it('subscribes to nothing', () => {
    g.window = {};
    const off = onAppEvent('task', () => {});
    expect(() => off()).not.toThrow();
  });
});

describe('inside the desktop shell', () => {
  it('leaves absent values out and passes the rejection text through', async () => {
    let seen: object | undefined;
    g.window = {
      __KORVALE__: {
        invoke: async (_cmd, args) => {
          seen = args;
          throw '任务正在运行';
        },
        listen: () => () => {},
        dialog: { confirm: async () => true, openFolder: async () => null },
      },
    };
    await expect(invokeCommand('update_task_settings', { id: 't', model: undefined, effort: '' })).rejects.toThrow('任务正在运行');
    expect(seen).toEqual({ id: 't', effort: '' });
  });
  it('removes a listener whose subscription is confirmed after unsubscribing', async () => {
    let removed = false;
    let resolve: (fn: () => void) => void = () => {};
    g.window = {
      __KORVALE__: {
        invoke: async () => null,
        listen: (() => new Promise<() => void>((r) => (resolve = r))) as unknown as KorvaleBridge['listen'],
        dialog: { confirm: async () => true, openFolder: async () => null },
      },
    };
    const off = onAppEvent('task', () => {});
    off();
    resolve(() => {
      removed = true;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(removed).toBe(true);
  });
});

describe('failureMessage', () => {
  it('uses the text, else the message, else the text form', () => {
    expect(failureMessage('x')).toBe('x');
    expect(failureMessage(new Error('y'))).toBe('y');
    expect(failureMessage({ message: 'z' })).toBe('z');
    expect(failureMessage(42)).toBe('42');
  });
  it('shows a message that is not text by that message, never "[object Object]"', () => {
    expect(failureMessage({ message: 503 })).toBe('503');
    expect(failureMessage({ message: { reason: '超时' } })).toBe('{"reason":"超时"}');
    expect(failureMessage({ message: false })).toBe('false');
  });
});

describe('pickFolder', () => {
  it('rejects with the picker\'s own message when the picker fails', async () => {
    g.window = {
      __KORVALE__: {
        invoke: async () => null,
        listen: () => () => {},
        dialog: {
          confirm: async () => true,
          openFolder: async () => {
            throw '无法打开文件夹选择器';
          },
        },
      },
    };
    await expect(pickFolder('选择本地项目目录')).rejects.toThrow('无法打开文件夹选择器');
  });
  it('answers null when cancelled and the path when chosen', async () => {
    let answer: string | null = null;
    g.window = {
      __KORVALE__: {
        invoke: async () => null,
        listen: () => () => {},
        dialog: { confirm: async () => true, openFolder: async () => answer },
      },
    };
    expect(await pickFolder('选择本地项目目录')).toBeNull();
    answer = '/home/me/shop';
    expect(await pickFolder('选择本地项目目录')).toBe('/home/me/shop');
  });
});
