// A mistyped date: the console asks before registering a date after today or
// over a year back, and an account holding `withdraw` removes a registered
// date from its row, typing the date to confirm (a server that enforces rule
// groups only). And what the console offers an account follows /api/me.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, storedPrizes, axeCheck, NARROW } from './harness.mjs';

const ENFORCE = { VEXO4D_ACCESS: 'enforce' };

/** Today in UTC, moved by `days`, as YYYY-MM-DD. */
function utcDay(days = 0) {
  return new Date(Date.now() + days * 86400000).toISOString().slice(0, 10);
}

test('withdraw: the date typed to confirm, the row and the public list gone, the history keeps it', () =>
  withConsole(async ({ page, newPage, base, admin, db, screenshot }) => {
    const future = utcDay(365);
    insertResults(db, 'day', [{ date: utcDay(-1), prizes: ['0427', '', ''] }, { date: future, prizes: ['5551', '', ''] }]);
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = '*' WHERE idadmin = 'superadmin'");
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    const row = page.getByRole('row', { name: new RegExp(future) });
    await row.waitFor();

    await page.getByRole('button', { name: `Withdraw ${future}` }).click();
    const dialog = page.getByRole('dialog', { name: `Withdraw ${future}?` });
    const go = dialog.getByRole('button', { name: 'Withdraw' });
    assert.ok(await go.isDisabled(), 'the button waits for the date');
    await dialog.getByLabel(`Type "${future}" to confirm`).fill(utcDay(-1));
    assert.ok(await go.isDisabled(), 'another date does not do');
    await dialog.getByLabel(`Type "${future}" to confirm`).fill(future);
    await axeCheck(page, 'withdraw-dialog');
    await screenshot('withdraw-dialog');
    await go.click();
    await page.getByRole('status').getByText(`${future} is withdrawn: the lists no longer show it.`).waitFor();
    await row.waitFor({ state: 'detached' });
    assert.equal(storedPrizes(db, 'day', future), null);
    assert.deepEqual(storedPrizes(db, 'day', utcDay(-1)), ['0427', '', '']);
    const entry = db.query("SELECT actor, action, before_values b, after_values a FROM tbl_history WHERE record_key = ? ORDER BY seq DESC LIMIT 1", [future])[0];
    assert.equal(entry.actor, admin.username);
    assert.equal(entry.action, 'withdraw');
    assert.equal(entry.a, 'null');
    assert.match(entry.b, /"prize1":"5551"/);

    // On a narrow screen the card offers it too, and the dialog passes axe.
    const narrow = await newPage(NARROW);
    await narrow.goto(base + '/#/day');
    await signIn(narrow, admin.username, admin.password);
    await narrow.getByRole('button', { name: `Withdraw ${utcDay(-1)}` }).click();
    await narrow.getByRole('dialog', { name: `Withdraw ${utcDay(-1)}?` }).waitFor();
    await axeCheck(narrow, 'withdraw-dialog');
    await narrow.keyboard.press('Escape');

    // One's own account cannot be disabled: the form does not offer it.
    await page.getByRole('navigation').getByRole('link', { name: 'Administrators' }).click();
    await page.getByRole('button', { name: `Edit ${admin.username}` }).click();
    const own = page.getByRole('dialog', { name: `Edit ${admin.username}` });
    await own.getByText('You cannot disable your own account').waitFor();
    assert.equal(await own.getByLabel('Active').count(), 0);
  }, { name: 'withdraw', env: ENFORCE }));

test('a date after today or over a year back is asked about, naming it; today is not', () =>
  withConsole(async ({ page, base, admin, db }) => {
    await page.goto(base + '/#/night');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Night draw' }).waitFor();
    const future = utcDay(365);
    const old = utcDay(-400);
    const save = async (date) => {
      await page.getByLabel('Draw date').fill(date);
      await page.getByRole('button', { name: 'Save result' }).click();
    };

    await save(future);
    const ask = page.getByRole('dialog', { name: 'Register this date?' });
    await ask.getByText(`${future} is after today (${utcDay(0)}, UTC)`, { exact: false }).waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(storedPrizes(db, 'night', future), null);

    await save(old);
    await ask.getByText(`${old} is more than a year before today`, { exact: false }).waitFor();
    await ask.getByRole('button', { name: `Register ${old}` }).click();
    await page.getByText(`${old} is registered.`).waitFor();
    assert.deepEqual(storedPrizes(db, 'night', old), ['', '', '']);

    await save(utcDay(0));
    await page.getByText(`${utcDay(0)} is registered.`).waitFor();
    assert.equal(await ask.count(), 0);
    // Under open the route does not exist: no row offers it.
    assert.equal(await page.getByRole('button', { name: /^Withdraw/ }).count(), 0);
  }, { name: 'date-doubt' }));
