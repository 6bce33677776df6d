// The one module that talks to the native shell. Everything else goes through `commands`.

export interface AuthTokens {
  access: string;
  refresh: string;
}

export interface UpdateStatus {
  version: string;
  up_to_date: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}

export type Unsubscribe = () => Promise<void>;

declare global {
  interface Window {
    cairnlight: {
      invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
      listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
    };
  }
}

// async so that a missing bridge turns into a rejected call rather than a thrown exception.
async function invoke<T>(command: string, args: Record<string, unknown>): Promise<T> {
  return (await window.cairnlight.invoke(command, args)) as T;
}

export const commands = {
  login: (username: string, password: string) =>
    invoke<AuthTokens>('login', { username, password }),
  loadSavedSession: () => invoke<AuthTokens | null>('load_saved_session', {}),
  saveSession: (tokens: AuthTokens) => invoke<unknown>('save_saved_session', { tokens }),
  signOut: () => invoke<unknown>('sign_out', {}),
  checkUpdate: (accessToken: string) => invoke<UpdateStatus>('check_update', { accessToken }),
  downloadAndInstall: (accessToken: string) =>
    invoke<unknown>('download_and_install', { accessToken }),
  launchGame: (tokens: AuthTokens) => invoke<unknown>('launch_game', { tokens }),
  onDownloadProgress: async (handler: (progress: DownloadProgress) => void): Promise<Unsubscribe> =>
    window.cairnlight.listen('download-progress', (payload) => handler(payload as DownloadProgress)),
};

export type Commands = typeof commands;
