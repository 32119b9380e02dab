// Entering a day's result takes several requests: the date's registration,
// then each prize, then a read-back. Any of them can fail with the ones before
// already stored, so a save keeps its progress part by part: what the server
// acknowledged, and, once the server answers a read-back, what it lists. The
// notice is made from that, and finishing sends only what is missing.
import { post } from './api.svelte.js';
import { readDate } from './draws.js';
import { t } from './texts.js';

/**
 * stored: acknowledged, or listed by a read-back; missing: refused, or not
 * listed by a read-back; unknown: sent, and the server failed before saying;
 * unsent: never sent; differs: the read-back lists another value.
 * @typedef {'stored'|'missing'|'unknown'|'unsent'|'differs'} PartState
 */

/**
 * @typedef {object} PrizePart
 * @property {number} n
 * @property {string} value   the value sent or to send
 * @property {PartState} state
 * @property {string} listed  what the last read-back lists ('' when none)
 */

/**
 * @typedef {object} Progress
 * @property {string} date
 * @property {PartState} registration
 * @property {PrizePart[]} prizes   the prizes given, in order
 * @property {number} id            the record's number, 0 until known
 * @property {boolean} checked      the states come from a read-back made after every step sent
 * @property {string} step          where the save stopped: 'register', 'lookup', 'prize', 'readback', or ''
 * @property {number} stepPrize     with step 'prize', which one
 * @property {import('./api.svelte.js').Outcome | null} failure  the failed step's outcome
 * @property {boolean} duplicate    a new save found the date already registered and added nothing
 */

/**
 * A save not begun.
 * @param {string} date
 * @param {{ n: number, value: string }[]} given
 * @returns {Progress}
 */
export function newProgress(date, given) {
  return {
    date,
    registration: 'unsent',
    prizes: given.map((p) => ({ ...p, state: 'unsent', listed: '' })),
    id: 0,
    checked: false,
    step: '',
    stepPrize: 0,
    failure: null,
    duplicate: false,
  };
}

/**
 * Finishing a save with the values now in the form: what the earlier save
 * knows of a prize is kept only while its value is the same.
 * @param {Progress} before
 * @param {{ n: number, value: string }[]} given
 * @returns {Progress}
 */
export function finishing(before, given) {
  const p = newProgress(before.date, given);
  p.registration = before.registration === 'stored' ? 'stored' : 'unknown';
  p.id = before.id;
  for (const q of p.prizes) {
    const old = before.prizes.find((o) => o.n === q.n && o.value === q.value);
    q.state = old && old.state !== 'unsent' ? old.state : 'unknown';
  }
  return p;
}

/** Whether the server answered a refusal: nothing of the step was stored. */
const refused = (/** @type {import('./api.svelte.js').Outcome} */ out) =>
  ['invalid', 'forbidden', 'unauthorized', 'failed'].includes(out.kind);

/**
 * The save is whole: read back with the date and every prize as given.
 * @param {Progress} p
 */
export function complete(p) {
  return p.registration === 'stored' && p.prizes.every((q) => q.state === 'stored') && (p.checked || p.prizes.length === 0);
}

/**
 * Something is left that sending the form's values again can store (a prize
 * listed with another value is changed in the list, after asking).
 * @param {Progress} p
 */
export function finishable(p) {
  return !p.duplicate && (p.registration !== 'stored' || p.prizes.some((q) => q.state !== 'stored' && q.state !== 'differs'));
}

/**
 * Reads the date back and takes the states from what the server lists. Not
 * ok when the server did not answer; the progress is unchanged then.
 * @param {import('./draws.js').Draw} draw
 * @param {Progress} p
 */
export async function checkProgress(draw, p) {
  const back = await readDate(draw, p.date);
  if (back.result === undefined) return { ok: false, out: back.out };
  p.checked = true;
  p.registration = back.result ? 'stored' : 'missing';
  p.id = back.result?.id ?? 0;
  for (const q of p.prizes) {
    q.listed = back.result?.prizes[q.n - 1] ?? '';
    q.state = q.listed === q.value ? 'stored' : q.listed === '' ? 'missing' : 'differs';
  }
  return { ok: true, out: back.out };
}

/**
 * Records the failed step; a read-back is tried at once, in case the server
 * answers again already.
 * @param {import('./draws.js').Draw} draw
 * @param {Progress} p
 * @param {string} step
 * @param {import('./api.svelte.js').Outcome} out
 * @param {PrizePart} [part]
 */
async function stop(draw, p, step, out, part) {
  p.step = step;
  p.stepPrize = part?.n ?? 0;
  p.failure = out;
  const state = refused(out) ? 'missing' : 'unknown';
  if (step === 'register') p.registration = state;
  if (part) part.state = state;
  if (out.kind !== 'unauthorized') await checkProgress(draw, p);
  return p;
}

/**
 * Runs a save: a new one (registration 'unsent') registers the date, and
 * stops with `duplicate` set when it is there already; a finishing one first
 * reads back what is stored. Then the prizes not stored are sent, then the
 * date is read back. Gives the progress reached; `p` is left as it was.
 * @param {import('./draws.js').Draw} draw
 * @param {Progress} start
 * @returns {Promise<Progress>}
 */
