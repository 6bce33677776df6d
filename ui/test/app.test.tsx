import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { App } from '../src/app';
import stylesheet from '../src/style.css?raw';
import { installFakeBridge, settle, type FakeBridge, type FakeOptions } from './fake-bridge';

const TOKENS = { access: 'acc-1', refresh: 'ref-1' };

let root: HTMLElement;
let bridge: FakeBridge;

async function start(options: FakeOptions = {}) {
  bridge = installFakeBridge(options);
  root = document.createElement('div');
  document.body.append(root);
  act(() => render(<App />, root));
  await settle();
}

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const $ = <T extends Element = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const subtitle = () => $('.subtitle')?.textContent;
const errorText = () => $('.error')?.textContent ?? null;
const nameInput = () => $<HTMLInputElement>('input[type=text]')!;
const passwordInput = () => $<HTMLInputElement>('input[type=password]')!;
const rememberBox = () => $<HTMLInputElement>('input[type=checkbox]')!;
const submitButton = () => $<HTMLButtonElement>('button.primary')!;
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent === text)!;

async function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await settle();
}

async function submit() {
  $<HTMLFormElement>('form.panel')!.dispatchEvent(
    new Event('submit', { bubbles: true, cancelable: true }),
  );
  await settle();
}

async function click(element: HTMLElement) {
  element.click();
  await settle();
}

async function signIn(username = 'ada', password = 'pw', remember = true) {
  await type(nameInput(), username);
  await type(passwordInput(), password);
  if (!remember) await click(rememberBox());
  await submit();
}

/** Starts without a saved session and signs in, leaving the check in flight. */
async function toChecking() {
  await start();
  await bridge.answer('load_saved_session', null);
  await signIn('ada', 'pw', false);
  await bridge.answer('login', TOKENS);
}

describe('start-up', () => {
  it('shows the loading panel and asks for the saved session once', async () => {
    await start();
    expect(root.querySelector('main.launcher > .panel')).not.toBeNull();
    expect($('h1.title')?.textContent).toBe('Cairnlight');
    expect(subtitle()).toBe('Checking for updates...');
    expect(bridge.sent('load_saved_session')).toEqual([{}]);
  });

  it('with a saved pair checks for updates with its access token', async () => {
    await start();
    await bridge.answer('load_saved_session', TOKENS);
    expect(subtitle()).toBe('Checking for updates...');
    expect(bridge.sent('check_update')).toEqual([{ accessToken: 'acc-1' }]);
    expect(bridge.sent('login')).toEqual([]);
  });

  it.each([
    ['no saved pair', (b: FakeBridge) => b.answer('load_saved_session', null)],
    ['a failing load', (b: FakeBridge) => b.fail('load_saved_session', 'disk on fire')],
  ])('with %s shows a fresh sign-in form and no message', async (_, outcome) => {
    await start();
    await outcome(bridge);
    expect(subtitle()).toBe('Sign in to play');
    expect(errorText()).toBeNull();
    expect(nameInput().value).toBe('');
    expect(passwordInput().value).toBe('');
    expect(rememberBox().checked).toBe(true);
    expect(document.activeElement).toBe(nameInput());
    expect(submitButton().textContent).toBe('Sign In');
    expect(bridge.sent('check_update')).toEqual([]);
  });
});

