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
