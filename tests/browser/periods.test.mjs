// Every date findable: the latest dates come from the draw's list, months and
// years and searched dates from the range route; and a result entered in one
// step, with each step's failure told apart.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, storedPrizes, datesBack } from './harness.mjs';

const caption = (page, text) => page.getByText(text, { exact: false }).first().waitFor();

test('dates older than the list are found by search, month and year, in their own draw, and changed there', () =>
  withConsole(async ({ page, base, admin, db, screenshot }) => {
    // The list holds 2024-01-02 to 2024-12-31; three dates lie beyond it.
    const latest = datesBack('2024-12-31', 365);
    insertResults(db, 'day', [
      ...latest.map((date) => ({ date })),
      { date: '2024-01-01', prizes: ['1000', '1001', '1002'] },
      { date: '2023-06-15', prizes: ['2000', '2001', '2002'] },
      { date: '2019-03-04', prizes: ['0427', '1111', '2222'] },
    ]);
    insertResults(db, 'night', [{ date: '2019-03-04', prizes: ['9999', '9998', '9997'] }]);
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    // A full list is followed by the draw's total, which says how many lie beyond.
    await caption(page, 'Day draw results: 365 of 368 dates shown, the latest 365. Choose a month or a year to see older ones.');
    const search = page.getByLabel('Search');

    // Text that is not a date looks only in what is shown, and says so.
    await search.fill('0427');
    await page.getByText(/No result in the latest dates \(up to 365\) matches the search\. Type a whole date/).waitFor();

    // A whole date is looked up among every date, in this draw only.
    for (const [date, prize] of [['2019-03-04', '0427'], ['2024-01-01', '1000']]) {
      await search.fill(date);
      await caption(page, `Day draw results: 1 of 1 shown, date ${date}`);
      await page.getByRole('button', { name: `Prize 1 of ${date}: ${prize}`, exact: true }).waitFor();
    }
    await search.fill('2019-03-05');
    await page.getByText('No draw date is registered in date 2019-03-05.').waitFor();

    // Months and years, stepped through with their buttons.
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.getByLabel('Show').selectOption('month');
    const month = page.getByRole('textbox', { name: 'Month' });
    await month.fill('2024-01');
    await caption(page, 'Day draw results: 31 of 31 shown, month 2024-01');
    await page.getByRole('row', { name: /2024-01-01/ }).waitFor();
    await page.getByRole('button', { name: 'Previous month' }).click();
    assert.equal(await month.inputValue(), '2023-12');
    await page.getByText('No draw date is registered in month 2023-12.').waitFor();
    await month.fill('2023-13');
    await page.getByText('Write the month as year-month, for example 2021-03.').waitFor();

    await page.getByLabel('Show').selectOption('year');
    const year = page.getByRole('textbox', { name: 'Year' });
    await year.fill('2023');
    await caption(page, 'Day draw results: 1 of 1 shown, year 2023');
    for (let k = 0; k < 4; k++) await page.getByRole('button', { name: 'Previous year' }).click();
    assert.equal(await year.inputValue(), '2019');
    await caption(page, 'Day draw results: 1 of 1 shown, year 2019');
    await page.getByRole('button', { name: 'Next year' }).click();
    await page.getByText('No draw date is registered in year 2020.').waitFor();
    // A whole leap year is one read: 366 dates.
    await year.fill('2024');
    await caption(page, 'Day draw results: 366 of 366 shown, year 2024');
    await screenshot('year-view');

    // An old date's prize, changed where it was found: read back from the range.
    await search.fill('2019-03-04');
    await page.getByRole('button', { name: 'Prize 2 of 2019-03-04: 1111', exact: true }).click();
    await page.keyboard.type('1234');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Change a published prize?' }).getByRole('button', { name: 'Change prize' }).click();
    await page.getByRole('status').getByText('Prize 2 of 2019-03-04 is saved: the server now lists 1234.').waitFor();
    assert.deepEqual(storedPrizes(db, 'day', '2019-03-04'), ['0427', '1234', '2222']);
    assert.deepEqual(storedPrizes(db, 'night', '2019-03-04'), ['9999', '9998', '9997']);

    // The night draw finds its own record for the same date.
    await page.getByRole('link', { name: 'Night draw' }).click();
    await page.getByLabel('Search').fill('2019-03-04');
    await page.getByRole('button', { name: 'Prize 1 of 2019-03-04: 9999', exact: true }).waitFor();
  }, { name: 'periods' }));

