// Smaller things a clerk meets daily: the search looks at dates, prizes and
// names, not times, and says when a date it was given is not one; a success
// notice goes by itself while an error stays, and a failed prize save says
// what is stored; an unknown address says so; a narrow card reads each
// prize once; a short password is refused before sending; a refused token
// is told once, by the window asking again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, datesBack, axeCheck, NARROW } from './harness.mjs';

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
    // The server failed (500); the read-back shows the prize is not stored.
    await page.locator('.toast .notice.error').getByText('The server failed while saving prize 3 of 2024-12-31, and it still lists'
      + ' no value: the prize is not stored. The value you typed is kept here to save again.').waitFor();
    assert.equal(await page.getByLabel('New prize 3 of 2024-12-31').inputValue(), '6666');
    await page.waitForTimeout(10000);
    assert.equal(await toast.count(), 1, 'the error is still shown');
  }, { name: 'smaller' }));

test('an unknown address says so and leads to a screen; a narrow card reads each prize once', () =>
  withConsole(async ({ page, newPage, base, admin, db }) => {
    insertResults(db, 'day', [{ date: '2024-12-31', prizes: ['5551', '', '7773'] }]);
    await page.goto(base + '/#/nonsense');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Page not found' }).waitFor();
    await page.getByText('There is no page at #/nonsense in this console.').waitFor();
    assert.equal(await page.title(), 'Page not found · vexo4d administration');
    assert.equal(new URL(page.url()).hash, '#/nonsense');
    await axeCheck(page, 'page not found');
    await page.getByRole('link', { name: 'Go to Day draw' }).click();
    await page.getByRole('heading', { name: 'Day draw' }).waitFor();

    // What a screen reader is given for each prize cell of a card, from
    // Chromium's own accessibility tree.
    const narrow = await newPage(NARROW);
    await narrow.goto(base + '/#/day');
    await signIn(narrow, admin.username, admin.password);
    await narrow.getByRole('button', { name: 'Prize 1 of 2024-12-31: 5551' }).waitFor();
    const cdp = await narrow.context().newCDPSession(narrow);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const cells = nodes.filter((n) => n.role?.value === 'cell' && /Prize/.test(n.name?.value ?? '')).map((n) => n.name.value);
    assert.equal(cells.length, 3, JSON.stringify(cells));
    for (const name of cells) assert.equal(name.match(/Prize \d/g)?.length, 1, name);
  }, { name: 'unknown-address' }));

const ENFORCE = { VEXO4D_ACCESS: 'enforce' };

test('under enforce: a short password is refused in the form, and a refused token is told once, by the window', () =>
  withConsole(async ({ page, base, admin, db, api }) => {
    insertResults(db, 'day', [{ date: '2024-12-31' }]);
    await page.goto(base + '/#/admins');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('button', { name: 'New administrator' }).click();
    const dialog = page.getByRole('dialog', { name: 'New administrator' });
    await dialog.getByText('A new password has at least 10 characters.').waitFor();
    await dialog.getByLabel('User name').fill('clerk');
    await dialog.getByLabel('Name', { exact: true }).fill('Clerk');
    let sent = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/saveadmin')) sent++; });
    // Characters are counted, not UTF-16 units: nine emoji are too few.
    for (const password of ['nine-char', '😀'.repeat(9)]) {
      await dialog.getByLabel('Password', { exact: true }).fill(password);
      await dialog.getByLabel('Password again').fill(password);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('The password is too short: it needs at least 10 characters.').waitFor();
      assert.equal(await dialog.getByLabel('Password', { exact: true }).getAttribute('aria-invalid'), 'true', password);
    }
    assert.equal(sent, 0, 'nothing was sent');
    await dialog.getByLabel('Password', { exact: true }).fill('ten-chars!');
    await dialog.getByLabel('Password again').fill('ten-chars!');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('clerk is created and can sign in.').waitFor();

    // The password changed elsewhere ends this session: the next read is refused.
    const login = await api('/api/login', { username: admin.username, password: admin.password, ipaddress: '127.0.0.1', timezone: 'UTC' });
    const changed = await api('/api/saveadmin', { sdata: 'Edit', page: 'admins', admin_username: admin.username,
      admin_password: 'another-password-1', admin_nama: 'Admin', admin_rule: admin.group, admin_status: 'Y' }, login.json.token);
    assert.equal(changed.json?.status, 200, changed.text);
    await page.getByRole('link', { name: 'Day draw' }).click();
    const ended = page.getByRole('dialog', { name: 'Your session has ended' });
    await ended.waitFor();
    await page.locator('.toast .notice').getByText('This was not done. Sign in again in the window, then do it again.').waitFor();
    assert.equal(await page.getByText(/session has ended/i).count(), 1, 'the end is said once, by the window');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'password');
    await signIn(page, admin.username, 'another-password-1', ended);
    await ended.waitFor({ state: 'detached' });
  }, { name: 'enforce-smaller', env: ENFORCE }));
