import { describe, expect, it } from 'vitest';
import { showInvisible } from '../src/visible-text';

describe('showInvisible', () => {
  it.each([
    // The sign-in form's trap: an override turned "evil" into "live" on screen.
    ['bidi override', 'server returned 401: \u202eevil', 'server returned 401: \\u{202e}evil'],
    [
      'every bidi embedding, override and isolate',
      '\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069',
      '\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}',
    ],
    ['marks', 'a\u200eb\u200fc\u061cd', 'a\\u{200e}b\\u{200f}c\\u{61c}d'],
    [
      'zero-width characters and the byte order mark',
      'pa\u200bss\u200c\u200d\u2060\ufeff',
      'pa\\u{200b}ss\\u{200c}\\u{200d}\\u{2060}\\u{feff}',
    ],
    ['soft hyphen and tag characters', 'x\u00ady\u{e0041}', 'x\\u{ad}y\\u{e0041}'],
    ['line and paragraph separators', 'a\u2028b\u2029c', 'a\\u{2028}b\\u{2029}c'],
    ['C0 controls and DEL', 'a\x00b\x1b[2Jc\x7f', 'a\\x00b\\x1b[2Jc\\x7f'],
    ['C1 controls', 'a\u0085b\u009bc', 'a\\u{85}b\\u{9b}c'],
    ['a lone surrogate', 'a\ud800b', 'a\\u{d800}b'],
    // Left verbatim: white space, backslashes, markup-like text, other scripts, emoji.
    ['white space', 'one\ttwo\nthree\r\n', 'one\ttwo\nthree\r\n'],
    ['backslashes and quotes', 'C:\\x41 "\\u{202e}"', 'C:\\x41 "\\u{202e}"'],
    ['ordinary text', 'Grüße, שלום, 日本語 😀 <b>&amp;', 'Grüße, שלום, 日本語 😀 <b>&amp;'],
    [
      'a system message',
      'No space left on device (os error 28)',
      'No space left on device (os error 28)',
    ],
  ])('%s', (_, text, shown) => {
    expect(showInvisible(text)).toBe(shown);
  });
});