export async function runSave(draw, start) {
  /** @type {Progress} */
  const p = structuredClone(start);
  p.checked = false;
  p.step = '';
  p.stepPrize = 0;
  p.failure = null;
  const fresh = p.registration === 'unsent';
  if (!fresh) {
    const back = await checkProgress(draw, p);
    if (!back.ok) {
      p.step = 'readback';
      p.failure = back.out;
      return p;
    }
    p.checked = false;
  }
  if (p.registration !== 'stored') {
    const reg = await post(draw.register, { sdata: 'New', page: draw.key, idrecord: 0, tanggal: p.date });
    if (reg.kind === 'ok' && reg.message === 'Duplicate Entry' && fresh) {
      p.duplicate = true;
      p.registration = 'stored';
      return p;
    }
    if (reg.kind !== 'ok') return stop(draw, p, 'register', reg);
    p.registration = 'stored';
  }
  if (p.prizes.length === 0) return p;

  const todo = p.prizes.filter((q) => q.state !== 'stored' && q.state !== 'differs');
  if (todo.length && !p.id) {
    // The registration does not answer the new record's number: read it.
    const found = await readDate(draw, p.date);
    if (found.result === undefined) return stop(draw, p, 'lookup', found.out);
    if (found.result === null) {
      await checkProgress(draw, p);
      return p;
    }
    p.id = found.result.id;
  }
  for (const q of todo) {
    const out = await post(draw.prize, { sdata: 'Edit', page: draw.key, idrecord: p.id, tipe: `prize${q.n}`, prize: q.value });
    if (out.kind !== 'ok') return stop(draw, p, 'prize', out, q);
    q.state = 'stored';
  }
  const back = await checkProgress(draw, p);
  if (!back.ok) {
    p.step = 'readback';
    p.failure = back.out;
  }
  return p;
}

/**
 * "prize 2 and 3", "prize 1, 2 and 3"
 * @param {PrizePart[]} parts
 */
function prizeNumbers(parts) {
  const ns = parts.map((q) => String(q.n));
  return t.draw.saving.prizes(ns.length > 1 ? `${ns.slice(0, -1).join(', ')} and ${ns[ns.length - 1]}` : ns[0]);
}

/**
 * What the progress says is stored, as one sentence without its end.
 * @param {Progress} p
 */
function storedSentence(p) {
  const w = t.draw.saving;
  if (p.registration === 'missing') return w.notRegistered(p.date);
  const head = p.registration === 'stored' ? w.registered(p.date) : w.perhapsRegistered(p.date);
  const group = (/** @type {PartState} */ s) => p.prizes.filter((q) => q.state === s);
  const stored = group('stored');
  /** @type {string[]} */
  const rest = [];
  if (group('differs').length) rest.push(...group('differs').map((q) => w.differs(q.n, q.listed, q.value)));
  if (group('missing').length) rest.push(w.notStored(prizeNumbers(group('missing'))));
  if (group('unknown').length) rest.push(w.perhaps(prizeNumbers(group('unknown'))));
  if (group('unsent').length) rest.push(w.unsent(prizeNumbers(group('unsent'))));
  const first = stored.length ? `${head}, ${w.stored(w.list(stored.map((q) => w.prizeIs(q.n, q.value))))}` : head;
  return [first, ...rest].join('; ');
}

/**
 * Why the step failed, in a few words.
 * @param {import('./api.svelte.js').Outcome} out
 */
function why(out) {
  const w = t.draw.saving;
  if (out.kind === 'invalid') {
    const items = Array.isArray(out.record) ? out.record : [];
    const said = items.map((/** @type {any} */ e) => e.Message || e.Field).filter(Boolean).join('; ');
    return w.whyInvalid(said);
  }
  return w.why[out.kind] ?? w.why.server;
}

/**
 * The notice for a save's progress.
 * @param {Progress} p
 * @returns {import('./notices.js').Notice}
 */
export function describe(p) {
  const w = t.draw.saving;
  const raw = p.failure?.raw || undefined;
  if (p.duplicate) return { tone: 'error', text: t.draw.duplicate(p.date), raw };
  if (complete(p)) {
    if (p.prizes.length === 0) return { tone: 'ok', text: t.draw.registered(p.date) };
    return { tone: 'ok', text: t.draw.registeredWith(p.date, t.draw.prizeList(p.prizes.map((q) => t.draw.prizeNamed(q.n, q.listed)))) };
  }
  const parts = [];
  if (p.failure) {
    const step = p.step === 'register' ? w.stepRegister : p.step === 'lookup' ? w.stepLookup
      : p.step === 'prize' ? w.stepPrize(p.stepPrize) : w.stepReadback;
    parts.push(w.stopped(step, why(p.failure)));
  }
  parts.push(`${p.checked ? w.listedNow(storedSentence(p)) : w.acknowledged(storedSentence(p))}.`);
  if (!p.checked) parts.push(w.willCheck);
  else if (finishable(p)) parts.push(w.finishHint);
  else parts.push(w.changeInList);
  if (p.failure?.kind === 'unauthorized') parts.push(t.draw.saving.signInToFinish);
  return { tone: 'error', text: parts.join(' '), raw };
}
