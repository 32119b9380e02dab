// CSV as RFC 4180 writes it: records end with CRLF, a field holding a comma,
// a double quote, CR or LF is quoted, and a quote inside it is doubled. A
// field a spreadsheet would read as a formula (starting with = + - @, or a
// tab or CR, which some spreadsheets skip before such a sign) gets a single
// quote in front, so opening the file never runs what a record holds.

const FORMULA_START = /^[=+\-@\t\r]/;
const NEEDS_QUOTES = /[",\r\n]/;

/**
 * One field as it is written in a record.
 * @param {string | number | null | undefined} value  null and undefined are empty
 */
export function csvField(value) {
  let s = value === null || value === undefined ? '' : String(value);
  if (FORMULA_START.test(s)) s = `'${s}`;
  return NEEDS_QUOTES.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

/**
 * A whole file: the header row, then one record per row, each ending with CRLF.
 * @param {string[]} header
 * @param {(string | number | null | undefined)[][]} rows
 */
export function csvText(header, rows) {
  return [header, ...rows].map((fields) => `${fields.map(csvField).join(',')}\r\n`).join('');
}

/**
 * A stamp as the draw lists give it, "who, when", as its two parts. The time
 * holds no comma, so the last ", " divides them (a user name may hold one).
 * An empty stamp names nobody.
 * @param {string} stamp
 * @returns {[string, string]}
 */
export function stampParts(stamp) {
  const cut = stamp.lastIndexOf(', ');
  return cut < 0 ? [stamp, ''] : [stamp.slice(0, cut), stamp.slice(cut + 2)];
}

/**
 * A database time "YYYY-MM-DD HH:MM:SS[.ffffff]" written as ISO 8601
 * ("YYYY-MM-DDTHH:MM:SS"), with `zone` after it ('Z' for UTC); other text is
 * left as it is.
 * @param {string} time
 * @param {string} [zone]
 */
export function isoTime(time, zone = '') {
  return /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/.test(time) ? `${time.replace(' ', 'T')}${zone}` : time;
}
