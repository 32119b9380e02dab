// Feedback where the operator looks: notices in view after a save far down
// the list, the table header kept in sight, a session that ends without
// losing the edit in progress, and a browser that keeps no site data.
// walk: waits in real time (a session of one minute runs out).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, storedPrizes, datesBack } from './harness.mjs';

test('a save far down a long list is told in view, under a header that stays in sight', () =>
  withConsole(async ({ page, base, admin, db, screenshot }) => {
    const dates = datesBack('2024-12-31', 365);
    insertResults(db, 'day', dates.map((date) => ({ date })));
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByText('Day draw results: 365 of 365 shown, the latest dates', { exact: false }).waitFor();

    const date = dates[170];
    const button = page.getByRole('button', { name: `Prize 2 of ${date}: not set` });
    await button.scrollIntoViewIfNeeded();
    await button.click();
    await page.keyboard.type('4242');
    await page.keyboard.press('Enter');
    const said = page.getByRole('status').getByText(`Prize 2 of ${date} is saved: the server now lists 4242.`);
    await said.waitFor();

    const { height } = page.viewportSize();
    assert.ok(await page.evaluate(() => window.scrollY) > 3000, 'the list is scrolled far down');
    const box = await said.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= height, `the notice is in view: ${JSON.stringify(box)}`);
    const header = await page.getByRole('columnheader', { name: 'Prize 2' }).boundingBox();
    assert.ok(header && header.y >= -1 && header.y < 5, `the header is at the window's top: ${JSON.stringify(header)}`);
    await screenshot('notice-far-down');
    assert.deepEqual(storedPrizes(db, 'day', date), ['', '4242', '']);
  }, { name: 'notice-in-view' }));

test('a session about to end is renewed, one that ended is signed in again, and the edit in progress stays', () =>
  withConsole(async ({ page, base, admin, db, api }) => {
    insertResults(db, 'day', [{ date: '2024-05-06' }]);
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    const token = () => page.evaluate(() => sessionStorage.getItem('vexo4d.token'));

    // Tokens last a minute here, so the warning comes at once.
    const warning = page.getByRole('status').getByText(/Your session ends in less than a minute/);
    await warning.waitFor();
    const first = await token();
    // The end's time in 24-hour UTC, as every time the console shows.
    const end = new Date(JSON.parse(Buffer.from(first.split('.')[1], 'base64url').toString()).exp * 1000);
    assert.match(await warning.textContent(), new RegExp(`\\(at ${end.toISOString().slice(11, 16)} UTC\\)`));
    await page.getByRole('button', { name: 'Sign in again' }).click();
    let dialog = page.getByRole('dialog', { name: 'Sign in again' });
    // The user name is filled in: the password is what is left to type.
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name'));
    assert.equal(await dialog.getByLabel('User name').inputValue(), admin.username);
    assert.equal(await focused(), 'password');
    await signIn(page, admin.username, admin.password, dialog);
    await dialog.waitFor({ state: 'detached' });
    const second = await token();
    assert.notEqual(second, first);

    // An edit begun and left: the session ends under it.
    await page.getByRole('button', { name: 'Prize 1 of 2024-05-06: not set' }).click();
    await page.keyboard.type('0427');
    dialog = page.getByRole('dialog', { name: 'Your session has ended' });
    await dialog.waitFor({ timeout: 90000 });
    assert.equal((await api('/api/valid', {}, second)).status, 401, 'the server refuses the old token too');
    assert.equal(await focused(), 'password');
    assert.equal(await page.getByText(/session has ended/i).count(), 1, 'the end is said once, by the window');

    await signIn(page, admin.username, admin.password, dialog);
    await dialog.waitFor({ state: 'detached' });
    const field = page.getByLabel('New prize 1 of 2024-05-06');
    assert.equal(await field.inputValue(), '0427');
    await field.press('Enter');
    await page.getByRole('status').getByText('Prize 1 of 2024-05-06 is saved: the server now lists 0427.').waitFor();
    assert.deepEqual(storedPrizes(db, 'day', '2024-05-06'), ['0427', '', '']);
  }, { name: 'session', env: { JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT: '1' } }));

test('a browser that blocks site data gets a warning, and the console still works', () =>
  withConsole(async ({ page, base, admin }) => {
    // What Chromium does when the site's data is blocked: reading the
    // property throws.
    await page.addInitScript(() => {
      Object.defineProperty(window, 'sessionStorage', {
        get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
      });
    });
    await page.goto(base + '/#/night');
    const warning = /does not let the console keep data for this site/;
    await page.getByText(warning).waitFor();
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Night draw' }).waitFor();
    await page.getByText(warning).waitFor();
  }, { name: 'storage-blocked' }));
