// The console's rule format, stored by the server as plain text it never
// reads: one screen key per line, or "*" for every screen. Lines starting
// with "#" are notes. An empty text hides nothing, so a group nobody has
// edited yet (such as the first administrator's) is not locked out; a group
// that may open no screen is written as a note alone.
// This only hides screens in the console; it does not stop requests.

/** The screens a rule can list, in navigation order. */
export const SCREENS = /** @type {const} */ (['day', 'night', 'admins', 'rules', 'history']);

/** @typedef {typeof SCREENS[number]} Screen */

/**
 * @param {string} text
 * @returns {{ all: boolean, screens: Set<string> }}
 */
export function parseRules(text) {
  if (text.trim() === '') return { all: true, screens: new Set(SCREENS) };
  const lines = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'));
  if (lines.includes('*')) return { all: true, screens: new Set(SCREENS) };
  return { all: false, screens: new Set(lines.map((l) => l.toLowerCase())) };
}

/**
 * @param {boolean} all
 * @param {Iterable<string>} screens
 */
export function writeRules(all, screens) {
  if (all) return '*';
  const chosen = new Set(screens);
  const keys = SCREENS.filter((s) => chosen.has(s));
  return keys.length ? keys.join('\n') : '# no screen';
}
