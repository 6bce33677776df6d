import { describe, expect, it, vi } from 'vitest';
import { commands } from '../src/commands';

const TOKENS = { access: 'a', refresh: 'r' };

function fakeWindowBridge(answer: (command: string) => Promise<unknown>) {
  const invoke = vi.fn((command: string, _args: Record<string, unknown>) => answer(command));
  const unsubscribe = vi.fn(async () => {});
  const listen = vi.fn(async (_event: string, _handler: (payload: unknown) => void) => unsubscribe);
  window.cairnlight = { invoke, listen };
  return { invoke, listen, unsubscribe };
}

describe('commands', () => {
  it.each([
    ['login', () => commands.login('ada', 'pw'), 'login', { username: 'ada', password: 'pw' }],
    ['loadSavedSession', () => commands.loadSavedSession(), 'load_saved_session', {}],
    ['saveSession', () => commands.saveSession(TOKENS), 'save_saved_session', { tokens: TOKENS }],
    ['signOut', () => commands.signOut(), 'sign_out', {}],
    ['checkUpdate', () => commands.checkUpdate('a'), 'check_update', { accessToken: 'a' }],
    [
      'downloadAndInstall',
      () => commands.downloadAndInstall('a'),
      'download_and_install',
      { accessToken: 'a' },
    ],
    ['launchGame', () => commands.launchGame(TOKENS), 'launch_game', { tokens: TOKENS }],
  ])('%s sends %s', async (_, call, command, args) => {
    const bridge = fakeWindowBridge(async () => 'answer');
    await expect(call()).resolves.toBe('answer');
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith(command, args);
  });

  it('passes the rejection value through unchanged', async () => {
    fakeWindowBridge(() => Promise.reject('Command login not found'));
    await expect(commands.login('a', 'b')).rejects.toBe('Command login not found');
  });

  it('turns a missing bridge into a failed call', async () => {
    // @ts-expect-error the shell did not inject anything
    delete window.cairnlight;
    await expect(commands.loadSavedSession()).rejects.toBeInstanceOf(TypeError);
  });

  it('subscribes to download-progress and hands back the way to end it', async () => {
    const bridge = fakeWindowBridge(async () => null);
    const seen: unknown[] = [];
    const end = await commands.onDownloadProgress((p) => seen.push(p));
    expect(bridge.listen).toHaveBeenCalledOnce();
    expect(bridge.listen.mock.calls[0][0]).toBe('download-progress');
    bridge.listen.mock.calls[0][1]({ downloaded: 1, total: 2 });
    expect(seen).toEqual([{ downloaded: 1, total: 2 }]);
    await end();
    expect(bridge.unsubscribe).toHaveBeenCalledOnce();
  });
});
