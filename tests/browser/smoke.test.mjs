// The server hands the built console to a real browser at both widths.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, NARROW } from './harness.mjs';

test('the console page loads from the server at both widths, every request answered', () =>
  withConsole(async ({ page, newPage, base, screenshot }) => {
    const narrow = await newPage(NARROW);
    for (const p of [page, narrow]) {
      const refused = [];
      p.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); });
      const reply = await p.goto(base + '/');
      assert.equal(reply.status(), 200);
      await p.getByRole('heading', { name: 'Sign in' }).waitFor();
      assert.equal(await p.title(), 'Sign in · vexo4d administration');
      assert.deepEqual(refused, []);
      await screenshot('start', p);
    }
    // Asked for by browsers on their own, and by the monitor page.
    const icon = await fetch(base + '/favicon.ico');
    assert.equal(icon.status, 200);
    assert.equal(icon.headers.get('content-type'), 'image/x-icon');
  }, { name: 'smoke' }));

test('the monitoring page draws its figures under its policy', () =>
  withConsole(async ({ page, base }) => {
    const reply = await page.goto(base + '/dashboard');
    assert.match(reply.headers()['content-security-policy'], /script-src 'sha256-/);
    // The first poll has come back and filled the figures with coloured keys.
    await page.locator('#cpu-now .key').first().waitFor();
    await page.locator('#conns-now .key.b').waitFor();
    assert.equal(await page.locator('#status').innerText(), '');
  }, { name: 'dashboard' }));
