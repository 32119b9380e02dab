// Lists leaving the console: the CSV files of a draw screen and of the
// history, compared with the database field by field; the print view of a
// month and of a date, as paper shows it, with who entered each prize and
// the history head.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, datesBack, axeCheck, drawColumns } from './harness.mjs';

/** RFC 4180 read strictly: a bare quote, CR or LF outside quotes fails, and the last record ends with CRLF. */
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') field += text[++i];
      else quoted = false;
    } else if (c === '"' && field === '') {
      quoted = true;
    } else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
      i++;
    } else {
      assert.ok(!'\r\n"'.includes(c), `bare ${JSON.stringify(c)} outside quotes at ${i}`);
      field += c;
    }
  }
  assert.ok(!quoted && field === '' && row.length === 0, 'the last record ends with CRLF');
  return rows;
}

/** Clicks the button and gives the file it downloads: { name, rows }. */
async function downloadCsv(page, button) {
  const [file] = await Promise.all([page.waitForEvent('download'), button.click()]);
  const bytes = fs.readFileSync(await file.path());
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  return { name: file.suggestedFilename(), rows: parseCsv(text) };
}

/** What a spreadsheet must not run: such a field gets a quote in front. */
const defused = (s) => (/^[=+\-@\t\r]/.test(s) ? `'${s}` : s);
const iso = (time, zone = '') => (time ? time.replace(' ', 'T') + zone : '');

