import { vi } from 'vitest';
import { act } from 'preact/test-utils';

interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
  settled: boolean;
}

export interface FakeOptions {
  /** Keep `listen` pending until `subscribe()` is called. */
  holdSubscription?: boolean;
  /** Make `listen` fail with this message. */
  subscriptionFails?: string;
  /** Answer these commands at once instead of waiting for the test. */
  auto?: Record<string, () => Promise<unknown>>;
}

/** Lets every pending promise and the renders they cause run to completion. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

// Stands in for the native shell: every call waits until the test answers it.
export function installFakeBridge(options: FakeOptions = {}) {
  const calls: Call[] = [];
  const log: string[] = [];
  const handlers = new Set<(payload: unknown) => void>();
  let grant: (() => void) | null = null;

  const unlisten = vi.fn(async () => {
    log.push('unlisten');
    handlers.clear();
  });

  window.cairnlight = {
    invoke(command, args) {
      log.push(command);
      const auto = options.auto?.[command];
      if (auto) return auto();
      return new Promise((resolve, reject) => {
        calls.push({ command, args, resolve, reject, settled: false });
      });
    },
    async listen(event, handler) {
      log.push(`listen ${event}`);
      if (options.subscriptionFails !== undefined) throw options.subscriptionFails;
      if (options.holdSubscription) await new Promise<void>((r) => (grant = r));
      handlers.add(handler);
      return unlisten;
    },
  };

  const pending = (command: string) => {
    const call = calls.filter((c) => c.command === command && !c.settled).pop();
    if (!call) throw new Error(`no pending ${command} call (log: ${log.join(', ')})`);
    call.settled = true;
    return call;
  };

  return {
    log,
    unlisten,
    sent: (command: string) => calls.filter((c) => c.command === command).map((c) => c.args),
    async answer(command: string, value: unknown = null) {
      pending(command).resolve(value);
      await settle();
    },
    async fail(command: string, message: unknown) {
      pending(command).reject(message);
      await settle();
    },
    async emit(payload: unknown) {
      for (const handler of handlers) handler(payload);
      await settle();
    },
    async subscribe() {
      grant?.();
      await settle();
    },
  };
}

export type FakeBridge = ReturnType<typeof installFakeBridge>;
