// Prints the gzip size of the JavaScript the first page loads (the scripts
// index.html names), so the 60 KB budget is checked at every build.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';

const out = new URL('../public/', import.meta.url).pathname;
const html = readFileSync(join(out, 'index.html'), 'utf8');
const scripts = [...html.matchAll(/<(?:script|link)[^>]+(?:src|href)="\.?\/?([^"]+\.js)"/g)].map((m) => m[1]);
let raw = 0;
let gz = 0;
for (const file of new Set(scripts)) {
  const bytes = readFileSync(join(out, file));
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
const budget = 60 * 1024;
console.log(`first page JavaScript: ${scripts.length} file(s), ${kb(raw)} raw, ${kb(gz)} gzip (budget ${kb(budget)})`);
if (gz > budget) {
  console.error('over the 60 KB gzip budget');
  process.exit(1);
}
