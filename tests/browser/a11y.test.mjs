// axe-core on every screen and dialog of the console, in light and dark
// colours, at 1280 and 390 px: any violation fails the walk. Dialogs are also
// checked for fitting the window, with a long group name in them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, datesBack, axeCheck, NARROW, WIDE } from './harness.mjs';

const LONG_GROUP = 'a-forty-character-group-name-for-testing';

/** The dialog's Save button lies inside the dialog, and the dialog inside the window. */
async function fits(page, dialog, what) {
  const width = page.viewportSize().width;
  const box = await dialog.boundingBox();
  const save = await dialog.getByRole('button', { name: 'Save' }).boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= width, `${what}: the dialog fits the window`);
  assert.ok(save.x >= box.x && save.x + save.width <= box.x + box.width, `${what}: Save is inside the dialog`);
}

async function tour(page, base, admin, screenshot) {
  const width = page.viewportSize().width;
  const check = async (what) => {
    await axeCheck(page, what);
    await screenshot(`a11y-${what}`, page);
  };

  await page.goto(base + '/#/day');
  await signIn(page, admin.username, 'not-the-password');
  await page.getByText('The user name or the password is wrong, or the account is disabled.').waitFor();
  await check('sign-in');
  await signIn(page, admin.username, admin.password);
  await page.getByRole('heading', { name: 'Day draw' }).waitFor();
  await page.getByRole('button', { name: /^Prize 1 of 2024-05-06:/ }).waitFor();
  await check('day-draw');

  // A prize in edit, the question before changing it, and the notice after.
  await page.getByRole('button', { name: /^Prize 1 of 2024-05-06:/ }).click();
  await check('prize-editor');
  await page.keyboard.type(String(width).padStart(4, '0'));
  await page.keyboard.press('Enter');
  await page.getByRole('dialog', { name: 'Change a published prize?' }).waitFor();
  await check('prize-change-dialog');
  await page.getByRole('button', { name: 'Change prize' }).click();
  await page.getByRole('status').getByText(/is saved: the server now lists/).waitFor();
  await check('prize-saved-notice');

  // The mark of a date whose prize was changed, and the date's history.
  await page.getByRole('button', { name: 'Changed after registration: history of 2024-05-06' }).click();
  const history = page.getByRole('dialog', { name: 'History of 2024-05-06, day draw' });
  await history.getByText(/ → /).first().waitFor();
  await check('date-history-dialog');
  await page.keyboard.press('Escape');
  await history.waitFor({ state: 'detached' });

  // The result form refusing what it was given.
  await page.getByLabel('Draw date').fill('2024-02-30');
  await page.getByLabel('Prize 2').fill('12');
  await page.getByRole('button', { name: 'Save result' }).click();
  await page.getByText(/Write the date as year-month-day/).waitFor();
  await check('result-form-errors');

  // A date after today is asked about before it is sent.
  await page.getByLabel('Draw date').fill('2999-12-17');
  await page.getByLabel('Prize 2').fill('');
  await page.getByRole('button', { name: 'Save result' }).click();
  await page.getByRole('dialog', { name: 'Register this date?' }).waitFor();
  await check('date-doubt-dialog');
  await page.keyboard.press('Escape');

  // A year read from the range route; on a narrow screen, a page of cards.
  await page.getByLabel('Show').selectOption('year');
  await page.getByRole('textbox', { name: 'Year' }).fill('2024');
  await page.getByText(/shown, year 2024/).waitFor();
  await check('year-view');

  // The print view of a month, as the screen shows it (the walk in
  // export.test.mjs checks it on paper too).
  await page.evaluate(() => { location.hash = '#/day/print/2024-05'; });
  await page.getByRole('heading', { name: 'Day draw: results of month 2024-05' }).waitFor();
  await page.locator('code.head').waitFor();
  await check('print-view');
  await page.getByRole('link', { name: 'Back to the day draw' }).click();
  await page.getByRole('heading', { name: 'Day draw' }).waitFor();

  await page.getByText('Bulk generation').click();
  await page.getByRole('button', { name: 'Generate random past results' }).click();
  await page.getByRole('dialog', { name: 'Generate random results?' }).waitFor();
  await check('generate-dialog');
  await page.keyboard.press('Escape');

  await page.getByRole('link', { name: 'Night draw' }).click();
  await page.getByText('No draw date is registered yet.').waitFor();
  await check('night-draw-empty');

  await page.getByRole('link', { name: 'Administrators' }).click();
  await page.getByRole('row', { name: /clerk/ }).waitFor();
  await check('administrators');
  await page.getByRole('button', { name: 'New administrator' }).click();
  let dialog = page.getByRole('dialog', { name: 'New administrator' });
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('Enter a user name.').waitFor();
  await check('new-administrator-dialog');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Edit clerk' }).click();
  dialog = page.getByRole('dialog', { name: 'Edit clerk' });
  await dialog.getByLabel('Rule group').waitFor();
  assert.equal(await dialog.getByLabel('Rule group').inputValue(), LONG_GROUP);
  await fits(page, dialog, 'edit clerk');
  await check('edit-administrator-dialog');
  await dialog.getByLabel('Active').uncheck();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('dialog', { name: 'Disable this account?' }).waitFor();
  await check('disable-dialog');
  await page.getByRole('dialog', { name: 'Disable this account?' }).getByRole('button', { name: 'Cancel' }).click();
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('link', { name: 'Rule groups' }).click();
  await page.getByRole('row', { name: new RegExp(LONG_GROUP) }).waitFor();
  await check('rule-groups');
  await page.getByRole('button', { name: 'New rule group' }).click();
  await page.getByRole('dialog', { name: 'New rule group' }).waitFor();
  await check('new-rule-group-dialog');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: `Edit ${LONG_GROUP}` }).click();
  dialog = page.getByRole('dialog', { name: `Edit ${LONG_GROUP}` });
  await fits(page, dialog, 'edit group');
  await check('edit-rule-group-dialog');
  await page.keyboard.press('Escape');

  await page.getByRole('navigation').getByRole('link', { name: 'History' }).click();
  await page.locator('ol.entries > li').first().waitFor();
  await check('history');

  await page.getByRole('button', { name: 'Sign out' }).click();
  await signIn(page, 'nobody', 'nobody-pw');
  await page.getByRole('heading', { name: 'Welcome' }).waitFor();
  await check('no-screen');
  await page.goto(base + '/#/admins');
  await page.getByText('Your group does not allow Administrators.', { exact: false }).waitFor();
  await check('screen-not-allowed');
  await page.getByRole('button', { name: 'Sign out' }).click();
}

test('axe finds nothing on any screen or dialog, light or dark, wide or narrow', () =>
  withConsole(async ({ newPage, base, admin, db, createAdmin, screenshot }) => {
    insertResults(db, 'day', datesBack('2024-05-06', 40).map((date, k) => ({ date, prizes: k % 3 ? ['', '', ''] : ['0427', '1111', '2222'] })));
    createAdmin('clerk', 'clerk-pw', LONG_GROUP);
    createAdmin('nobody', 'nobody-pw', 'noscreen');
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = 'day' WHERE idadmin = ?", [LONG_GROUP]);
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = '# no screen' WHERE idadmin = 'noscreen'");
    for (const viewport of [WIDE, NARROW]) {
      await tour(await newPage(viewport), base, admin, screenshot);
    }
  }, { name: 'a11y' }));
