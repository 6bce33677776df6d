import { useEffect, useRef, useState } from 'preact/hooks';
import { ErrorText } from './error-text';
import type { Launcher, LauncherState } from './launcher';
import { Title } from './title';

export function LoginForm({ launcher, state }: { launcher: Launcher; state: LauncherState }) {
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
