// The server hands the built console to a real browser at both widths.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withConsole, NARROW } from './harness.mjs';

test('the console page loads from the server at both widths', () =>
  withConsole(async ({ page, newPage, base, screenshot }) => {
    const narrow = await newPage(NARROW);
    for (const p of [page, narrow]) {
      const reply = await p.goto(base + '/');
      assert.equal(reply.status(), 200);
      assert.match(await p.title(), /\S/);
      assert.match(await p.locator('body').innerText(), /\S/);
      await screenshot('start', p);
    }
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
