// The history of changes in the console: the mark on a draw date whose
// prizes were changed after registration (and the dialog it opens), and the
// History screen with its filters and pages, against the real server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, insertResults, datesBack } from './harness.mjs';

const markName = (date) => `Changed after registration: history of ${date}`;
const prizeButton = (page, n, date) => page.getByRole('button', { name: new RegExp(`^Prize ${n} of ${date}:`) });

async function login(api, username, password) {
  const r = await api('/api/login', { username, password, ipaddress: '127.0.0.1', timezone: 'UTC' });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

/** Types a prize into the list, confirming when it replaces a stored one. */
async function typePrize(page, n, date, value, { replaces = false } = {}) {
  await prizeButton(page, n, date).click();
  await page.keyboard.type(value);
  await page.keyboard.press('Enter');
  if (replaces) {
    await page.getByRole('dialog', { name: 'Change a published prize?' }).getByRole('button', { name: 'Change prize' }).click();
  }
  await page.getByRole('status').getByText(`Prize ${n} of ${date} is saved: the server now lists ${value}.`).waitFor();
}

/** The entries the list shows, as { head, who, text, seq }. */
async function entries(within) {
  return within.locator('ol.entries > li').evaluateAll((items) => items.map((li) => ({
    head: li.querySelector('.entry-head').innerText.replace(/\s+/g, ' ').trim(),
    who: li.querySelector('.actor').innerText,
    text: li.innerText.replace(/\s+/g, ' '),
    seq: Number(li.querySelector('.seq').textContent.replace(/\D/g, '')),
  })));
}

test('a prize typed over is marked on its row, also one changed long ago, and the mark opens old → new with who', () =>
  withConsole(async ({ page, base, admin, db, api, createAdmin }) => {
    insertResults(db, 'day', [
      { date: '2024-05-06', prizes: ['0427', '1111', '2222'] },
      { date: '2024-05-07' },
    ]);
    // The night draw has a date of the same name, never changed.
    insertResults(db, 'night', [{ date: '2024-05-06', prizes: ['0427', '1111', '2222'] }]);

    // Long ago: maria replaced prize 1 of 2024-05-06. More than a page of
    // the day's history (500 entries) follows, so the mark needs older pages.
    createAdmin('maria', 'maria-pw');
    const maria = await login(api, 'maria', 'maria-pw');
    const id = Number(db.query("SELECT idvexo4dday AS id FROM tbl_trx_vexo4d_day WHERE datevexo4dday = '2024-05-06'")[0].id);
    const saved = await api('/api/savegeneratorvexoday', { sdata: 'Edit', page: 'day', idrecord: id, tipe: 'prize1', prize: '1234' }, maria);
    assert.equal(saved.json?.message, 'Succes', saved.text);
    assert.equal((await api('/api/generatornumber', { page: 'day' }, maria)).status, 200);
    for (const date of datesBack('2023-12-31', 220)) {
      const r = await api('/api/savevexoday', { sdata: 'New', page: 'day', idrecord: 0, tanggal: date }, maria);
      assert.equal(r.json?.message, 'Succes', r.text);
    }

    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByRole('button', { name: markName('2024-05-06') }).waitFor();

    // A prize entered where there was none is no change; typed over, it is.
    await typePrize(page, 2, '2024-05-07', '5555');
    await typePrize(page, 2, '2024-05-07', '6666', { replaces: true });
    await page.getByRole('button', { name: markName('2024-05-07') }).waitFor();
    // A fresh screen finds both marks from the history alone.
    await page.reload();
    await page.getByRole('button', { name: markName('2024-05-07') }).waitFor();
    await page.getByRole('button', { name: markName('2024-05-06') }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Changed after registration/ }).count(), 2);

    await page.getByRole('button', { name: markName('2024-05-07') }).click();
    let dialog = page.getByRole('dialog', { name: 'History of 2024-05-07, day draw' });
    await dialog.getByText('5555 → 6666').waitFor();
    let shown = await entries(dialog);
    assert.equal(shown.length, 2);
    assert.deepEqual(shown.map((e) => [e.head, e.who]), [['Prize entered', admin.username], ['Prize entered', admin.username]]);
    assert.match(shown[0].text, /Prize 2 5555 → 6666/);
    assert.match(shown[1].text, /Prize 2 empty → 5555/);
    assert.match(shown[0].text, /When \(UTC\) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), markName('2024-05-07'));

    await page.getByRole('button', { name: markName('2024-05-06') }).click();
    dialog = page.getByRole('dialog', { name: 'History of 2024-05-06, day draw' });
    await dialog.getByText('0427 → 1234').waitFor();
    shown = await entries(dialog);
    assert.equal(shown.length, 1);
    assert.equal(shown[0].who, 'maria');
    // Only what changed: the prizes kept (1111, 2222) are not listed.
    assert.doesNotMatch(shown[0].text, /1111|2222|Prize 2|Prize 3/);
    // The whole of it on the History screen, narrowed to the date.
    await dialog.getByRole('link', { name: 'Open on the History screen' }).click();
    await page.getByRole('heading', { name: 'History of changes' }).waitFor();
    assert.equal(await page.getByLabel('Record', { exact: true }).inputValue(), '2024-05-06');
    assert.equal(await page.getByLabel('Records').inputValue(), 'day');
    await page.getByText('0427 → 1234').waitFor();
    assert.equal((await entries(page)).length, 1);

    await page.getByRole('link', { name: 'Night draw' }).click();
    await prizeButton(page, 1, '2024-05-06').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByRole('button', { name: markName('2024-05-06') }).count(), 0);
  }, { name: 'history-marks' }));

