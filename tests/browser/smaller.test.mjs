// Smaller things a clerk meets daily: the search looks at dates, prizes and
// names, not times, and says when a date it was given is not one, and a success notice
// goes by itself while an error stays.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, datesBack } from './harness.mjs';

test('the search: dates, prizes and names, not times; an impossible date or month told; notices: success fades, an error stays', () =>
  withConsole(async ({ page, base, admin, db }) => {
    // 2024-11-22 to 2024-12-31, entered today: the rows' times hold today's year.
    insertResults(db, 'day', datesBack('2024-12-31', 40).map((date, k) => ({ date, prizes: [k === 3 ? '2025' : '', '', ''] })));
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByText('Day draw results: 40 of 40 shown').waitFor();
    const search = page.getByLabel('Search');
    const year = String(new Date().getUTCFullYear());

    for (const [text, said] of [
      ['12-1', 'Day draw results: 10 of 40 shown'],
      ['2025', 'Day draw results: 1 of 40 shown'],
      [year === '2025' ? '2023' : year, 'No result in the latest dates (up to 365) matches the search.'],
      ['admin', 'Day draw results: 40 of 40 shown'],
      ['2021-02-30', '2021-02-30 is not a date of the calendar: the search shows the whole list.'],
      ['2021-13', '2021-13 is not a month: the search shows the whole list.'],
    ]) {
      await search.fill(text);
      await page.getByText(said, { exact: false }).first().waitFor();
    }
    assert.equal(await search.getAttribute('aria-invalid'), 'true');
    await page.getByText('Day draw results: 40 of 40 shown').waitFor();
    await search.fill('');

    // A success goes by itself; an error stays until the next action.
    const toast = page.locator('.toast .notice');
    await page.getByRole('button', { name: 'Prize 2 of 2024-12-31: not set' }).click();
    await page.keyboard.type('4242');
    await page.keyboard.press('Enter');
    await toast.filter({ hasText: 'Prize 2 of 2024-12-31 is saved' }).waitFor();
    await toast.waitFor({ state: 'detached', timeout: 12000 });

    db.query("ALTER TABLE tbl_trx_vexo4d_day ADD CONSTRAINT walk_no_6666 CHECK (prize3_vexo4dday <> '6666')");
    await page.getByRole('button', { name: 'Prize 3 of 2024-12-31: not set' }).click();
    await page.keyboard.type('6666');
    await page.keyboard.press('Enter');
    await page.locator('.toast .notice.error').waitFor();
    await page.waitForTimeout(10000);
    assert.equal(await toast.count(), 1, 'the error is still shown');
  }, { name: 'smaller' }));