describe('sign-in', () => {
  beforeEach(async () => {
    await start();
    await bridge.answer('load_saved_session', null);
  });

  it('sends the fields as typed, saves when remembered, then checks', async () => {
    await signIn('  ada lovelace ', ' p w ');
    expect(bridge.sent('login')).toEqual([{ username: '  ada lovelace ', password: ' p w ' }]);
    expect(submitButton().textContent).toBe('Signing in...');
    for (const control of [nameInput(), passwordInput(), rememberBox(), submitButton()]) {
      expect(control.disabled).toBe(true);
    }

    await bridge.answer('login', TOKENS);
    expect(bridge.sent('save_saved_session')).toEqual([{ tokens: TOKENS }]);
    expect(bridge.sent('check_update')).toEqual([]); // saving is awaited first

    await bridge.answer('save_saved_session', null);
    expect(subtitle()).toBe('Checking for updates...');
    expect(bridge.sent('check_update')).toEqual([{ accessToken: 'acc-1' }]);
  });

  it('without Remember me saves nothing and deletes nothing', async () => {
    await signIn('ada', 'pw', false);
    await bridge.answer('login', TOKENS);
    expect(subtitle()).toBe('Checking for updates...');
    expect(bridge.sent('save_saved_session')).toEqual([]);
    expect(bridge.sent('sign_out')).toEqual([]);
    expect(bridge.sent('check_update')).toEqual([{ accessToken: 'acc-1' }]);
  });

  it.each([
    ['login fails', async (b: FakeBridge) => b.fail('login', 'Invalid credentials')],
    [
      'saving fails',
      async (b: FakeBridge) => {
        await b.answer('login', TOKENS);
        await b.fail('save_saved_session', 'Permission denied (os error 13)');
      },
    ],
  ])('when %s shows the message and keeps the typed values', async (_, outcome) => {
    await signIn('ada', 'secret');
    await outcome(bridge);
    expect(subtitle()).toBe('Sign in to play');
    expect(errorText()).toBe(
      bridge.sent('save_saved_session').length
        ? 'Permission denied (os error 13)'
        : 'Invalid credentials',
    );
    expect(nameInput().value).toBe('ada');
    expect(passwordInput().value).toBe('secret');
    expect(submitButton().textContent).toBe('Sign In');
    expect(nameInput().disabled).toBe(false);
    expect(bridge.sent('check_update')).toEqual([]);

    // The next submit clears the message while it runs.
    await submit();
    expect(errorText()).toBeNull();
    expect(bridge.sent('login')).toHaveLength(2);
  });

  it.each([
    ['the name field', nameInput],
    ['the password field', passwordInput],
    ['the submit button', submitButton],
  ])('after a failure gives focus back to %s so Enter sends again', async (_, control) => {
    await type(nameInput(), 'ada');
    await type(passwordInput(), 'pw');
    control().focus();
    const sending = submit();
    // A browser moves focus off a control that becomes disabled; jsdom doesn't, so drop it
    // here, before the render that disables it.
    control().blur();
    await sending;
    expect(control().disabled).toBe(true);
    expect(document.activeElement).toBe(document.body);

    await bridge.fail('login', 'Invalid credentials');
    expect(document.activeElement).toBe(control());
    await submit();
    expect(bridge.sent('login')).toHaveLength(2);
  });

  it('announces the message and leaves long words to wrap inside the panel', async () => {
    const path = '/home/ada/' + 'very-long-directory-name/'.repeat(20) + 'Brindlemoor.zip';
    await signIn();
    await bridge.fail('login', `Permission denied (os error 13): ${path}`);
    const error = $('.error')!;
    expect(error.getAttribute('role')).toBe('alert');
    const style = document.createElement('style');
    style.textContent = stylesheet;
    document.head.append(style);
    try {
      expect(getComputedStyle(error).overflowWrap).toBe('anywhere');
    } finally {
      style.remove();
    }
  });

  it('shows a message as text, not markup', async () => {
    await signIn();
    await bridge.fail('login', '<b>bad</b> & "worse"');
    expect(errorText()).toBe('<b>bad</b> & "worse"');
    expect($('.error b')).toBeNull();
  });

  it('shows an override in a message visibly, the rest as sent', async () => {
    await signIn();
    await bridge.fail('login', 'server returned 403 Forbidden: account \u202elive\u202c <ok>');
    expect(errorText()).toBe('server returned 403 Forbidden: account \\u{202e}live\\u{202c} <ok>');
  });

  it.each([
    ['an empty name', '', 'pw'],
    ['an empty password', 'ada', ''],
    ['both empty', '', ''],
  ])('ignores a submit with %s', async (_, username, password) => {
    await signIn(username, password);
    expect(bridge.sent('login')).toEqual([]);
    expect(errorText()).toBeNull();
    expect(submitButton().disabled).toBe(false);
  });

  it('ignores a submit while a sign-in is in flight', async () => {
    await signIn();
    await submit();
    expect(bridge.sent('login')).toHaveLength(1);
  });
});

