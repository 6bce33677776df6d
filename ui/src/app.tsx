import { useEffect, useState } from 'preact/hooks';
import { commands as bridgeCommands, type Commands } from './commands';
import { ErrorText } from './error-text';
import { Launcher, type LauncherState } from './launcher';
import { LoginForm } from './login-form';
import { progressView } from './progress';
import { Title } from './title';

function StatusPanel() {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">Checking for updates...</p>
    </div>
  );
}

function ProgressPanel({ state }: { state: LauncherState }) {
  const { percent, label } = progressView(state.downloaded, state.total);
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">Downloading update...</p>
      <div
        class="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
      >
        {percent === null ? (
          <div class="progress-fill indeterminate" />
        ) : (
          <div class="progress-fill" style={{ width: `${percent}%` }} />
        )}
      </div>
      <p class="progress-label">{label}</p>
    </div>
  );
}

function ReadyPanel({ launcher, state }: { launcher: Launcher; state: LauncherState }) {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">{__CAIRNLIGHT_GAME_NAME__ + ' \u00b7 Up to date \u00b7 ' + state.version}</p>
      <ErrorText error={state.error} />
      <button
        type="button"
        class="primary play"
        disabled={state.launching}
        onClick={() => void launcher.play()}
      >
        {state.launching ? 'Launching...' : 'Play'}
      </button>
      <button
        type="button"
        class="link"
        disabled={state.launching}
        onClick={() => void launcher.signOut()}
      >
        Sign out
      </button>
    </div>
  );
}

export function App({ commands = bridgeCommands }: { commands?: Commands }) {
  const [launcher] = useState(() => new Launcher(commands));
  const [state, setState] = useState(launcher.state);

  useEffect(() => {
    launcher.subscribe(setState);
    void launcher.start();
    return () => launcher.dispose();
  }, [launcher]);

  let panel;
  switch (state.screen) {
    case 'login':
      panel = <LoginForm key={state.entry} launcher={launcher} state={state} />;
      break;
    case 'updating':
      panel = <ProgressPanel state={state} />;
      break;
    case 'ready':
      panel = <ReadyPanel launcher={launcher} state={state} />;
      break;
    default:
      panel = <StatusPanel />;
  }
  return <main class="launcher">{panel}</main>;
}
