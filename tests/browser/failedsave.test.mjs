// A result form's save that stops part-way: MariaDB is paused before each of
// its steps and after the last. While the database is out the notice names
// what the server acknowledged; once it answers, what a read-back lists,
// checked against the database; "Save the rest" then sends what is missing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, signIn, storedPrizes, axeCheck } from './harness.mjs';

const PRIZES = ['4321', '5678', '9012'];
// Requests to a paused database fail within seconds.
const SHORT = { VEXO4D_DB_CONNECT_TIMEOUT: '1', VEXO4D_DB_READ_TIMEOUT: '2', VEXO4D_DB_WRITE_TIMEOUT: '2', VEXO4D_DB_POOL_WAIT: '2' };
const LONG = { timeout: 90000 };

const numbers = (ns) => `prize ${ns.length > 1 ? `${ns.slice(0, -1).join(', ')} and ${ns.at(-1)}` : ns[0]}`;
const FINISH = '"Save the rest" sends what is missing, with the values kept in the form.';

/** What the console must say once it reads back `stored` (the database's row, or null). */
function listedNotice(date, cause, stored) {
  if (stored && stored.every((p, k) => p === PRIZES[k])) {
    return `${date} is registered with prize 1 4321, prize 2 5678, prize 3 9012, as the server now lists it.`;
  }
  if (!stored) return `${cause} As the server lists it now: ${date} not registered, so nothing is stored. ${FINISH}`;
  const kept = [1, 2, 3].filter((n) => stored[n - 1] === PRIZES[n - 1]).map((n) => `prize ${n} = ${PRIZES[n - 1]}`);
  const missing = [1, 2, 3].filter((n) => stored[n - 1] === '');
  assert.equal(kept.length + missing.length, 3, `only sent values or nothing are stored: ${stored}`);
  const head = kept.length ? `${date} registered, ${kept.length > 1 ? `${kept.slice(0, -1).join(', ')} and ${kept.at(-1)}` : kept[0]} stored`
    : `${date} registered`;
  return `${cause} As the server lists it now: ${head}; ${numbers(missing)} not stored. ${FINISH}`;
}

test('a save stopped at any step says what is stored, reads it back once the server answers, and finishes the rest', () =>
  withConsole(async ({ page, base, admin, db, database }) => {
    await page.goto(base + '/#/night');
    await signIn(page, admin.username, admin.password);
    await page.getByText('No draw date is registered yet.').waitFor();

    // The database is paused when the request named comes: before it is sent,
    // or, for 'after', once its reply is back.
    let trigger = null;
    await page.route(/\/api\/(savevexonight|savegeneratorvexonight)$/, async (route) => {
      const req = route.request();
      const body = JSON.parse(req.postData() ?? '{}');
      const step = req.url().endsWith('/api/savevexonight') ? 'register' : body.tipe;
      if (!trigger || trigger.step !== step) return route.continue();
      const when = trigger.when;
      trigger = null;
      if (when === 'before') {
        await database.pause();
        return route.continue();
      }
      const response = await route.fetch();
      await database.pause();
      return route.fulfill({ response });
    });

    const toast = page.locator('.toast .notice');
    const notice = async (match) => {
      await toast.filter({ hasText: match }).waitFor(LONG);
      return (await toast.locator('p').textContent()).trim();
    };
    const field = (label) => page.getByLabel(label, { exact: true });

    // Recent past dates: the form asks before a date after today or a year back.
    const daysAgo = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 10);
    const cases = [
      { date: daysAgo(5), when: 'before', step: 'register', cause: 'the registration of the date',
        acknowledged: 'perhaps not registered; prize 1, 2 and 3 not sent' },
      { date: daysAgo(4), when: 'before', step: 'prize1', cause: 'prize 1',
        acknowledged: 'registered; prize 1 perhaps not stored; prize 2 and 3 not sent' },
      { date: daysAgo(3), when: 'before', step: 'prize2', cause: 'prize 2',
        acknowledged: 'registered, prize 1 = 4321 stored; prize 2 perhaps not stored; prize 3 not sent' },
      { date: daysAgo(2), when: 'before', step: 'prize3', cause: 'prize 3',
        acknowledged: 'registered, prize 1 = 4321 and prize 2 = 5678 stored; prize 3 perhaps not stored' },
      { date: daysAgo(1), when: 'after', step: 'prize3', cause: 'the read-back',
        acknowledged: 'registered, prize 1 = 4321, prize 2 = 5678 and prize 3 = 9012 stored' },
    ];
    for (const c of cases) {
      const what = `paused ${c.when} ${c.step}`;
      await field('Draw date').fill(c.date);
      for (const [k, p] of PRIZES.entries()) await field(`Prize ${k + 1}`).fill(p);
      trigger = { when: c.when, step: c.step };
      await page.getByRole('button', { name: 'Save result' }).click();

      // While the database is out: what the server acknowledged, and the
      // list that cannot be read does not take the notice's place.
      const cause = `The save stopped at ${c.cause}: the server failed.`;
      const said = await notice('As the server acknowledged');
      assert.ok(said.startsWith(`${cause} As the server acknowledged: ${c.date} ${c.acknowledged}. `
        + 'The console reads the date back as soon as the server answers again.'), `${what}: ${said}`);
      await page.getByText(`${c.date} is not completely saved.`).waitFor(LONG);
      if (c.step === 'prize2') await axeCheck(page, 'a save stopped part-way');

      // Once it answers: what it lists, as the database holds it.
      database.resume();
      const listed = await notice(/As the server lists it now|as the server now lists it/);
      const stored = storedPrizes(db, 'night', c.date);
      assert.equal(listed, listedNotice(c.date, cause, stored), what);
      assert.deepEqual(await Promise.all([1, 2, 3].map((n) => field(`Prize ${n}`).inputValue())),
        stored?.every((p, k) => p === PRIZES[k]) ? ['', '', ''] : PRIZES, `${what}: the form keeps the values`);

      if (stored?.every((p, k) => p === PRIZES[k])) {
        assert.equal(await page.getByRole('button', { name: 'Save the rest' }).count(), 0, what);
      } else {
        await page.getByRole('button', { name: 'Save the rest' }).click();
        await notice(`${c.date} is registered with prize 1 4321, prize 2 5678, prize 3 9012, as the server now lists it.`);
        assert.deepEqual(storedPrizes(db, 'night', c.date), PRIZES, what);
        await page.getByRole('button', { name: 'Save result' }).waitFor();
        assert.equal(await page.getByText(`${c.date} is not completely saved.`).count(), 0, what);
      }
      await page.getByRole('button', { name: `Prize 3 of ${c.date}: 9012`, exact: true }).waitFor(LONG);
    }
  }, { name: 'failed-save', env: SHORT }));
