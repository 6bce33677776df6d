import { showInvisible } from './visible-text';

export function ErrorText({ error }: { error: string | null }) {
  // Rendered as a text node: a message is never markup, and nothing in it hides or reorders
  // the rest.
  // role=alert: a message that appears after an action is read out without moving focus.
  return error === null ? null : (
    <p class="error" role="alert">
      {showInvisible(error)}
    </p>
  );
}
