// Lists leaving the console as CSV files, built in the page from what the
// screen holds (nothing is read again for them) and handed to the browser as
// a download.
import { csvText, isoTime, stampParts } from './csv.js';
import { changesOf } from './history.js';
import { t } from './texts.js';

/** What a file name may hold; anything else in a key becomes "_". */
const safe = (/** @type {string} */ s) => s.replace(/[^A-Za-z0-9._-]+/g, '_');

/**
 * The results a draw screen shows, in the order shown: one record per date,
 * the stamps split into who and when.
 * @param {import('./draws.js').DrawResult[]} results
 */
export function drawCsv(results) {
  const w = t.exports;
  const header = [t.draw.id, t.draw.date, t.draw.prize(1), t.draw.prize(2), t.draw.prize(3),
    w.createdBy, w.createdAt, w.updatedBy, w.updatedAt];
  const rows = results.map((r) => {
    const [createdBy, createdAt] = stampParts(r.created);
    const [updatedBy, updatedAt] = stampParts(r.updated);
    return [r.id, r.date, ...r.prizes, createdBy, isoTime(createdAt), updatedBy, isoTime(updatedAt)];
  });
  return csvText(header, rows);
}

/**
 * @param {import('./draws.js').Draw} draw
 * @param {import('./periods.js').Period} period
 */
export function drawCsvName(draw, period) {
  return `${draw.key}-draw-${period.kind === 'latest' ? 'latest' : period.label}.csv`;
}

/**
 * History entries as shown, newest first: the time in ISO 8601 UTC, the
 * fields changed one per line as the screen writes them, and the entry's hash.
 * @param {import('./history.js').Entry[]} entries
 */
export function historyCsv(entries) {
  const w = t.exports;
  const h = t.history;
  const header = [w.entry, h.when, h.who, w.kind, w.record, w.action, w.changes, w.hash];
  const named = (/** @type {Record<string, string>} */ map, /** @type {string} */ key) => map[key] ?? key;
  const rows = entries.map((e) => {
    const { fields, password } = changesOf(e);
    const value = (/** @type {string} */ v) => (v === '' ? h.emptyValue : v);
    const lines = fields.map((f) => `${named(h.fields, f.field)}: ${f.before === null ? value(f.after) : h.change(value(f.before), value(f.after))}`);
    if (password) lines.push(h.password(password));
    return [e.seq, isoTime(e.at, 'Z'), e.actor, named(h.kindName, e.kind), e.key, named(h.actions, e.action), lines.join('\n'), e.hash ?? ''];
  });
  return csvText(header, rows);
}

/**
 * @param {string} kind
 * @param {string} key
 * @param {import('./history.js').Entry[]} entries  newest first
 */
export function historyCsvName(kind, key, entries) {
  const span = entries.length ? `-${entries[entries.length - 1].seq}-${entries[0].seq}` : '';
  return `history-${kind || 'all'}${key ? `-${safe(key)}` : ''}${span}.csv`;
}

/**
 * Hands a text to the browser as a file to save.
 * @param {string} name
 * @param {string} text
 */
export function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The browser has taken the file once the click is handled; a moment later
  // the address can go.
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
