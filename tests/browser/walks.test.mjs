// The operator's main walks through the console, in Chromium against the
// real server, with screenshots of every screen at both widths.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { withConsole, signIn, NARROW, JWT_SECRET } from './harness.mjs';

/** A token the server signed itself would carry, but already expired. */
function expiredToken() {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ exp: Math.floor(Date.now() / 1000) - 60, name: 'x|0' })}`;
  return `${body}.${crypto.createHmac('sha256', JWT_SECRET).update(body).digest('base64url')}`;
}

test('sign-in: wrong password, disabled account and a good one, each told apart', () =>
  withConsole(async ({ page, newPage, base, admin, createAdmin, db, screenshot }) => {
    createAdmin('gone', 'pw-gone');
    db.query("UPDATE tbl_admin SET statuslogin = 'N' WHERE username = 'gone'");

    await page.goto(base + '/');
    await screenshot('sign-in');
    await signIn(page, admin.username, 'not-the-password');
    await page.getByText('The user name or the password is wrong, or the account is disabled.').waitFor();

    await signIn(page, 'gone', 'pw-gone');
    await page.getByText(/no active account with this user name/).waitFor();
    await screenshot('sign-in-refused');

    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Day draw' }).waitFor();
    const nav = page.getByRole('navigation');
    for (const name of ['Day draw', 'Night draw', 'Administrators', 'Rule groups', 'Monitor']) {
      await nav.getByRole('link', { name }).waitFor();
    }
    // The window's title follows the screen.
    assert.equal(await page.title(), 'Day draw · vexo4d administration');
    await nav.getByRole('link', { name: 'Rule groups' }).click();
    await page.getByRole('heading', { name: 'Rule groups' }).waitFor();
    assert.equal(await page.title(), 'Rule groups · vexo4d administration');
    assert.equal(await nav.getByRole('link', { name: 'Monitor' }).getAttribute('href'), '/dashboard');

    const narrow = await newPage(NARROW);
    await narrow.goto(base + '/');
    await screenshot('sign-in', narrow);
  }, { name: 'sign-in' }));

test('draws: register, prize, duplicate date, night kept apart, bulk generation', () =>
  withConsole(async ({ page, newPage, base, admin, screenshot }) => {
    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Day draw' }).waitFor();
    await page.getByText('No draw date is registered yet.').waitFor();

    await page.getByLabel('Draw date').fill('2024-05-06');
    await page.getByRole('button', { name: 'Save result' }).click();
    await page.getByRole('button', { name: 'Register 2024-05-06' }).click();
    await page.getByText('2024-05-06 is registered.').waitFor();
    const row = page.getByRole('row', { name: /2024-05-06/ });
    await row.waitFor();

    // A prize that is not four digits stays in the form; a good one is listed.
    await page.getByRole('button', { name: 'Prize 1 of 2024-05-06: not set' }).click();
    const input = page.getByLabel('New prize 1 of 2024-05-06');
    await input.fill('12a');
    await input.press('Enter');
    await page.getByText('A prize is four digits').waitFor();
    await input.fill('0427');
    await input.press('Enter');
    await page.getByText('Prize 1 of 2024-05-06 is saved: the server now lists 0427.').waitFor();
    await page.getByRole('button', { name: 'Prize 1 of 2024-05-06: 0427' }).waitFor();
    assert.match(await row.innerText(), new RegExp(`${admin.username}, \\d{4}-\\d\\d-\\d\\d`));

    await page.getByRole('button', { name: 'Save result' }).click();
    await page.getByRole('button', { name: 'Register 2024-05-06' }).click();
    await page.getByText(/2024-05-06 is already registered for this draw, so nothing was added/).waitFor();
    assert.equal(await page.getByRole('row', { name: /2024-05-06/ }).count(), 1);
    await screenshot('day-draw');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot('day-draw-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // The night draw has its own list (the day's date is not there) and its
    // own search: the day's does not carry over.
    await page.getByLabel('Search').fill('0427');
    await page.getByRole('link', { name: 'Night draw' }).click();
    await page.getByRole('heading', { name: 'Night draw' }).waitFor();
    await page.getByText('No draw date is registered yet.').waitFor();
    assert.equal(await page.getByLabel('Search').inputValue(), '');

    // The bulk run waits at the foot of the screen, and for the draw's name.
    await page.getByText('Bulk generation').click();
    await page.getByRole('button', { name: 'Generate random past results' }).click();
    const dialog = page.getByRole('dialog', { name: 'Generate random results?' });
    await dialog.getByText(/from 2021-01-01, up to 300 dates/).waitFor();
    const go = dialog.getByRole('button', { name: 'Generate' });
    assert.equal(await go.isDisabled(), true);
    await dialog.getByLabel('Type "night draw" to confirm').fill('day draw');
    assert.equal(await go.isDisabled(), true);
    await dialog.getByLabel('Type "night draw" to confirm').fill('Night Draw');
    await go.click();
    await page.getByText('Random results were added from 2021-01-01 on.').waitFor({ timeout: 120000 });
    await page.getByText('Night draw results: 300 of 300 shown').waitFor();
    assert.equal(await page.locator('table.results tbody tr').count(), 300);
    await page.getByRole('row', { name: /2021-10-27/ }).waitFor();

    // A month the search names is read from the server.
    await page.getByLabel('Search').fill('2021-02');
    await page.getByText('Night draw results: 28 of 28 shown, month 2021-02').waitFor();
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.getByText('Night draw results: 300 of 300 shown').waitFor();
    await screenshot('night-draw');

    const narrow = await newPage(NARROW);
    await narrow.goto(base + '/#/day');
    await signIn(narrow, admin.username, admin.password);
    await narrow.getByRole('row', { name: /2024-05-06/ }).waitFor();
    await screenshot('day-draw', narrow);
    await narrow.getByRole('link', { name: 'Night draw' }).click();
    await narrow.getByText('Night draw results: 300 of 300 shown').waitFor();
    // The cards come a page at a time.
    await narrow.getByText('Results 1 to 20 of 300').waitFor();
    assert.equal(await narrow.locator('table.results tbody tr').count(), 20);
    await narrow.getByRole('button', { name: 'Next page' }).first().click();
    await narrow.getByText('Results 21 to 40 of 300').waitFor();
    assert.ok(await narrow.evaluate(() => document.documentElement.scrollHeight) < 12000);
    await screenshot('night-draw', narrow);
  }, { name: 'draws' }));

test('rule groups hide screens; an administrator is created, signs in, is disabled and refused', () =>
  withConsole(async ({ page, newPage, base, admin, screenshot }) => {
    await page.goto(base + '/#/rules');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Rule groups' }).waitFor();
    // This server leaves rules to the console, and the screen says so.
    await page.getByText('This server does not enforce rule groups: every signed-in administrator can use every route.', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'New rule group' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByLabel('Group name').fill('dayonly');
    await dialog.getByLabel('Day draw').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Rule group dayonly is created.').waitFor();
    await page.getByRole('row', { name: /dayonly/ }).getByText('Day draw').waitFor();
    await screenshot('rule-groups');

    await page.getByRole('link', { name: 'Administrators' }).click();
    // Dialogs close with Escape, giving the focus back to the button that
    // opened them, and open again from the keyboard.
    await page.getByRole('button', { name: 'New administrator' }).click();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'New administrator');
    await page.keyboard.press('Enter');
    dialog = page.getByRole('dialog');
    // A name the server could not read back from a token is refused in the form.
    await dialog.getByLabel('User name').fill('clerk==1');
    await dialog.getByLabel('Name', { exact: true }).fill('Day Clerk');
    await dialog.getByLabel('Rule group').selectOption('dayonly');
    await dialog.getByLabel('Password', { exact: true }).fill('clerk-pw');
    await dialog.getByLabel('Password again').fill('clerk-pw');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText(/cannot hold "=="/).waitFor();
    await dialog.getByLabel('User name').fill('clerk');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('clerk is created and can sign in.').waitFor();
    await page.getByRole('row', { name: /clerk/ }).getByText('Active').waitFor();
    await page.getByText('2 administrator accounts').waitFor();
    // Every sign-in so far came from the console, which knows no address.
    assert.equal(await page.getByRole('columnheader', { name: 'Address' }).count(), 0);
    await screenshot('administrators');

    // The clerk's group lists only the day draw: the other screens are hidden,
    // and one reached by its address says the group does not allow it.
    const clerk = await newPage();
    await clerk.goto(base + '/#/admins');
    await signIn(clerk, 'clerk', 'clerk-pw');
    await clerk.getByRole('heading', { name: 'Administrators' }).waitFor();
    await clerk.getByText('Your group does not allow Administrators.', { exact: false }).waitFor();
    const links = await clerk.getByRole('navigation').getByRole('link').allInnerTexts();
    assert.deepEqual(links, ['Day draw', 'Monitor']);
    await clerk.getByRole('link', { name: 'Day draw' }).click();
    await clerk.getByRole('heading', { name: 'Day draw' }).waitFor();
    assert.equal(await clerk.getByText('Bulk generation').count(), 0);

    await page.getByRole('button', { name: 'Edit clerk' }).click();
    dialog = page.getByRole('dialog', { name: 'Edit clerk' });
    await dialog.getByText(`${admin.username}, `).waitFor();
    await screenshot('administrator-edit');
    await dialog.getByLabel('Active').uncheck();
    await dialog.getByRole('button', { name: 'Save' }).click();
    const confirm = page.getByRole('dialog', { name: 'Disable this account?' });
    assert.match(await confirm.getByRole('button', { name: 'Disable' }).getAttribute('class'), /\bdanger\b/);
    await confirm.getByRole('button', { name: 'Disable' }).click();
    await page.getByText('clerk is saved.').waitFor();
    await page.getByRole('row', { name: /clerk/ }).getByText('Disabled', { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Edit clerk');

    const again = await newPage();
    await again.goto(base + '/');
    await signIn(again, 'clerk', 'clerk-pw');
    await again.getByText(/no active account with this user name/).waitFor();

    const narrow = await newPage(NARROW);
    await narrow.goto(base + '/#/admins');
    await signIn(narrow, admin.username, admin.password);
    await narrow.getByRole('row', { name: /clerk/ }).waitFor();
    await screenshot('administrators', narrow);
    await narrow.getByRole('link', { name: 'Rule groups' }).click();
    await narrow.getByRole('row', { name: /dayonly/ }).waitFor();
    await screenshot('rule-groups', narrow);
  }, { name: 'admins' }));

test('an expired token brings the sign-in page back, and signing in returns to the screen', () =>
  withConsole(async ({ page, base, admin, screenshot }) => {
    await page.goto(base + '/#/night');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Night draw' }).waitFor();

    await page.evaluate((token) => sessionStorage.setItem('vexo4d.token', token), expiredToken());
    await page.reload();
    await page.getByText('Your session has ended.', { exact: false }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/night');
    await screenshot('session-ended');

    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Night draw' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/night');
  }, { name: 'expired' }));
