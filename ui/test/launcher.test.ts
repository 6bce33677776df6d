import { describe, expect, it } from 'vitest';
import { commands } from '../src/commands';
import { Launcher } from '../src/launcher';
import { installFakeBridge } from './fake-bridge';

const TOKENS = { access: 'acc-1', refresh: 'ref-1' };

// Starts from a saved session so that a run is in flight at once.
async function running() {
  const bridge = installFakeBridge();
  const launcher = new Launcher(commands);
  void launcher.start();
  await bridge.answer('load_saved_session', TOKENS);
  return { bridge, launcher };
}

describe('an abandoned check-and-update run', () => {
  it('stops when the check answers after the screen was replaced', async () => {
    const { bridge, launcher } = await running();
    void launcher.signOut();
    await bridge.answer('sign_out');
    await bridge.answer('check_update', { version: '9', up_to_date: false });

    expect(launcher.state).toMatchObject({ screen: 'login', version: '', error: null });
    expect(bridge.log).not.toContain('listen download-progress');
    expect(bridge.sent('download_and_install')).toEqual([]);
  });

  it.each([
    ['succeeds', (b: ReturnType<typeof installFakeBridge>) => b.answer('download_and_install')],
    ['fails', (b: ReturnType<typeof installFakeBridge>) => b.fail('download_and_install', 'boom')],
  ])('ends the subscription but leaves the page alone when the download %s', async (_, settle) => {
    const { bridge, launcher } = await running();
    await bridge.answer('check_update', { version: '9', up_to_date: false });
    expect(launcher.state.screen).toBe('updating'); // the run's own move does not abandon it

    void launcher.signOut();
    await bridge.answer('sign_out');
    await bridge.emit({ downloaded: 5, total: 10 });
    await settle(bridge);

    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(launcher.state).toMatchObject({ screen: 'login', error: null, downloaded: 0, total: 0 });
  });

  it('changes nothing after the page is torn down', async () => {
    const { bridge, launcher } = await running();
    await bridge.answer('check_update', { version: '9', up_to_date: false });
    const before = launcher.state;
    launcher.dispose();
    await bridge.fail('download_and_install', 'boom');

    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(launcher.state).toBe(before);
  });
});
