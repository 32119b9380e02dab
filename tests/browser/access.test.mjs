// The console on a server that enforces rule groups (VEXO4D_ACCESS=enforce):
// a clerk sees what the group lists and is told, in plain words, what it
// does not; a change of the group through the console holds at once; too
// many failed sign-ins are told with the wait the server gives.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, storedPrizes } from './harness.mjs';

const ENFORCE = { VEXO4D_ACCESS: 'enforce' };
const CLERK_PW = 'clerk-password-1';
/**
 * Whether the server's tokens carry the password's fingerprint (the claim
 * "fp"): the console tells by it that the server checks rule groups.
 */
async function enforcing(api, admin) {
  const r = await api('/api/login', { username: admin.username, password: admin.password, ipaddress: '127.0.0.1', timezone: 'UTC' });
  assert.equal(r.status, 200, r.text);
  return 'fp' in JSON.parse(Buffer.from(r.json.token.split('.')[1], 'base64url').toString());
}

test('a clerk whose group lists only the day draw: day draw yes, nothing else offered, the rest refused by the server and said so', () =>
  withConsole(async ({ page, newPage, base, admin, db, api, createAdmin }) => {
    insertResults(db, 'day', [{ date: '2024-05-06', prizes: ['0427', '', ''] }]);
    createAdmin('clerk', CLERK_PW, 'clerks');
    // Before any request: the server reads the groups when first asked.
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = 'day' WHERE idadmin = 'clerks'");
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = '*' WHERE idadmin = 'superadmin'");
    assert.ok(await enforcing(api, admin), 'an enforcing server signs a fingerprint into its tokens');

    const clerk = await newPage();
    // The console learns the account's rights from /api/me: nothing it does
    // on its own gets a 403, which the browser would log.
    const refused = [];
    clerk.on('response', (r) => { if (r.status() === 403) refused.push(r.url()); });
    clerk.on('console', (m) => { if (/status of 403/.test(m.text())) refused.push(m.text()); });
    await clerk.goto(base + '/#/day');
    await signIn(clerk, 'clerk', CLERK_PW);
    await clerk.getByRole('heading', { name: 'Day draw' }).waitFor();
    const token = await clerk.evaluate(() => sessionStorage.getItem('vexo4d.token'));
    const links = await clerk.getByRole('navigation').getByRole('link').allInnerTexts();
    assert.deepEqual(links, ['Day draw', 'Monitor']);

    // What the group lists works: a prize entered through the console.
    await clerk.getByRole('button', { name: /^Prize 2 of 2024-05-06:/ }).click();
    await clerk.keyboard.type('1111');
    await clerk.keyboard.press('Enter');
    await clerk.getByText('Prize 2 of 2024-05-06 is saved: the server now lists 1111.').waitFor();

    // A request made by hand with the clerk's token is refused by the server.
    const crafted = await api('/api/alladmin', {}, token);
    assert.equal(crafted.status, 403);
    assert.deepEqual(crafted.json, { message: 'Forbidden', record: null, status: 403 });

    // A screen reached by its address says the group does not allow it.
    await clerk.goto(base + '/#/admins');
    await clerk.getByRole('heading', { name: 'Administrators' }).waitFor();
    await clerk.getByText('Your group does not allow Administrators.', { exact: false }).waitFor();
    assert.equal(await clerk.getByRole('table').count(), 0);

    // Bulk generation needs its own key, which the group does not list: not
    // offered, and no withdrawal either.
    await clerk.getByRole('navigation').getByRole('link', { name: 'Day draw' }).click();
    await clerk.getByRole('row', { name: /2024-05-06/ }).waitFor();
    assert.equal(await clerk.getByText('Bulk generation').count(), 0);
    assert.equal(await clerk.getByRole('button', { name: /^Withdraw/ }).count(), 0);
    assert.deepEqual(refused, []);
    const generate = async () => {
      const start = clerk.getByRole('button', { name: 'Generate random past results' });
      if (!(await start.isVisible())) await clerk.getByText('Bulk generation').click();
      await start.click();
      const ask = clerk.getByRole('dialog', { name: 'Generate random results?' });
      await ask.getByLabel('Type "day draw" to confirm').fill('day draw');
      await ask.getByRole('button', { name: 'Generate' }).click();
    };
    assert.equal(db.query('SELECT COUNT(*) AS n FROM tbl_trx_vexo4d_day')[0].n, '1');

    // The administrator adds bulk generation and the history to the group in
    // the console (a key the server did not know would lock the group out);
    // it holds from the clerk's next request.
    await page.goto(base + '/#/rules');
    await signIn(page, admin.username, admin.password);
    await page.getByText('This server enforces rule groups', { exact: false }).waitFor();
    await page.getByRole('row', { name: /clerks/ }).getByText('Day draw').waitFor();
    await page.getByRole('button', { name: 'Edit clerks' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit clerks' });
    await dialog.getByLabel('Bulk generation (of the draws listed)').check();
    await dialog.getByLabel('History of changes').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Rule group clerks is saved.').waitFor();
    assert.equal(db.query("SELECT ruleadmingroup AS r FROM tbl_admingroup WHERE idadmin = 'clerks'")[0].r, 'day\ngenerate\nhistory');
    // The clerk's console learns it at its next start.
    await clerk.reload();
    await generate();
    await clerk.getByRole('status').getByText('Random results were added from 2021-01-01 on.').waitFor();
    assert.deepEqual(storedPrizes(db, 'day', '2024-05-06'), ['0427', '1111', '']);
    assert.equal(db.query('SELECT COUNT(*) AS n FROM tbl_trx_vexo4d_day')[0].n, '301');
    await clerk.reload();
    await clerk.getByRole('navigation').getByRole('link', { name: 'History' }).click();
    await clerk.getByRole('heading', { name: 'History of changes' }).waitFor();
    const newest = clerk.locator('ol.entries > li').first();
    await newest.getByText('Generated').waitFor();
    assert.equal(await newest.locator('.actor').innerText(), 'clerk');
    assert.deepEqual(refused, []);
  }, { name: 'access-clerk', env: ENFORCE }));

test('too many failed sign-ins are told with the minutes the server gives, rounded up', () =>
  withConsole(async ({ page, base, admin, api, createAdmin }) => {
    assert.ok(await enforcing(api, admin), 'an enforcing server signs a fingerprint into its tokens');
    createAdmin('clerk', CLERK_PW, 'clerks');
    for (let i = 0; i < 5; i++) {
      const r = await api('/api/login', { username: 'clerk', password: 'wrong', ipaddress: '127.0.0.1', timezone: 'UTC' });
      assert.equal(r.status, 401);
    }
    await page.goto(base + '/');
    await signIn(page, 'clerk', CLERK_PW);
    await page.getByText('Too many failed sign-ins with this user name or from this address: try again in 15 minutes.').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Sign in' }).count(), 1);
  }, { name: 'access-sign-in', env: { ...ENFORCE, VEXO4D_LOGIN_WINDOW: '890' } }));

test('a rule group created through the console keeps its keys from the one save the server needs', () =>
  withConsole(async ({ page, base, admin, db }) => {
    db.query("UPDATE tbl_admingroup SET ruleadmingroup = '*' WHERE idadmin = 'superadmin'");
    await page.goto(base + '/#/rules');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('heading', { name: 'Rule groups' }).waitFor();
    await page.getByRole('button', { name: 'New rule group' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Group name').fill('nightonly');
    await dialog.getByLabel('Night draw').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Rule group nightonly is created.').waitFor();
    await page.getByRole('row', { name: /nightonly/ }).getByText('Night draw').waitFor();
    const rows = db.query("SELECT ruleadmingroup AS rule FROM tbl_admingroup WHERE idadmin = 'nightonly'");
    assert.deepEqual(rows.map((r) => r.rule), ['night']);
    // One change, one entry: the creation carried the text.
    const entries = db.query("SELECT action FROM tbl_history WHERE kind = 'rule' AND record_key = 'nightonly'");
    assert.deepEqual(entries.map((e) => e.action), ['create']);
  }, { name: 'access-new-group', env: ENFORCE }));
