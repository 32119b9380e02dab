// Changing prizes that are already published: typing over a stored value
// replaces it, the change is confirmed old -> new, and the notice names what
// the server lists afterwards, checked against the database.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, storedPrizes } from './harness.mjs';

const DATE = '2024-05-06';

const prizeButton = (page, n, date = DATE) => page.getByRole('button', { name: new RegExp(`^Prize ${n} of ${date}:`) });
const prizeField = (page, n, date = DATE) => page.getByRole('textbox', { name: `New prize ${n} of ${date}` });
const stored = (db, n, date = DATE) =>
  db.query(`SELECT prize${n}_vexo4dday AS p, updatedate_vexo4dday AS at FROM tbl_trx_vexo4d_day WHERE datevexo4dday = ?`, [date])[0];
const focusedName = (page) => page.evaluate(() => document.activeElement?.textContent?.replace(/\s+/g, ' ').trim() ?? '');

test('typing over a stored prize replaces it, by mouse and by keyboard, in each of the three prizes', () =>
  withConsole(async ({ page, base, admin, db }) => {
    insertResults(db, 'day', [
      { date: DATE, prizes: ['0427', '1111', '2222'] },
      { date: '2024-05-07' },
    ]);
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await prizeButton(page, 1).waitFor();

    // Each case starts where the one before left the focus: a keyboard case
    // moves from the cell just saved, so it also shows the focus came back.
    const cases = [
      { n: 1, how: 'click', wait: 0, value: '1234' },
      { n: 2, how: 'Tab', wait: 0, value: '5678' },
      { n: 3, how: 'click', wait: 300, value: '0001' },
      { n: 1, how: 'Shift+Tab Shift+Tab', wait: 300, value: '9876' },
      { n: 2, how: 'click', wait: 0, value: '0000' },
      { n: 3, how: 'Tab', wait: 0, value: '4321' },
    ];
    for (const c of cases) {
      const what = `prize ${c.n} by ${c.how}, typed after ${c.wait} ms`;
      const before = stored(db, c.n).p;
      if (c.how === 'click') {
        await prizeButton(page, c.n).click();
      } else {
        for (const key of c.how.split(' ')) await page.keyboard.press(key);
        assert.equal(await focusedName(page), `Prize ${c.n} of ${DATE}: ${before}`, what);
        await page.keyboard.press('Enter');
      }
      if (c.wait) await page.waitForTimeout(c.wait);
      await page.keyboard.type(c.value);
      assert.equal(await prizeField(page, c.n).inputValue(), c.value, what);
      await page.keyboard.press('Enter');

      const ask = page.getByRole('dialog', { name: 'Change a published prize?' });
      await ask.getByText(`Prize ${c.n} of ${DATE}: ${before} → ${c.value}.`, { exact: false }).waitFor();
      if (c.how === 'click') {
        await ask.getByRole('button', { name: 'Change prize' }).click();
      } else {
        // Enter confirms the change the dialog names.
        assert.equal(await focusedName(page), 'Change prize', what);
        await page.keyboard.press('Enter');
      }
      await page.getByRole('status').getByText(`Prize ${c.n} of ${DATE} is saved: the server now lists ${c.value}.`).waitFor();
      assert.equal(stored(db, c.n).p, c.value, what);
      await page.getByRole('button', { name: `Prize ${c.n} of ${DATE}: ${c.value}`, exact: true }).waitFor();
      assert.equal(await focusedName(page), `Prize ${c.n} of ${DATE}: ${c.value}`, what);
    }
    assert.deepEqual(storedPrizes(db, 'day', DATE), ['9876', '0000', '4321']);
  }, { name: 'prizes-over' }));

test('a change is deliberate: unchanged, called off, into an empty prize; a date gone, and a value the server stores otherwise', () =>
  withConsole(async ({ page, base, admin, db }) => {
    insertResults(db, 'day', [
      { date: DATE, prizes: ['0427', '1111', '2222'] },
      { date: '2024-05-07' },
    ]);
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    const status = page.getByRole('status');

    // The same value again: told it is unchanged, not an error, and not sent.
    const at = stored(db, 1).at;
    await prizeButton(page, 1).click();
    await page.keyboard.type('0427');
    await page.keyboard.press('Enter');
    await status.getByText(`Prize 1 of ${DATE} is unchanged: it is already 0427.`).waitFor();
    assert.equal(await page.locator('.toast .notice.error').count(), 0);
    assert.equal(stored(db, 1).at, at);

    // Called off, by Cancel and by Escape: the typed value waits in the
    // field; Escape there then leaves the stored prize as it was, and the
    // cell has the focus again.
    await prizeButton(page, 2).click();
    await page.keyboard.type('3333');
    await page.keyboard.press('Enter');
    const ask = page.getByRole('dialog', { name: 'Change a published prize?' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    await page.keyboard.press('Enter');
    await ask.waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.equal(await prizeField(page, 2).inputValue(), '3333');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `New prize 2 of ${DATE}`);
    await page.keyboard.press('Escape');
    assert.equal(await focusedName(page), `Prize 2 of ${DATE}: 1111`);
    assert.equal(stored(db, 2).p, '1111');

    // A prize not set yet is saved without asking.
    await prizeButton(page, 1, '2024-05-07').click();
    await page.keyboard.type('0815');
    await page.keyboard.press('Enter');
    await status.getByText('Prize 1 of 2024-05-07 is saved: the server now lists 0815.').waitFor();
    assert.equal(stored(db, 1, '2024-05-07').p, '0815');

    // The date was removed meanwhile, behind the console's back: the server
    // changes no row, and the notice says the date is gone.
    db.query("DELETE FROM tbl_trx_vexo4d_day WHERE datevexo4dday = '2024-05-07'");
    await prizeButton(page, 2, '2024-05-07').click();
    await page.keyboard.type('1212');
    await page.keyboard.press('Enter');
    await status.getByText('2024-05-07 is no longer registered, so the prize was not saved. The list has been read again.').waitFor();
    assert.equal(await prizeButton(page, 2, '2024-05-07').count(), 0);

    // The database keeps another value than the one sent: the notice says
    // what the server lists, as an error.
    db.query("CREATE TRIGGER walk_rewrite BEFORE UPDATE ON tbl_trx_vexo4d_day FOR EACH ROW "
      + "SET NEW.prize3_vexo4dday = IF(NEW.prize3_vexo4dday = '9999', '9990', NEW.prize3_vexo4dday)");
    await prizeButton(page, 3).click();
    await page.keyboard.type('9999');
    await page.keyboard.press('Enter');
    await ask.getByRole('button', { name: 'Change prize' }).click();
    await page.locator('.toast .notice.error')
      .getByText(`Prize 3 of ${DATE} was sent as 9999, but the server lists 9990.`, { exact: false }).waitFor();
    assert.equal(stored(db, 3).p, '9990');
    await page.getByRole('button', { name: `Prize 3 of ${DATE}: 9990`, exact: true }).waitFor();
  }, { name: 'prizes-deliberate' }));
