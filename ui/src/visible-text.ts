// A message from the core may carry text from a server or a file. Characters that change how the
// rest is drawn without showing themselves (a right-to-left override turns "evil" into "live")
// are written out as the terminal front end writes them; everything else is left as it is.

// Format characters (bidirectional controls, zero-width marks, the byte order mark, ...), the
// line and paragraph separators, and lone surrogates.
const FORMAT = /[\p{Cf}\u2028\u2029]|\p{Cs}/u;

const hex = (code: number) => code.toString(16);

function visible(code: number, char: string): string {
  // C0 controls and DEL: drawn as nothing. Tab, line feed and carriage return are white space
  // in a paragraph, shown as such.
  if (code < 0x20 || code === 0x7f) {
    return code === 0x09 || code === 0x0a || code === 0x0d
      ? char
      : `\\x${hex(code).padStart(2, '0')}`;
  }
  if ((code >= 0x80 && code <= 0x9f) || FORMAT.test(char)) return `\\u{${hex(code)}}`;
  return char;
}

export function showInvisible(text: string): string {
  let out = '';
  // By code point; a lone surrogate comes as itself.
  for (const char of text) out += visible(char.codePointAt(0)!, char);
  return out;
}