describe('check-and-update run', () => {
  it('goes to the ready screen when up to date', async () => {
    await toChecking();
    await bridge.answer('check_update', { version: '1.4.2', up_to_date: true });
    expect(subtitle()).toBe('Brindlemoor \u00b7 Up to date \u00b7 1.4.2');
    expect(button('Play').className).toBe('primary play');
    expect(button('Sign out').className).toBe('link');
    expect(bridge.log).not.toContain('listen download-progress');
    expect(bridge.sent('download_and_install')).toEqual([]);
  });

  it('subscribes, downloads with progress and ends on the ready screen', async () => {
    await start({ holdSubscription: true });
    await bridge.answer('load_saved_session', TOKENS);
    await bridge.answer('check_update', { version: '2.0.0', up_to_date: false });
    expect(subtitle()).toBe('Downloading update...');
    expect(bridge.sent('download_and_install')).toEqual([]); // not before the subscription is in place

    await bridge.subscribe();
    expect(bridge.sent('download_and_install')).toEqual([{ accessToken: 'acc-1' }]);
    expect(bridge.log.indexOf('listen download-progress')).toBeLessThan(
      bridge.log.indexOf('download_and_install'),
    );

    await bridge.emit({ downloaded: 1310720, total: 2097152 });
    expect($('.progress-label')?.textContent).toBe('1.3 MB / 2.0 MB (63%)');
    expect($('.progress-fill')?.style.width).toBe('63%');

    await bridge.answer('download_and_install', null);
    expect(subtitle()).toBe('Brindlemoor \u00b7 Up to date \u00b7 2.0.0');
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(errorText()).toBeNull();
  });

  it.each([
    ['the check fails', {}, (b: FakeBridge) => b.fail('check_update', 'HTTP 401: expired')],
    [
      // Same render batch as the sign-in: the form must still start afresh.
      'the check fails at once',
      { auto: { check_update: () => Promise.reject('HTTP 401: expired') } },
      async () => {},
    ],
    [
      'the subscription fails',
      { subscriptionFails: 'HTTP 401: expired' },
      (b: FakeBridge) => b.answer('check_update', { version: '2', up_to_date: false }),
    ],
    [
      'the download fails',
      {},
      async (b: FakeBridge) => {
        await b.answer('check_update', { version: '2', up_to_date: false });
        await b.fail('download_and_install', 'HTTP 401: expired');
      },
    ],
  ])('when %s returns to a fresh sign-in form with the message', async (_, options, outcome) => {
    await start(options);
    await bridge.answer('load_saved_session', null);
    await signIn('ada', 'pw', false);
    await bridge.answer('login', TOKENS);
    await outcome(bridge);

    expect(subtitle()).toBe('Sign in to play');
    expect(errorText()).toBe('HTTP 401: expired');
    expect(nameInput().value).toBe('');
    expect(passwordInput().value).toBe('');
    expect(rememberBox().checked).toBe(true);
    expect(bridge.sent('sign_out')).toEqual([]);
    if (bridge.sent('download_and_install').length) expect(bridge.unlisten).toHaveBeenCalled();
  });

  it('shows each progress event as it comes', async () => {
    await toChecking();
    await bridge.answer('check_update', { version: '2', up_to_date: false });
    const cases: [downloaded: number, total: number, label: string, width: string | null][] = [
      [0, 0, 'Please wait...', null], // before any event
      [5_000_000, 0, 'Please wait...', null],
      [0, 10_485_760, '0 MB / 10.0 MB (0%)', '0%'],
      [5_242_880, 10_485_760, '5.0 MB / 10.0 MB (50%)', '50%'],
      [12_000_000, 10_485_760, '11.4 MB / 10.0 MB (100%)', '100%'],
      [1, 200, '0.0 MB / 0.0 MB (1%)', '1%'], // 0.5% rounds up
      [7, 0, 'Please wait...', null],
    ];
    for (const [i, [downloaded, total, label, width]] of cases.entries()) {
      if (i > 0) await bridge.emit({ downloaded, total });
      const track = $('.progress-track')!;
      const fill = $('.progress-track > .progress-fill')!;
      expect($('.progress-label')?.textContent).toBe(label);
      expect(track.getAttribute('role')).toBe('progressbar');
      expect([track.getAttribute('aria-valuemin'), track.getAttribute('aria-valuemax')]).toEqual([
        '0',
        '100',
      ]);
      expect(track.getAttribute('aria-valuenow')).toBe(width?.replace('%', '') ?? null);
      expect(fill.classList.contains('indeterminate')).toBe(width === null);
      expect(fill.style.width).toBe(width ?? '');
    }
  });
});

describe('ready screen', () => {
  beforeEach(async () => {
    await toChecking();
    await bridge.answer('check_update', { version: '3.1', up_to_date: true });
  });

  it('launches again on every press', async () => {
    await click(button('Play'));
    expect(button('Launching...').disabled).toBe(true);
    expect(button('Sign out').disabled).toBe(true);
    await bridge.answer('launch_game', null);
    await click(button('Play'));
    await bridge.answer('launch_game', null);
    expect(bridge.sent('launch_game')).toEqual([{ tokens: TOKENS }, { tokens: TOKENS }]);
    expect(subtitle()).toBe('Brindlemoor \u00b7 Up to date \u00b7 3.1');
    expect(button('Play').disabled).toBe(false);
  });

  it('shows a failed launch, clears it on the next press, and keeps it across sign-out', async () => {
    await click(button('Play'));
    await bridge.fail('launch_game', 'No such file or directory (os error 2)');
    expect(errorText()).toBe('No such file or directory (os error 2)');
    expect(button('Play').disabled).toBe(false);

    await click(button('Play'));
    expect(errorText()).toBeNull();
    await bridge.fail('launch_game', 'Permission denied (os error 13)');

    await click(button('Sign out'));
    await bridge.fail('sign_out', 'ignored');
    expect(subtitle()).toBe('Sign in to play');
    expect(errorText()).toBe('Permission denied (os error 13)');
    expect(nameInput().value).toBe('');
    expect(bridge.sent('check_update')).toHaveLength(1);
  });

  it('signs out to the form even when the core succeeds', async () => {
    await click(button('Sign out'));
    await bridge.answer('sign_out', null);
    expect(bridge.sent('sign_out')).toEqual([{}]);
    expect(subtitle()).toBe('Sign in to play');
    expect(errorText()).toBeNull();
  });
});
