// What a printed sheet of results holds besides the results: who entered
// each prize (from the date's history) and the history's head "SEQ:HASH",
// which a later `verify-history --expect-head` checks the printed sheet by.
import { MOST_PER_READ, readHistory } from './history.js';

/** The head of an empty history. */
export const EMPTY_HEAD = `0:${'0'.repeat(64)}`;

/**
 * The history's head as it is now, or null when it could not be read.
 * @returns {Promise<{ out: import('./api.svelte.js').Outcome, head: string | null }>}
 */
export async function readHead() {
  const { out, entries } = await readHistory({ limit: 1 });
  if (!entries) return { out, head: null };
  const newest = entries[0];
  return { out, head: newest ? `${newest.seq}:${newest.hash ?? ''}` : EMPTY_HEAD };
}

/**
 * @typedef {{ actor: string, at: string }} Entrant
 */

/**
 * Who gave each prize the value it holds: the newest entry of the date that
 * set the prize to that value. null for a prize without value or without
 * such an entry.
 * @param {import('./history.js').Entry[]} entries  one date's, newest first
 * @param {[string, string, string]} prizes  the values shown
 * @returns {(Entrant | null)[]}
 */
export function entrantsOf(entries, prizes) {
  return prizes.map((value, i) => {
    if (!value) return null;
    const field = `prize${i + 1}`;
    const e = entries.find((x) => (x.after?.[field] ?? '') === value && (x.before?.[field] ?? '') !== value);
    return e ? { actor: e.actor, at: e.at.slice(0, 19) } : null;
  });
}

/**
 * Who entered the prizes of each result, from each date's history (one read
 * a date); null when a read failed.
 * @param {'day'|'night'} kind
 * @param {import('./draws.js').DrawResult[]} results
 * @returns {Promise<{ out: import('./api.svelte.js').Outcome | null, byDate: Map<string, (Entrant | null)[]> | null }>}
 */
export async function readEntrants(kind, results) {
  const reads = await Promise.all(results.map((r) => readHistory({ kind, key: r.date, limit: MOST_PER_READ })));
  const failed = reads.find((x) => !x.entries);
  if (failed) return { out: failed.out, byDate: null };
  const byDate = new Map(results.map((r, k) => [r.date, entrantsOf(reads[k].entries ?? [], r.prizes)]));
  return { out: null, byDate };
}
