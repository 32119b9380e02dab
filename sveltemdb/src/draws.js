// The names that differ between the day and the night draw; one screen
// component serves both.

/**
 * @typedef {object} Draw
 * @property {'day'|'night'} key
 * @property {string} list      list route
 * @property {string} register  date registration route
 * @property {string} prize     prize entry route
 * @property {string} generate  bulk generation route
 * @property {string} field     prefix of the record's JSON keys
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
 * @property {string} search    lower-case text the filter looks in
 */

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
    search: [date, ...prizes, created, updated].join(' ').toLowerCase(),
  };
}
