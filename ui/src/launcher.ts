import type { AuthTokens, Commands } from './commands';

export type Screen = 'loading' | 'login' | 'checking' | 'updating' | 'ready';

export interface LauncherState {
  screen: Screen;
  tokens: AuthTokens | null;
  version: string;
  downloaded: number;
  total: number;
  busy: boolean;
  launching: boolean;
  error: string | null;
  /** Counts screen changes, so that a panel shown again starts afresh even within one render. */
  entry: number;
}

export const initialState: LauncherState = {
  screen: 'loading',
  tokens: null,
  version: '',
  downloaded: 0,
  total: 0,
  busy: false,
  launching: false,
  error: null,
  entry: 0,
};

const failureText = (reason: unknown) => String(reason);

// The whole flow of the page, kept apart from the view so that the order of commands and the
// rules about abandoned runs live in one place.
export class Launcher {
  state: LauncherState = initialState;
  private listeners = new Set<(state: LauncherState) => void>();
  // Bumped whenever `screen` or `tokens` is replaced by anything but a check-and-update run;
  // a run that sees a different value has been overtaken and must leave the page alone.
  private epoch = 0;
  private torn = false;

  constructor(private readonly commands: Commands) {}

  subscribe(listener: (state: LauncherState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<LauncherState>) {
    const entry =
      patch.screen !== undefined && patch.screen !== this.state.screen
        ? this.state.entry + 1
        : this.state.entry;
    this.state = { ...this.state, ...patch, entry };
    for (const listener of this.listeners) listener(this.state);
  }

  /** Changes `screen` and/or `tokens` from outside a run. */
  private move(patch: Partial<LauncherState>) {
    this.epoch++;
    this.update(patch);
    if (patch.screen === 'checking' && this.state.tokens) void this.run(this.state.tokens);
  }

  async start(): Promise<void> {
    let saved: AuthTokens | null = null;
    try {
      saved = await this.commands.loadSavedSession();
    } catch {
      // An unreadable saved session just means signing in again.
    }
    if (this.torn) return;
    this.move(saved ? { tokens: saved, screen: 'checking' } : { screen: 'login' });
  }

  async signIn(username: string, password: string, remember: boolean): Promise<void> {
    if (username === '' || password === '' || this.state.busy) return;
    this.update({ busy: true, error: null });
    try {
      const tokens = await this.commands.login(username, password);
      if (remember) await this.commands.saveSession(tokens);
      if (!this.torn) this.move({ tokens, screen: 'checking' });
    } catch (reason) {
      this.update({ error: failureText(reason) });
    } finally {
      this.update({ busy: false });
    }
  }

  private async run(tokens: AuthTokens): Promise<void> {
    const epoch = this.epoch;
    const current = () => !this.torn && this.epoch === epoch;
    try {
      const status = await this.commands.checkUpdate(tokens.access);
      if (!current()) return;
      this.update({ version: status.version });
      if (status.up_to_date) {
        this.update({ screen: 'ready' });
        return;
      }
      this.update({ screen: 'updating', downloaded: 0, total: 0 });

      const unsubscribe = await this.commands.onDownloadProgress(({ downloaded, total }) => {
        if (current()) this.update({ downloaded, total });
      });
      const end = () => {
        try {
          unsubscribe().catch(() => {});
        } catch {
          // Ending the subscription is best effort; the page has nothing to show for it.
        }
      };
      if (!current()) {
        // Nobody is watching any more: don't start a download for a page that has moved on.
        end();
        return;
      }
      try {
        await this.commands.downloadAndInstall(tokens.access);
      } finally {
        end();
      }
      if (current()) this.update({ screen: 'ready' });
    } catch (reason) {
      if (current()) this.update({ error: failureText(reason), screen: 'login' });
    }
  }

  async play(): Promise<void> {
    const { tokens, launching } = this.state;
    if (!tokens || launching) return;
    this.update({ launching: true, error: null });
    try {
      await this.commands.launchGame(tokens);
    } catch (reason) {
      this.update({ error: failureText(reason) });
    } finally {
      this.update({ launching: false });
    }
  }

  async signOut(): Promise<void> {
    try {
      await this.commands.signOut();
    } catch {
      // Signing out locally matters more than whether the saved file could be removed.
    }
    if (this.torn) return;
    this.move({ tokens: null, version: '', screen: 'login' });
  }

  /** The page is going away: runs in flight stop touching it. */
  dispose(): void {
    this.torn = true;
    this.listeners.clear();
  }
}
