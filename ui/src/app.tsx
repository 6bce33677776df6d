import { useEffect, useRef, useState } from 'preact/hooks';
import { commands as bridgeCommands, type Commands } from './commands';
import { Launcher, type LauncherState } from './launcher';
import { progressView } from './progress';

const Title = () => <h1 class="title">Cairnlight</h1>;

function ErrorText({ error }: { error: string | null }) {
  // Rendered as a text node: a message is never markup.
  // role=alert: a message that appears after an action is read out without moving focus.
  return error === null ? null : (
    <p class="error" role="alert">
      {error}
    </p>
  );
}

function StatusPanel() {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">Checking for updates...</p>
    </div>
  );
}

function LoginForm({ launcher, state }: { launcher: Launcher; state: LauncherState }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const usernameInput = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);
  // The control that had focus when the form was sent. Disabling it while the sign-in runs
  // drops focus to the page, where Enter does nothing, so it gets focus back afterwards.
  const sentFrom = useRef<HTMLElement | null>(null);

  useEffect(() => usernameInput.current?.focus(), []);

  useEffect(() => {
    if (state.busy || !sentFrom.current) return;
    const control = sentFrom.current;
    sentFrom.current = null;
    if (!form.current?.contains(document.activeElement)) control.focus();
  }, [state.busy]);

  const submit = (event: Event) => {
    event.preventDefault();
    const active = document.activeElement;
    sentFrom.current =
      active instanceof HTMLElement && form.current?.contains(active)
        ? active
        : usernameInput.current;
    void launcher.signIn(username, password, remember);
  };

  return (
    <form class="panel" ref={form} onSubmit={submit}>
      <Title />
      <p class="subtitle">Sign in to play</p>
      <label class="field">
        Username or email
        <input
          ref={usernameInput}
          type="text"
          autocomplete="username"
          value={username}
          disabled={state.busy}
          onInput={(e) => setUsername(e.currentTarget.value)}
        />
      </label>
      <label class="field">
        Password
        <input
          type="password"
          autocomplete="current-password"
          value={password}
          disabled={state.busy}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
      </label>
      <label class="checkbox">
        <input
          type="checkbox"
          checked={remember}
          disabled={state.busy}
          onChange={(e) => setRemember(e.currentTarget.checked)}
        />
        Remember me
      </label>
      <ErrorText error={state.error} />
      <button type="submit" class="primary" disabled={state.busy}>
        {state.busy ? 'Signing in...' : 'Sign In'}
      </button>
    </form>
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
      <p class="subtitle">{'Brindlemoor \u00b7 Up to date \u00b7 ' + state.version}</p>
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
