// The CSV writer, with Node's test runner: node --test tests/csv.test.js
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { csvField, csvText, isoTime, stampParts } from '../src/csv.js';

test('a field is quoted only when it must be, quotes doubled, formulas defused', () => {
  const cases = [
    ['plain', 'plain'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    ['0427', '0427'],
    ['2024-05-06', '2024-05-06'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['"', '""""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    ['crlf\r\nhere', '"crlf\r\nhere"'],
    ['Prize 1: 1111 → 1234', 'Prize 1: 1111 → 1234'],
    ['Zoë, Łódź', '"Zoë, Łódź"'],
    ['日本語', '日本語'],
    ['=SUM(A1:A2)', "'=SUM(A1:A2)"],
    ['+1', "'+1"],
    ['-1', "'-1"],
    ['@evil', "'@evil"],
    ['\tTAB', "'\tTAB"],
    ['\r=1', "\"'\r=1\""],
    ['=HYPERLINK("x","y")', '"\'=HYPERLINK(""x"",""y"")"'],
    ['@evil, clerk', '"\'@evil, clerk"'],
    ['a=b', 'a=b'],
    ["'quoted", "'quoted"],
  ];
  for (const [input, written] of cases) assert.equal(csvField(input), written, JSON.stringify(input));
});

test('a file is a header row and one record a row, each ending with CRLF', () => {
  const text = csvText(['Date', 'Note'], [['2024-05-06', 'a\nb'], ['2024-05-07', '']]);
  assert.equal(text, 'Date,Note\r\n2024-05-06,"a\nb"\r\n2024-05-07,\r\n');
  assert.equal(csvText(['Only'], []), 'Only\r\n');
});

test('a stamp splits at its last comma, a time becomes ISO 8601', () => {
  const stamps = [
    ['admin, 2024-05-06 09:12:30', ['admin', '2024-05-06 09:12:30']],
    ['Smith, J., 2024-05-06 09:12:30', ['Smith, J.', '2024-05-06 09:12:30']],
    ['admin, ', ['admin', '']],
    ['', ['', '']],
  ];
  for (const [stamp, parts] of stamps) assert.deepEqual(stampParts(stamp), parts, stamp);
  assert.equal(isoTime('2024-05-06 09:12:30'), '2024-05-06T09:12:30');
  assert.equal(isoTime('2024-05-06 09:12:30.114527', 'Z'), '2024-05-06T09:12:30.114527Z');
  assert.equal(isoTime(''), '');
  assert.equal(isoTime('soon'), 'soon');
});
