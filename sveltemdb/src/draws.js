// The names that differ between the day and the night draw; one screen
// component serves both.
import { post } from './api.svelte.js';

/**
 * @typedef {object} Draw
 * @property {'day'|'night'} key
 * @property {string} list      list route
 * @property {string} register  date registration route
 * @property {string} prize     prize entry route
 * @property {string} generate  bulk generation route
 * @property {string} field     prefix of the record's JSON keys
 * The range route, /api/drawrange, serves both and takes the key.
 */

/** @type {Record<'day'|'night', Draw>} */
export const DRAWS = {
  day: {
    key: 'day',
    list: '/api/vexoday',
    register: '/api/savevexoday',
    prize: '/api/savegeneratorvexoday',
    generate: '/api/generatornumber',
    field: 'vexoday',
  },
  night: {
    key: 'night',
    list: '/api/vexonight',
    register: '/api/savevexonight',
    prize: '/api/savegeneratorvexonight',
    generate: '/api/generatornumbernight',
    field: 'vexonight',
  },
};

/**
 * @typedef {object} DrawResult
 * @property {number} id
 * @property {string} date
 * @property {[string, string, string]} prizes
 * @property {string} created
 * @property {string} updated
 * @property {string} search    lower-case text the filter looks in: the date, the prizes, the names
 */

/**
 * The name in a "name, YYYY-MM-DD hh:mm:ss" stamp.
 * @param {string} stamp
 */
const who = (stamp) => stamp.replace(/,?\s*\d{4}-\d{2}-\d{2}[\s\d:.]*$/, '');

/**
 * @param {Draw} draw
 * @param {any} rec
 * @returns {DrawResult}
 */
export function readResult(draw, rec) {
  const f = (/** @type {string} */ k) => rec?.[`${draw.field}_${k}`];
  /** @type {[string, string, string]} */
  const prizes = [String(f('prize1') ?? ''), String(f('prize2') ?? ''), String(f('prize3') ?? '')];
  const date = String(f('date') ?? '');
  const created = String(f('create') ?? '');
  const updated = String(f('update') ?? '');
  return {
    id: Number(f('id') ?? 0),
    date,
    prizes,
    created,
    updated,
    // Who created and updated it, without the times: "12-1" would match
    // nearly every row by them.
    search: [date, ...prizes, who(created), who(updated)].join(' ').toLowerCase(),
  };
}

/**
 * Reads the results of a period: the latest dates from the draw's list, any
 * other period from the range route. Never from a copy kept here.
 * @param {Draw} draw
 * @param {import('./periods.js').Period} period
 */
export async function readResults(draw, period) {
  const out =
    period.kind === 'latest'
      ? await post(draw.list, { page: draw.key })
      : await post('/api/drawrange', { draw: draw.key, from: period.from, to: period.to });
  /** @type {DrawResult[]} */
  const results = out.kind === 'ok' && Array.isArray(out.record) ? out.record.map((r) => readResult(draw, r)) : [];
  return { out, results };
}

/**
 * How many dates the draw holds (the list stops at its latest 365); null
 * when the server could not say.
 * @param {Draw} draw
 * @returns {Promise<number | null>}
 */
export async function readTotal(draw) {
  const out = await post('/api/drawtotal', { draw: draw.key });
  const dates = out.kind === 'ok' && out.record && typeof out.record === 'object' ? out.record.dates : null;
  return typeof dates === 'number' ? dates : null;
}

/**
 * The result registered for one date, as the server lists it now; null when
 * there is none, undefined when it could not be read.
 * @param {Draw} draw
 * @param {string} date
 */
export async function readDate(draw, date) {
  const { out, results } = await readResults(draw, { kind: 'date', from: date, to: date, label: date });
  if (out.kind !== 'ok') return { out, result: undefined };
  return { out, result: results.find((r) => r.date === date) ?? null };
}
