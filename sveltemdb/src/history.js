// Reads of the server's history of changes (POST /api/history) and what the
// console makes of an entry: the fields it changed, and for a draw, which
// dates had a prize changed after it was first entered.
import { post } from './api.svelte.js';

/** The kinds of record the history follows, in the order the filter offers them. */
export const KINDS = /** @type {const} */ (['day', 'night', 'admin', 'rule']);

/** @typedef {typeof KINDS[number]} Kind */

/** Entries one read gives at most. */
export const MOST_PER_READ = 500;

/**
 * One entry as the server sends it. `at` is UTC, to the microsecond.
 * @typedef {object} Entry
 * @property {number} seq
 * @property {string} at
 * @property {string} actor
 * @property {string} kind
 * @property {string} key
 * @property {string} action
 * @property {Record<string, string|null> | null} before
 * @property {Record<string, string|null> | null} after
 * @property {string} [hash]  the chain's hash up to this entry
 */

/**
 * Reads entries, newest first: of one kind ('' for all), of one record's key
 * ('' for all), numbered below `before` (0: from the newest).
 * @param {{ kind?: string, key?: string, before?: number, limit?: number }} query
 * @returns {Promise<{ out: import('./api.svelte.js').Outcome, entries: Entry[] | null }>}
 *   entries is null when the read failed; empty when there is none.
 */
export async function readHistory({ kind = '', key = '', before = 0, limit = 100 }) {
  /** @type {Record<string, string|number>} */
  const body = { limit };
  if (kind) body.kind = kind;
  if (key) body.key = key;
  if (before > 0) body.before = before;
  const out = await post('/api/history', body);
  if (out.kind !== 'ok') return { out, entries: null };
  return { out, entries: Array.isArray(out.record) ? out.record : [] };
}

/**
 * @typedef {object} FieldChange
 * @property {string} field
 * @property {string | null} before   null when the record did not exist before
 * @property {string} after
 */

/** @param {string|null|undefined} v */
const text = (v) => (v === null || v === undefined ? '' : String(v));

/**
 * The fields an entry changed, in the server's order; a creation (or a
 * record first seen by the history) gives every value it holds. The
 * password is never a value: `password` says only that it was set or
 * changed ('' when the entry did not touch it).
 * @param {Entry} entry
 * @returns {{ fields: FieldChange[], password: string }}
 */
export function changesOf(entry) {
  const before = entry.before ?? null;
  const after = entry.after ?? {};
  const keys = [...new Set([...Object.keys(after), ...Object.keys(before ?? {})])];
  /** @type {FieldChange[]} */
  const fields = [];
  for (const field of keys) {
    if (field === 'password') continue;
    const now = text(after[field]);
    if (before === null) {
      if (now !== '') fields.push({ field, before: null, after: now });
      continue;
    }
    const then = text(before[field]);
    if (then !== now) fields.push({ field, before: then, after: now });
  }
  return { fields, password: text(after.password) };
}

/** Actions after which a draw date exists: older entries cannot name it. */
const FIRST_ACTIONS = new Set(['register', 'generate', 'baseline']);

/** Pages one refresh of the markers reads at most (5,000 entries). */
const MOST_PAGES = 10;

/**
 * Which dates of one draw had a prize changed after registration: a prize
 * entry replaced a prize that had a value, or a prize was entered more than
 * once. Built from pages of that draw's history. A refresh reads what is
 * newer than what it has seen, then older pages until it has reached the
 * first entry of every date asked about (or the history's start).
 */
export class PrizeChanges {
  /** @param {'day'|'night'} kind */
  constructor(kind) {
    this.kind = kind;
    this.limit = MOST_PER_READ;
    /** Highest and lowest entry number read; 0 before any. */
    this.top = 0;
    this.bottom = 0;
    /** The oldest entry of the draw has been read. */
    this.end = false;
    /** @type {Set<string>} dates whose first entry has been read */
    this.begun = new Set();
    /** @type {Map<string, Map<number, { times: number, over: boolean }>>} date → prize → its entries */
    this.prizes = new Map();
    /** @type {Promise<Set<string> | null> | null} */
    this.running = null;
  }

  /** @param {Entry[]} entries */
  absorb(entries) {
    for (const e of entries) {
      if (FIRST_ACTIONS.has(e.action)) this.begun.add(e.key);
      if (e.action !== 'prize') continue;
      let byPrize = this.prizes.get(e.key);
      if (!byPrize) this.prizes.set(e.key, (byPrize = new Map()));
      for (const n of [1, 2, 3]) {
        const then = text(e.before?.[`prize${n}`]);
        const now = text(e.after?.[`prize${n}`]);
        if (then === now) continue;
        const seen = byPrize.get(n) ?? { times: 0, over: false };
        byPrize.set(n, { times: seen.times + 1, over: seen.over || then !== '' });
      }
    }
  }

  /** @param {number} before */
  async page(before) {
    const { entries } = await readHistory({ kind: this.kind, before, limit: this.limit });
    return entries;
  }

  /** Starts over, when the history turns out to be another one (emptied). */
  forget() {
    this.top = this.bottom = 0;
    this.end = false;
    this.begun.clear();
    this.prizes.clear();
  }

  /**
   * @param {string[]} dates  the dates shown
   * @returns {Promise<Set<string> | null>} the changed ones among all read; null when a read failed
   */
  refresh(dates) {
    // One refresh at a time: a second waits for the first, then reads on.
    const previous = this.running ?? Promise.resolve(null);
    const next = previous.catch(() => null).then(() => this.read(dates));
    this.running = next;
    return next;
  }

  /** @param {string[]} dates */
  async read(dates) {
    let pages = 0;
    // What is new since the last read: from the newest down to the entries
    // read before.
    /** @type {Entry[]} */
    const fresh = [];
    let newest = 0;
    let joined = false;
    for (let before = 0; pages < MOST_PAGES; ) {
      const got = await this.page(before);
      pages++;
      if (!got) return null;
      if (before === 0) {
        newest = got.length ? got[0].seq : 0;
        // Fewer entries than before: the history was emptied, start over.
        if (newest < this.top) this.forget();
      }
      const unseen = got.filter((e) => e.seq > this.top);
      fresh.push(...unseen);
      if (this.top === 0 || unseen.length < got.length || got.length < this.limit) {
        joined = true;
        break;
      }
      before = got[got.length - 1].seq;
    }
    if (!joined || this.top === 0) {
      // Nothing read before, or too much new to reach it: what was just read
      // is all that is known, from the newest down.
      this.forget();
      this.bottom = fresh.length ? fresh[fresh.length - 1].seq : 0;
      this.end = joined && fresh.length < this.limit * pages;
    }
    this.absorb(fresh);
    this.top = Math.max(this.top, newest);
    // Older pages, while a date shown has not reached its first entry.
    while (!this.end && this.bottom > 0 && pages < MOST_PAGES && dates.some((d) => !this.begun.has(d))) {
      const got = await this.page(this.bottom);
      pages++;
      if (!got) return null;
      this.absorb(got);
      if (got.length) this.bottom = got[got.length - 1].seq;
      this.end = got.length < this.limit;
    }
    return this.changed();
  }

  /** Dates with a prize replaced, or entered more than once. */
  changed() {
    const out = new Set();
    for (const [date, byPrize] of this.prizes) {
      for (const p of byPrize.values()) if (p.over || p.times > 1) out.add(date);
    }
    return out;
  }
}
