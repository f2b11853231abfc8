/**
 * The one place where the page meets the desktop program.
 *
 * Contract: before the page's script runs, the desktop program (and the test
 * bridge used by browser tests) defines `window.__KORVALE__` with exactly:
 *
 *   invoke(cmd: string, args: object): Promise<unknown>
 *     Runs the named command with a JSON object of camelCase arguments.
 *     Resolves with the command's JSON reply (null for commands without a
 *     value); rejects with the command's message text (a string).
 *
 *   listen(event: string, handler: (payload: unknown) => void): () => void
 *     Subscribes to a core event by its full name ("korvale://task", ...);
 *     the handler gets the event's JSON payload. Returns an unsubscribe.
 *
 *   dialog.confirm(message: string, title?: string): Promise<boolean>
 *     A native warning box with OK and Cancel; true exactly when OK was pressed.
 *
 *   dialog.openFolder(title?: string): Promise<string | null>
 *     A native picker for one directory; the chosen path, or null when cancelled.
 *
 * When the object is absent the page runs outside the desktop shell (an
 * ordinary browser): every command fails with one fixed message and no event
 * ever arrives.
 */

export interface KorvaleBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  dialog: {
    confirm(message: string, title?: string): Promise<boolean>;
    openFolder(title?: string): Promise<string | null>;
  };
}

declare global {
  interface Window {
    __KORVALE__?: KorvaleBridge;
  }
}

/** The command that starts the program from a source checkout. */
export const DEV_START_COMMAND = 'bash scripts/run.sh';

export const OUTSIDE_SHELL_COMMAND_ERROR = `请在桌面端运行 Korvale（${DEV_START_COMMAND}）`;

export const OUTSIDE_SHELL_LOAD_ERROR = `当前运行在浏览器中。Korvale 需要桌面端运行时来访问本地项目与凭据，请使用${DEV_START_COMMAND}启动。`;

function bridge(): KorvaleBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KORVALE__;
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

// A plain object's text form is "[object Object]", which tells the user
// nothing; its JSON does.
function textForm(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    try {
      const json = JSON.stringify(value);
      if (typeof json === 'string') return json;
    } catch {
      // A cycle or a BigInt inside: fall back to the plain text form.
    }
  }
  return String(value);
}

/** Turns whatever a rejection carries into the one message shown to the user. */
export function failureMessage(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (message !== undefined && message !== null) return textForm(message);
  }
  return String(reason);
}

/** Invokes a command; a failure always rejects with an `Error` carrying the message. */
export async function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(OUTSIDE_SHELL_COMMAND_ERROR);
  // Absent values are left out of the argument object rather than sent as null.
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  try {
    return (await b.invoke(name, clean)) as T;
  } catch (reason) {
    throw new Error(failureMessage(reason));
  }
}

/**
 * Subscribes to "korvale://{name}". Outside the shell it does nothing.
 * The bridge's `listen` may answer either an unsubscribe function or a promise
 * of one; unsubscribing before that promise settles removes the listener as
 * soon as it is confirmed.
 */
export function onAppEvent<T>(name: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  let stopped = false;
  let unlisten: (() => void) | undefined;
  const result = b.listen(`korvale://${name}`, (payload) => {
    if (!stopped) handler(payload as T);
  }) as unknown;
  if (typeof result === 'function') {
    unlisten = result as () => void;
  } else if (result && typeof (result as Promise<unknown>).then === 'function') {
    (result as Promise<() => void>).then(
      (fn) => {
        if (stopped) fn();
        else unlisten = fn;
      },
      () => {},
    );
  }
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten?.();
  };
}

/** The native warning confirmation; outside the shell it answers no. */
export async function confirmDialog(message: string, title: string): Promise<boolean> {
  const b = bridge();
  if (!b) return false;
  try {
    return (await b.dialog.confirm(message, title)) === true;
  } catch {
    return false;
  }
}

/**
 * The native one-folder picker; outside the shell or when cancelled, null.
 * A picker that fails rejects with an `Error` carrying the message, like a command.
 */
export async function pickFolder(title: string): Promise<string | null> {
  const b = bridge();
  if (!b) return null;
  let path: unknown;
  try {
    path = await b.dialog.openFolder(title);
  } catch (reason) {
    throw new Error(failureMessage(reason));
  }
  return typeof path === 'string' && path !== '' ? path : null;
}
