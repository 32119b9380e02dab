// A prize typed in the list: saved, then read back, so the notice names what
// the server lists and not what was typed.
import { post } from './api.svelte.js';
import { readDate } from './draws.js';
import { notice, problem } from './notices.js';
import { t } from './texts.js';

/**
 * Saves prize `n` of result `r` as `value`. `reload` reads the list again and
 * gives what it holds now, or null when the read failed (then only a read of
 * the date tells). `done` is false when the typed value should stay in its
 * field, to send again.
 * @param {import('./draws.js').Draw} draw
 * @param {import('./draws.js').DrawResult} r
 * @param {number} n
 * @param {string} value
 * @param {() => Promise<import('./draws.js').DrawResult[] | null>} reload
 * @returns {Promise<{ notice: import('./notices.js').Notice | null, done: boolean }>}
 */
export async function savePrize(draw, r, n, value, reload) {
  const out = await post(draw.prize, { sdata: 'Edit', page: draw.key, idrecord: r.id, tipe: `prize${n}`, prize: value });
  if (out.kind === 'unauthorized') return { notice: problem(out), done: false };
  const fresh = await reload();
  const found = fresh?.find((x) => x.id === r.id) ?? (await readDate(draw, r.date)).result;
  const listed = found ? found.prizes[n - 1] : '';
  if (out.kind === 'ok' && found) {
    return {
      notice: listed === value
        ? notice('ok', t.draw.prizeSaved(n, r.date, listed))
        : notice('error', t.draw.prizeDiffers(n, r.date, value, listed || t.draw.prizeNone), out),
      done: true,
    };
  }
  if (out.kind === 'ok' || out.kind === 'failed') {
    // The server changed no row: the prize already was this value, or the
    // record is gone.
    if (found && listed === value) return { notice: notice('info', t.draw.prizeUnchanged(n, r.date, value)), done: true };
    if (found === null) return { notice: notice('error', t.draw.prizeGone(r.date), out), done: true };
    return { notice: notice('error', t.draw.prizeNotSaved(n, r.date), out), done: true };
  }
  if (out.kind === 'server') {
    // The server failed after the request reached it, so the prize may be
    // stored or not: the read-back tells, when there is one.
    if (found && listed === value) return { notice: notice('info', t.draw.prizeStoredAnyway(n, r.date, value), out), done: true };
    if (found) return { notice: notice('error', t.draw.prizeNotStored(n, r.date, listed || t.draw.prizeNone), out), done: false };
    if (found === null) return { notice: notice('error', t.draw.prizeGone(r.date), out), done: true };
    return { notice: notice('error', t.draw.prizeUnconfirmed(n, r.date), out), done: false };
  }
  // Nothing known to be saved: the typed value stays, to send again.
  return { notice: problem(out) ?? notice('error', t.draw.prizeNotSaved(n, r.date), out), done: false };
}