test('a result in one step: saved and read back, refused before sending, a date already there, a failing step', () =>
  withConsole(async ({ page, base, admin, db }) => {
    insertResults(db, 'day', datesBack('2024-12-31', 365).map((date) => ({ date })));
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await caption(page, 'Day draw results: 365 of 365 shown, the latest dates');
    const status = page.getByRole('status');
    const enter = async (date, prizes) => {
      await page.getByLabel('Draw date').fill(date);
      for (const [k, p] of prizes.entries()) await page.getByLabel(`Prize ${k + 1}`, { exact: true }).fill(p);
      await page.getByRole('button', { name: 'Save result' }).click();
      // A date over a year back is asked about first (a real date only).
      if (/^2023-02-01|^2024-07-01/.test(date)) await page.getByRole('button', { name: `Register ${date}` }).click();
    };

    // An older date than the list holds: saved, then shown by a search.
    await enter('2023-02-01', ['0427', '1111', '2222']);
    await status.getByText('2023-02-01 is registered with prize 1 0427, prize 2 1111, prize 3 2222, as the server now lists it.').waitFor();
    assert.deepEqual(storedPrizes(db, 'day', '2023-02-01'), ['0427', '1111', '2222']);
    // The notice shows before the list is read again and the date searched.
    await page.getByRole('button', { name: 'Prize 3 of 2023-02-01: 2222', exact: true }).waitFor();
    assert.equal(await page.getByLabel('Search').inputValue(), '2023-02-01');
    assert.equal(await page.getByLabel('Prize 1', { exact: true }).inputValue(), '', 'the form is ready for the next result');

    // Refused in the form: nothing is sent.
    await enter('2023-02-30', ['0427', '12', '']);
    await page.getByText('Write the date as year-month-day, for example 2024-05-06.').waitFor();
    await page.getByText('Prize 2: A prize is four digits, for example 0427.').waitFor();
    assert.equal(db.query('SELECT COUNT(*) n FROM tbl_trx_vexo4d_day')[0].n, '366');

    // A date already registered: its prizes are left as they are.
    await enter('2023-02-01', ['5555', '', '']);
    await status.getByText(/2023-02-01 is already registered for this draw, so nothing was added/).waitFor();
    assert.deepEqual(storedPrizes(db, 'day', '2023-02-01'), ['0427', '1111', '2222']);

    // The database refuses the second prize: the notice names the step and
    // what the read-back lists; the rest is saved once the value is mended.
    db.query("ALTER TABLE tbl_trx_vexo4d_night ADD CONSTRAINT walk_no_6666 CHECK (prize2_vexo4dnight <> '6666')");
    await page.getByRole('link', { name: 'Night draw' }).click();
    await page.getByText('No draw date is registered yet.').waitFor();
    await enter('2024-07-01', ['0427', '6666', '2222']);
    await page.locator('.toast .notice.error')
      .getByText('The save stopped at prize 2: the server failed. As the server lists it now: 2024-07-01 registered, '
        + 'prize 1 = 0427 stored; prize 2 and 3 not stored. "Save the rest" sends what is missing, with the values kept in the form.')
      .waitFor();
    assert.deepEqual(storedPrizes(db, 'night', '2024-07-01'), ['0427', '', '']);
    await page.getByRole('button', { name: 'Prize 1 of 2024-07-01: 0427', exact: true }).waitFor();
    await page.getByLabel('Prize 2', { exact: true }).fill('6667');
    await page.getByRole('button', { name: 'Save the rest' }).click();
    await status.getByText('2024-07-01 is registered with prize 1 0427, prize 2 6667, prize 3 2222, as the server now lists it.').waitFor();
    assert.deepEqual(storedPrizes(db, 'night', '2024-07-01'), ['0427', '6667', '2222']);
  }, { name: 'result-form' }));
