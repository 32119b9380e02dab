// Input checks done before a request is sent. The server stays the judge;
// these only spare the operator a round trip with an obvious mistake.

/** Characters the server can carry in a token's identity. */
const IDENTITY_ALPHABET =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !#$%&'()*+,-./:;=?@[]^_{}~";

/**
 * Why the server could not sign in with this user name, or '' when it can.
 * @param {string} name
 * @param {import('./texts/en.js').default['admins']} words
 */
export function userNameProblem(name, words) {
  if (name === '') return words.userEmpty;
  if (name.length > 50) return words.userTooLong;
  const bad = [...new Set([...name].filter((c) => !IDENTITY_ALPHABET.includes(c)))];
  if (bad.length) return words.userBadChars(bad.map((c) => `"${c}"`).join(' '));
  if (name.includes('==')) return words.userDoubleEquals;
  if (name.endsWith('=')) return words.userEndsEquals;
  return '';
}

/** The fewest characters a new password has where the server checks rule groups. */
export const PASSWORD_MIN = 10;

/**
 * Why the server would refuse this new password, or '' when it takes it.
 * Only a server that checks rule groups (enforce) holds passwords to a
 * length; it counts characters, not bytes.
 * @param {string} password  '' keeps the current one
 * @param {boolean} enforced
 * @param {import('./texts/en.js').default['admins']} words
 */
export function passwordProblem(password, enforced, words) {
  if (!enforced || password === '') return '';
  return [...password].length < PASSWORD_MIN ? words.passwordShort(PASSWORD_MIN) : '';
}

/**
 * A real calendar day written YYYY-MM-DD, years 0001 to 9999.
 * @param {string} text
 */
export function isCalendarDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  return d <= daysInMonth(y, mo);
}

/**
 * @param {number} year
 * @param {number} month  1 to 12
 */
export function daysInMonth(year, month) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

/** @param {string} text */
export function isPrize(text) {
  return /^\d{4}$/.test(text);
}

/** Today's date in the browser's own time zone, as YYYY-MM-DD. */
export function today() {
  const now = new Date();
  const pad = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** Today's date in UTC, as YYYY-MM-DD. */
export function todayUtc() {
  return new Date().toISOString().slice(0, 10);
}

/**
 * Whether a draw date is worth a second look before it is registered:
 * 'future' after today, 'old' more than a year before it, else ''. Today is
 * UTC's, or the browser's when that is later, so that the form's own
 * default date never asks.
 * @param {string} date  a calendar date, YYYY-MM-DD
 * @returns {'future' | 'old' | ''}
 */
export function dateDoubt(date) {
  const utc = todayUtc();
  const local = today();
  const latest = utc > local ? utc : local;
  const earliest = utc > local ? local : utc;
  if (date > latest) return 'future';
  const yearBack = `${String(Number(earliest.slice(0, 4)) - 1).padStart(4, '0')}${earliest.slice(4)}`;
  if (date < yearBack) return 'old';
  return '';
}