async function login(api, username, password) {
  const r = await api('/api/login', { username, password, ipaddress: '127.0.0.1', timezone: 'UTC' });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

test('a month, a search and the history leave as CSV matching the database; the print view shows what paper holds', () =>
  withConsole(async ({ page, base, admin, db, api, createAdmin, screenshot }) => {
    const may = datesBack('2024-05-31', 31);
    insertResults(db, 'day', [
      ...may.map((date, k) => ({ date, prizes: k % 5 ? ['', '', ''] : ['0427', '1111', '2222'] })),
      { date: '2024-04-30', prizes: ['9999', '9998', '9997'] },
    ]);
    // A clerk whose name a spreadsheet would read as a formula, with a comma in it.
    const clerk = '@evil, clerk';
    createAdmin(clerk, 'clerk-password');
    const c = drawColumns('day');
    const idOf = (date) => Number(db.query(`SELECT ${c.id} AS id FROM ${c.table} WHERE ${c.date} = ?`, [date])[0].id);
    const token = await login(api, clerk, 'clerk-password');
    const saved = await api('/api/savegeneratorvexoday', { sdata: 'Edit', page: 'day', idrecord: idOf('2024-05-06'), tipe: 'prize2', prize: '5678' }, token);
    assert.equal(saved.json?.message, 'Succes', saved.text);

    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByLabel('Show').selectOption('month');
    await page.getByRole('textbox', { name: 'Month' }).fill('2024-05');
    await page.getByText('Day draw results: 31 of 31 shown, month 2024-05').waitFor();
    // A stored prize typed over in the list, before the file is taken.
    await page.getByRole('button', { name: 'Prize 1 of 2024-05-06: 0427', exact: true }).click();
    await page.keyboard.type('1234');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Change a published prize?' }).getByRole('button', { name: 'Change prize' }).click();
    await page.getByRole('status').getByText('Prize 1 of 2024-05-06 is saved: the server now lists 1234.').waitFor();

    // The month as shown (newest first) is the month in the database.
    const stored = db.query(`SELECT ${c.id} AS id, CAST(${c.date} AS CHAR) AS date, prize1${c.suffix} AS p1,`
      + ` prize2${c.suffix} AS p2, prize3${c.suffix} AS p3, create${c.suffix} AS cby, CAST(createdate${c.suffix} AS CHAR) AS cat,`
      + ` update${c.suffix} AS uby, CAST(updatedate${c.suffix} AS CHAR) AS uat FROM ${c.table}`
      + ` WHERE ${c.date} BETWEEN '2024-05-01' AND '2024-05-31' ORDER BY ${c.date} DESC`);
    const expected = stored.map((r) => [r.id, r.date, r.p1, r.p2, r.p3,
      defused(r.cby ?? ''), r.cby ? iso(r.cat ?? '') : '', defused(r.uby ?? ''), r.uby ? iso(r.uat ?? '') : '']);
    let csv = await downloadCsv(page, page.getByRole('button', { name: 'Download CSV (31 results)' }));
    assert.equal(csv.name, 'day-draw-2024-05.csv');
    assert.deepEqual(csv.rows[0], ['Id', 'Date', 'Prize 1', 'Prize 2', 'Prize 3', 'Created by', 'Created at', 'Updated by', 'Updated at']);
    assert.deepEqual(csv.rows.slice(1), expected);
    const sixth = csv.rows.find((r) => r[1] === '2024-05-06');
    assert.deepEqual(sixth.slice(2, 5), ['1234', '5678', '2222']);
    assert.equal(sixth[7], admin.username, 'the last change names its maker');

    // A search narrows the file to the rows shown.
    await page.getByLabel('Search').fill('5678');
    csv = await downloadCsv(page, page.getByRole('button', { name: 'Download CSV (1 result)' }));
    assert.deepEqual(csv.rows.slice(1), expected.filter((r) => r[1] === '2024-05-06'));

    // The history of that date, as its screen shows it, is its rows in tbl_history.
    await page.goto(base + '/#/history/day/2024-05-06');
    await page.locator('ol.entries > li').first().waitFor();
    const entries = db.query("SELECT seq, CAST(changed_at AS CHAR) AS at, actor, action, hash FROM tbl_history"
      + " WHERE kind = 'day' AND record_key = '2024-05-06' ORDER BY seq DESC");
    assert.ok(entries.length >= 2);
    csv = await downloadCsv(page, page.getByRole('button', { name: `Download CSV (${entries.length} ${entries.length === 1 ? 'entry' : 'entries'})` }));
    assert.match(csv.name, /^history-day-2024-05-06-\d+-\d+\.csv$/);
    assert.deepEqual(csv.rows[0], ['Entry', 'When (UTC)', 'Who', 'Kind', 'Record', 'Action', 'Changes', 'Hash']);
    assert.deepEqual(csv.rows.slice(1).map((r) => [r[0], r[1], r[2], r[4], r[7]]),
      entries.map((e) => [e.seq, iso(e.at, 'Z'), defused(e.actor), '2024-05-06', e.hash]));
    const [mine, theirs] = csv.rows.slice(1);
    assert.deepEqual([mine[5], mine[6].split('\n')[0]], ['Prize entered', 'Prize 1: 0427 → 1234']);
    assert.deepEqual([theirs[2], theirs[6].split('\n')[0]], [`'${clerk}`, 'Prize 2: 1111 → 5678']);

    // The print view of the month: oldest first, each prize with who entered it.
    await page.goto(base + '/#/day');
    await page.getByLabel('Search').fill('2024-05');
    await page.getByRole('link', { name: 'Print view of month 2024-05' }).click();
    await page.getByRole('heading', { name: 'Day draw: results of month 2024-05' }).waitFor();
    const head = db.query('SELECT seq, hash FROM tbl_history_head')[0];
    await page.locator('code.head').getByText(`${head.seq}:${head.hash}`, { exact: true }).waitFor();
    const dates = await page.locator('table.sheet tbody th').allInnerTexts();
    assert.deepEqual(dates, may.slice().reverse());
    const row = page.getByRole('row', { name: /^2024-05-06/ });
    await row.getByText(`1234 entered by ${admin.username}`, { exact: false }).waitFor();
    await row.getByText(`5678 entered by ${clerk}`, { exact: false }).waitFor();
    await axeCheck(page, 'print view');
    await screenshot('print-month');

    // On paper: no navigation, no buttons, the head and the results.
    await page.emulateMedia({ media: 'print' });
    assert.equal(await page.getByRole('navigation').isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Print' }).isVisible(), false);
    assert.equal(await page.locator('code.head').innerText(), `${head.seq}:${head.hash}`);
    assert.ok(await row.isVisible());
    await axeCheck(page, 'print view on paper');
    await screenshot('print-month-paper');
    await page.emulateMedia({ media: 'screen' });

    // One date, and an address naming neither a date nor a month.
    await page.goto(base + '/#/day/print/2024-05-07');
    await page.getByRole('heading', { name: 'Day draw: results of date 2024-05-07' }).waitFor();
    await page.getByText('1 date', { exact: true }).waitFor();
    assert.deepEqual(await page.locator('table.sheet tbody th').allInnerTexts(), ['2024-05-07']);
    await page.goto(base + '/#/day/print/2024-05-32');
    await page.getByText('A print view shows one date (2024-05-06) or one month (2024-05).').waitFor();
  }, { name: 'export' }));