test('the History screen lists registration, prizes and an administrator newest first, pages, and filters', () =>
  withConsole(async ({ page, base, admin, api }) => {
    // 300 generated dates first, so the console's own changes lead the list.
    const token = await login(api, admin.username, admin.password);
    assert.equal((await api('/api/generatornumber', { page: 'day' }, token)).status, 200);

    await page.goto(base + '/#/day');
    await signIn(page, admin.username, admin.password);
    await page.getByLabel('Draw date').fill('2024-05-06');
    await page.getByRole('button', { name: 'Save result' }).click();
    await page.getByRole('button', { name: 'Register 2024-05-06' }).click();
    await page.getByText('2024-05-06 is registered.').waitFor();
    await typePrize(page, 1, '2024-05-06', '0427');
    await typePrize(page, 1, '2024-05-06', '1234', { replaces: true });

    await page.getByRole('link', { name: 'Administrators' }).click();
    await page.getByRole('button', { name: 'New administrator' }).click();
    let dialog = page.getByRole('dialog', { name: 'New administrator' });
    await dialog.getByLabel('User name').fill('clerk');
    await dialog.getByLabel('Name', { exact: true }).fill('Day Clerk');
    await dialog.getByLabel('Rule group').selectOption('superadmin');
    await dialog.getByLabel('Password', { exact: true }).fill('first-secret-pw');
    await dialog.getByLabel('Password again').fill('first-secret-pw');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('clerk is created and can sign in.').waitFor();
    await page.getByRole('button', { name: 'Edit clerk' }).click();
    dialog = page.getByRole('dialog', { name: 'Edit clerk' });
    await dialog.getByLabel('Name', { exact: true }).fill('Clerk Kent');
    await dialog.getByLabel('New password', { exact: true }).fill('second-secret-pw');
    await dialog.getByLabel('New password again').fill('second-secret-pw');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('clerk is saved.').waitFor();

    await page.getByRole('navigation').getByRole('link', { name: 'History' }).click();
    await page.getByRole('heading', { name: 'History of changes' }).waitFor();
    assert.equal(await page.title(), 'History · vexo4d administration');
    await page.locator('ol.entries > li').first().waitFor();
    let shown = await entries(page);
    assert.equal(shown.length, 50);
    assert.deepEqual(shown.slice(0, 6).map((e) => [e.head, e.who]), [
      ['Edited Administrator clerk', admin.username],
      ['Created Administrator clerk', admin.username],
      ['Prize entered Day draw 2024-05-06', admin.username],
      ['Prize entered Day draw 2024-05-06', admin.username],
      ['Date registered Day draw 2024-05-06', admin.username],
      ['Generated Day draw 2021-10-27', admin.username],
    ]);
    assert.match(shown[0].text, /Name Day Clerk → Clerk Kent/);
    assert.match(shown[0].text, /password changed/);
    assert.match(shown[1].text, /User name clerk .*Name Day Clerk .*Status Active/);
    assert.match(shown[1].text, /password set/);
    assert.match(shown[2].text, /Prize 1 0427 → 1234/);
    assert.match(shown[3].text, /Prize 1 empty → 0427/);
    for (const e of shown) assert.doesNotMatch(e.text, /secret-pw|Password/);
    const newest = shown.map((e) => e.seq);
    assert.deepEqual(newest, newest.slice().sort((a, b) => b - a));

    // Pages: Older goes on below the last entry shown, without gap or
    // overlap, to the first entry; Newer and Newest come back.
    await page.getByLabel('Per page').selectOption('100');
    await page.getByText(/^100 entries, numbers \d+ to \d+/).waitFor();
    const top = (await entries(page)).map((e) => e.seq);
    const all = [...top];
    const older = page.getByRole('button', { name: 'Older' });
    while (await older.isEnabled()) {
      const last = all[all.length - 1];
      await older.click();
      await page.getByText(new RegExp(`numbers? ${last - 1}\\b`)).waitFor();
      all.push(...(await entries(page)).map((e) => e.seq));
    }
    assert.deepEqual(all, Array.from({ length: top[0] }, (_, k) => top[0] - k));
    assert.equal(all.length, 300 + 5 + 2); // and the first administrator with its group
    const oldest = await entries(page);
    assert.deepEqual(oldest.slice(-2).map((e) => [e.head, e.who]),
      [['Created Rule group superadmin', 'system'], ['Created Administrator admin', 'system']]);
    await page.getByRole('button', { name: 'Newer' }).click();
    await page.getByText(new RegExp(`numbers ${top[0] - 200} to`)).waitFor();
    await page.getByRole('button', { name: 'Newest' }).click();
    await page.getByText(new RegExp(`numbers ${top[0]} to`)).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Newer' }).isDisabled(), true);

    // The address keeps the page size and the pages read: a reload shows the
    // same page, and Newer still goes back from it.
    await older.click();
    await page.getByText(new RegExp(`numbers ${top[0] - 100} to`)).waitFor();
    assert.match(new URL(page.url()).hash, /^#\/history\?per=100&pages=\d+$/);
    await page.reload();
    await page.getByText(new RegExp(`numbers ${top[0] - 100} to`)).waitFor();
    assert.equal(await page.getByLabel('Per page').inputValue(), '100');
    await page.getByRole('button', { name: 'Newer' }).click();
    await page.getByText(new RegExp(`numbers ${top[0]} to`)).waitFor();

    // Filters: a kind alone, a key alone (across kinds), both, and one that
    // matches nothing.
    const filter = async (kind, key, expected) => {
      await page.getByLabel('Records').selectOption(kind);
      await page.getByLabel('Record', { exact: true }).fill(key);
      await page.getByRole('button', { name: 'Show' }).click();
      if (expected.length === 0) {
        await page.getByText('The history holds no entry for this choice.').waitFor();
        return;
      }
      await page.getByText(expected.length === 1 ? /^1 entry/ : new RegExp(`^${expected.length} entries`)).waitFor();
      assert.deepEqual((await entries(page)).map((e) => e.head), expected, `${kind} ${key}`);
    };
    await filter('admin', '', ['Edited Administrator clerk', 'Created Administrator clerk', 'Created Administrator admin']);
    await filter('', 'clerk', ['Edited Administrator clerk', 'Created Administrator clerk']);
    await filter('day', '2024-05-06', ['Prize entered', 'Date registered'].flatMap((h, i) => (i ? [h] : [h, h]))
      .map((h) => `${h} Day draw 2024-05-06`));
    await filter('night', '2024-05-06', []);
    await filter('rule', '', ['Created Rule group superadmin']);
    assert.equal(await page.getByRole('navigation', { name: 'Pages of the history' }).count(), 0);

    // A month where a record's key goes gets a hint, and the choice outlives a reload.
    await page.getByLabel('Records').selectOption('day');
    await page.getByLabel('Record', { exact: true }).fill('2024-05');
    await page.getByRole('button', { name: 'Show' }).click();
    const hint = page.getByText("No entry has the record 2024-05: a draw's record is one whole date, such as 2024-05-06.", { exact: false });
    await hint.waitFor();
    assert.equal(new URL(page.url()).hash, '#/history/day/2024-05?per=100');
    await page.reload();
    await hint.waitFor();
    assert.equal(await page.getByLabel('Records').inputValue(), 'day');
    assert.equal(await page.getByLabel('Record', { exact: true }).inputValue(), '2024-05');
  }, { name: 'history-screen' }));
