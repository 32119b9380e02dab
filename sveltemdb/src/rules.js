// The rule text of a group, read as the server reads it: one key per line
// out of `day`, `night`, `admins`, `rules`, `generate`, `history`, `withdraw`, or `*` for
// all of them; letter case and the white space around a line do not count; empty
// lines and lines starting with "#" are notes. A text holding a line that is
// none of these cannot be read, and allows nothing.
//
// On a server started with VEXO4D_ACCESS=enforce that is the whole story: an
// empty text allows nothing, and the server refuses every route its group
// does not list. On a server without it, rules only hide screens in this
// console, and an empty text hides nothing, so a group nobody has edited yet
// (such as the first administrator's) is not locked out of the console.

/** The rule keys, in the order the server lists them and the editor writes them. */
export const KEYS = /** @type {const} */ (['day', 'night', 'admins', 'rules', 'generate', 'history', 'withdraw']);

/** @typedef {typeof KEYS[number]} Key */

/** The console's screens, in navigation order; each needs the key of the same name. */
export const SCREENS = /** @type {const} */ (['day', 'night', 'admins', 'rules', 'history']);

/** @typedef {typeof SCREENS[number]} Screen */

/**
 * @param {string} text
 * @param {boolean} enforced  the server checks rules: an empty text allows nothing
 * @returns {{ all: boolean, keys: Set<string>, unreadable: boolean }}
 */
export function parseRules(text, enforced) {
  /** @type {Set<string>} */
  const keys = new Set();
  let all = false;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const key = line.toLowerCase();
    if (line === '*') all = true;
    else if (/** @type {readonly string[]} */ (KEYS).includes(key)) keys.add(key);
    else return { all: false, keys: new Set(), unreadable: true };
  }
  if (all || (!enforced && text.trim() === '')) return { all: true, keys: new Set(KEYS), unreadable: false };
  return { all: false, keys, unreadable: false };
}

/**
 * @param {boolean} all
 * @param {Iterable<string>} chosen
 */
export function writeRules(all, chosen) {
  if (all) return '*';
  const set = new Set(chosen);
  const keys = KEYS.filter((k) => set.has(k));
  return keys.length ? keys.join('\n') : '# nothing';
}

/**
 * The screens a group's keys open, in navigation order.
 * @param {Set<string>} keys
 * @returns {Screen[]}
 */
export function screensOf(keys) {
  return SCREENS.filter((s) => keys.has(s));
}
