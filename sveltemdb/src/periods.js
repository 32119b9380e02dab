// The stretches of dates the draw screen reads from the server: the latest
// dates (the list route), one month or one year (the range route, which takes
// at most 366 days), or the one date or month a search names.
import { daysInMonth, isCalendarDate } from './checks.js';

/**
 * @typedef {{ kind: 'latest' } | { kind: 'month' | 'year' | 'date', from: string, to: string, label: string }} Period
 */

const pad = (/** @type {number} */ n, width = 2) => String(n).padStart(width, '0');

/** @param {string} text  YYYY-MM, years 0001 to 9999 */
export function isMonth(text) {
  const m = /^(\d{4})-(\d{2})$/.exec(text);
  return !!m && Number(m[1]) >= 1 && Number(m[2]) >= 1 && Number(m[2]) <= 12;
}

/** @param {string} text  YYYY, 0001 to 9999 */
export function isYear(text) {
  return /^\d{4}$/.test(text) && Number(text) >= 1;
}

/**
 * @param {string} ym  a month for which isMonth holds
 * @returns {Period}
 */
export function monthPeriod(ym) {
  const [y, m] = ym.split('-').map(Number);
  return { kind: 'month', from: `${ym}-01`, to: `${ym}-${pad(daysInMonth(y, m))}`, label: ym };
}

/**
 * @param {string} y  a year for which isYear holds
 * @returns {Period}
 */
export function yearPeriod(y) {
  return { kind: 'year', from: `${y}-01-01`, to: `${y}-12-31`, label: y };
}

/**
 * The month `steps` months from `ym`, or `ym` itself past the calendar's ends.
 * @param {string} ym
 * @param {number} steps
 */
export function shiftMonth(ym, steps) {
  const [y, m] = ym.split('-').map(Number);
  const index = y * 12 + (m - 1) + steps;
  const year = Math.floor(index / 12);
  if (year < 1 || year > 9999) return ym;
  return `${pad(year, 4)}-${pad((index % 12) + 1)}`;
}

/**
 * @param {string} y
 * @param {number} steps
 */
export function shiftYear(y, steps) {
  const year = Number(y) + steps;
  return year < 1 || year > 9999 ? y : pad(year, 4);
}

/**
 * The period a search text names when it is a whole date or a month, which
 * the server is asked for whatever the period shown; null for other text.
 * @param {string} text
 * @returns {Period | null}
 */
export function searchedPeriod(text) {
  const s = text.trim();
  if (isCalendarDate(s)) return { kind: 'date', from: s, to: s, label: s };
  if (isMonth(s)) return monthPeriod(s);
  return null;
}
