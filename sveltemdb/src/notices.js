// Turns a request's outcome into a message for the operator, keeping the
// server's own reply at hand for whoever needs the detail.
import { t } from './texts.js';

/**
 * @typedef {object} Notice
 * @property {'ok'|'error'|'info'} tone
 * @property {string} text
 * @property {string} [raw]   the server's reply, shown on demand
 */

/**
 * @param {Notice['tone']} tone
 * @param {string} text
 * @param {import('./api.svelte.js').Outcome} [out]
 * @returns {Notice}
 */
export function notice(tone, text, out) {
  return { tone, text, raw: out?.raw || undefined };
}

/**
 * The message for an outcome that is not one of the route's own answers
 * (no server, a crash, a refused body), or null when the caller handles it.
 * @param {import('./api.svelte.js').Outcome} out
 * @returns {Notice|null}
 */
export function problem(out) {
  switch (out.kind) {
    case 'unreachable':
      return notice('error', t.errors.unreachable);
    case 'server':
      return notice('error', t.errors.server, out);
    case 'unauthorized':
      // The window asking for the password says the session ended; this
      // says what became of the action.
      return notice('error', t.errors.notDoneSignIn, out);
    case 'forbidden':
      return notice('error', t.errors.forbidden, out);
    case 'invalid': {
      const items = Array.isArray(out.record) ? out.record : [];
      // The server says why for some refusals; otherwise only the field.
      const why = items.filter((/** @type {any} */ e) => e.Message).map((/** @type {any} */ e) => e.Message);
      if (why.length) return notice('error', t.errors.invalidWhy(why.join('; ')), out);
      return notice('error', t.errors.invalid(items.map((/** @type {any} */ e) => e.Field).join(', ')), out);
    }
    case 'unexpected':
      return notice('error', t.errors.unexpected, out);
    default:
      return null;
  }
}
