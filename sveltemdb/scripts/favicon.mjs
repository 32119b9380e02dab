// Writes static/favicon.ico (16 and 32 px) from the same shapes as
// static/favicon.svg: a blue rounded square with a white "4". Run by hand
// after changing the drawing: node scripts/favicon.mjs
import { writeFileSync } from 'node:fs';

const BLUE = [0x0b, 0x5c, 0xad];
const WHITE = [0xff, 0xff, 0xff];
// The "4" and its hole, in the SVG's 32-unit square.
const FOUR = [[19, 6], [23, 6], [23, 26], [19, 26], [19, 20], [8, 20], [8, 16.5], [17, 6]];
const HOLE = [[19, 10.5], [12.2, 16], [19, 16]];

/** Even-odd test of a point against a polygon. */
function inside(poly, x, y) {
  let hit = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [xi, yi] = poly[i];
    const [xj, yj] = poly[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

function inRoundedSquare(x, y, r = 6) {
  const cx = Math.min(Math.max(x, r), 32 - r);
  const cy = Math.min(Math.max(y, r), 32 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

/** BGRA rows, bottom row first, as an icon's bitmap wants them. */
function pixels(size) {
  const out = Buffer.alloc(size * size * 4);
  const samples = 4;
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      let cover = 0;
      let white = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = ((col + (sx + 0.5) / samples) * 32) / size;
          const y = ((row + (sy + 0.5) / samples) * 32) / size;
          if (!inRoundedSquare(x, y)) continue;
          cover++;
          if (inside(FOUR, x, y) && !inside(HOLE, x, y)) white++;
        }
      }
      const blend = (k) => Math.round(cover ? (BLUE[k] * (cover - white) + WHITE[k] * white) / cover : 0);
      const at = ((size - 1 - row) * size + col) * 4;
      out[at] = blend(2);
      out[at + 1] = blend(1);
      out[at + 2] = blend(0);
      out[at + 3] = Math.round((255 * cover) / (samples * samples));
    }
  }
  return out;
}

function bitmap(size) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour rows and mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const mask = Buffer.alloc(Math.ceil(size / 32) * 4 * size); // all shown: alpha decides
  return Buffer.concat([header, pixels(size), mask]);
}

const sizes = [16, 32];
const images = sizes.map(bitmap);
const dir = Buffer.alloc(6 + 16 * sizes.length);
dir.writeUInt16LE(1, 2);
dir.writeUInt16LE(sizes.length, 4);
let offset = dir.length;
sizes.forEach((size, i) => {
  const e = 6 + 16 * i;
  dir.writeUInt8(size, e);
  dir.writeUInt8(size, e + 1);
  dir.writeUInt16LE(1, e + 4);
  dir.writeUInt16LE(32, e + 6);
  dir.writeUInt32LE(images[i].length, e + 8);
  dir.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
writeFileSync(new URL('../static/favicon.ico', import.meta.url), Buffer.concat([dir, ...images]));
