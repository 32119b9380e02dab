// Browser walks against the real server: one server process on port 7071 in a
// working folder of its own (its .env, the built console copied in), a fresh
// database and cache, a first administrator, and Debian's Chromium driven by
// playwright-core. Everything started here is stopped again, also on failure.
//
//   import { test } from 'node:test';
//   import { withConsole } from './harness.mjs';
//   test('signs in', () => withConsole(async ({ page, base, admin, screenshot }) => {
//     await page.goto(base + '/');
//     await screenshot('sign-in');
//   }));
//
// Settings come from the DB_* variables that scripts/test exports; without
// DB_HOST, a private MariaDB and Redis are started for the process and stopped
// when it exits.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BIN = process.env.VEXO_BIN || path.join(ROOT, 'build', 'vexo4d-backend');
const ADMIN_BIN = path.join(path.dirname(BIN), 'vexo4d-admin');
export const CHROMIUM = process.env.VEXO_CHROMIUM || '/usr/bin/chromium';
export const BASE = 'http://127.0.0.1:7071';
export const SCREENSHOTS = path.join(ROOT, 'build', 'screenshots');
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };
export const JWT_SECRET = 'browser-test-signing-key';

const SETTINGS = ['DB_HOST', 'DB_PORT', 'DB_USER', 'DB_PASS', 'DB_NAME',
  'DB_REDIS_HOST', 'DB_REDIS_PASSWORD', 'DB_REDIS_NAME'];
const TABLES = ['tbl_admin', 'tbl_admingroup', 'tbl_counter',
  'tbl_trx_vexo4d_day', 'tbl_trx_vexo4d_night', 'tbl_history', 'tbl_history_head'];
// Without these Chromium keeps calling out to services this machine cannot reach.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- services ---------------------------------------------------------------

let servicesPromise;

// The tests empty every table, so only a database named as a test one is used.
function isTestDatabase(name) {
  return name.split(/[_-]/).includes('test');
}

function startPrivateServices() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vexo4d-browser-svc-'));
  const lib = path.join(ROOT, 'scripts', 'lib', 'services.sh');
  const out = execFileSync('bash', ['-c',
    `source '${lib}' && services_start '${folder}' && services_schema && env`],
  { env: { ...process.env, SERVICES_DB_NAME: 'vexo4d_test', SERVICES_FAST_COMMIT: '1' }, encoding: 'utf8' });
  process.on('exit', () => {
    execFileSync('bash', ['-c', `source '${lib}' && services_stop '${folder}'`]);
    fs.rmSync(folder, { recursive: true, force: true });
  });
  const env = Object.fromEntries(out.split('\n').filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  return Object.fromEntries(SETTINGS.map((k) => [k, env[k] ?? '']));
}

/** Connection settings of the MariaDB and Redis the tests use. */
export function services() {
  servicesPromise ??= (async () => {
    if (!process.env.DB_HOST) return startPrivateServices();
    const name = process.env.DB_NAME ?? '';
    if (!isTestDatabase(name)) {
      throw new Error(`refusing to run against DB_NAME '${name}': the tests empty every table;`
        + ' name a test database (such as vexo4d_test) or unset DB_HOST');
    }
    return Object.fromEntries(SETTINGS.map((k) => [k, process.env[k] ?? '']));
  })();
  return servicesPromise;
}

// ---- the database, through the mariadb client ------------------------------

function quote(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') return String(value);
  return `'${String(value).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
}

// Batch output escapes tabs, newlines and backslashes, and writes NULL bare.
function unescapeField(field) {
  if (field === 'NULL') return null;
  return field.replace(/\\(.)/g, (_, c) => ({ n: '\n', t: '\t', 0: '\0', '\\': '\\' }[c] ?? c));
}

/** A small client: query('SELECT ... WHERE a = ?', [x]) gives rows as objects of strings. */
export function dbClient(svc) {
  const run = (sql) => execFileSync('mariadb', ['--no-defaults', '--batch',
    '-h', svc.DB_HOST, '-P', String(svc.DB_PORT), '-u', svc.DB_USER, svc.DB_NAME, '-e', sql],
  { env: { ...process.env, MYSQL_PWD: svc.DB_PASS }, encoding: 'utf8', maxBuffer: 64 << 20 });
  return {
    query(sql, params = []) {
      let i = 0;
      const text = sql.replace(/\?/g, () => quote(params[i++]));
      const lines = run(text).split('\n').filter((l) => l !== '');
      if (lines.length === 0) return [];
      const names = lines[0].split('\t');
      return lines.slice(1).map((line) => {
        const fields = line.split('\t').map(unescapeField);
        return Object.fromEntries(names.map((n, k) => [n, fields[k]]));
      });
    },
  };
}

function redisFlush(svc) {
  const [host, port] = svc.DB_REDIS_HOST.split(':');
  const args = ['-h', host, '-p', port, '-n', svc.DB_REDIS_NAME || '0'];
  const env = { ...process.env };
  if (svc.DB_REDIS_PASSWORD) env.REDISCLI_AUTH = svc.DB_REDIS_PASSWORD;
  execFileSync('redis-cli', [...args, 'FLUSHDB'], { env, stdio: 'ignore' });
}

/**
 * Empties every table and the cache. Triggers, and checks named walk_..., that
 * a walk added to make the database misbehave go too.
 */
export function reset(svc) {
  const db = dbClient(svc);
  const drops = [
    ...db.query('SELECT TRIGGER_NAME AS name FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()')
      .map((r) => `DROP TRIGGER IF EXISTS \`${r.name}\`;`),
    ...db.query("SELECT TABLE_NAME AS t, CONSTRAINT_NAME AS name FROM information_schema.CHECK_CONSTRAINTS"
      + " WHERE CONSTRAINT_SCHEMA = DATABASE() AND CONSTRAINT_NAME LIKE 'walk\\_%'")
      .map((r) => `ALTER TABLE \`${r.t}\` DROP CONSTRAINT \`${r.name}\`;`),
  ];
  db.query(drops.join(' ') + TABLES.map((t) => `DELETE FROM ${t};`).join(' '));
  redisFlush(svc);
}

/** Whether every thread of the process is stopped (one that has ended counts as stopped). */
function allThreadsStopped(pid) {
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    } catch {
      continue;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    if (!'TZX'.includes(stat.slice(stat.lastIndexOf(')') + 2)[0])) return false;
  }
  return true;
}

/**
 * MariaDB's process, to pause as a stalled disk or a stuck lock would: it
 * takes connections and answers nothing until resumed. The database must run
 * on this machine (the tests' own, or scripts/test's).
 */
function pausable(svc) {
  let pid = 0;
  let paused = false;
  return {
    async pause() {
      if (!pid) {
        const file = dbClient(svc).query('SELECT @@pid_file AS f')[0].f;
        pid = Number(fs.readFileSync(path.isAbsolute(file) ? file
          : path.join(dbClient(svc).query('SELECT @@datadir AS d')[0].d, file), 'utf8').trim());
      }
      process.kill(pid, 'SIGSTOP');
      paused = true;
      // kill() returns once the signal is queued: one thread takes it when it
      // next runs and only then stops the others, which meanwhile still answer
      // queries (milliseconds on a busy machine, enough for a whole save).
      // Paused means every thread has stopped.
      const deadline = Date.now() + 10000;
      while (!allThreadsStopped(pid)) {
        if (Date.now() > deadline) throw new Error(`MariaDB (pid ${pid}) did not stop within 10 s of SIGSTOP`);
        await sleep(1);
      }
    },
    resume() {
      if (paused) process.kill(pid, 'SIGCONT');
      paused = false;
    },
    /** For a failed walk's message: a pause that something else ended (a SIGCONT not sent here). */
    lost() {
      try {
        return paused && !allThreadsStopped(pid)
          ? `MariaDB (pid ${pid}) was paused but runs again: another process let it go on` : '';
      } catch {
        return '';
      }
    },
  };
}

// ---- the server -------------------------------------------------------------

function portOpen() {
  return new Promise((resolve) => {
    const s = net.connect(7071, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Port 7071 is shared with the pytest sessions of the same network namespace:
// the same lock file they take, held by flock(1) until release.
async function lockPort() {
  const netns = fs.statSync('/proc/self/ns/net').ino;
  const holder = spawn('flock', [`/tmp/vexo4d-port7071-${netns}.lock`, 'sh', '-c', 'echo held; read x'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(holder, 'exit').then(([code]) => {
    throw new Error(`flock exited ${code} before taking the port lock`);
  });
  await Promise.race([once(holder.stdout, 'data'), exited]);
  exited.catch(() => {});
  return () => { holder.stdin.end(); };
}

async function startServer(svc, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexo4d-browser-srv-'));
  const settings = { ...svc, JWT_SECRET_KEY: JWT_SECRET, JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT: '30', ...env };
  fs.writeFileSync(path.join(dir, '.env'),
    Object.entries(settings).filter(([, v]) => v !== null && v !== undefined)
      .map(([k, v]) => `${k}=${v}\n`).join(''));
  fs.cpSync(path.join(ROOT, 'sveltemdb', 'public'), path.join(dir, 'sveltemdb', 'public'),
    { recursive: true });
  for (let i = 0; i < 100 && await portOpen(); i++) await sleep(100);

  const errPath = path.join(dir, 'stderr.log');
  const err = fs.openSync(errPath, 'w');
  const proc = spawn(BIN, [], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/root', TERM: 'dumb' },
    stdio: ['ignore', err, err],
  });
  fs.closeSync(err);
  let exited = null;
  proc.once('exit', (code, signal) => { exited = { code, signal }; });
  const log = () => (fs.existsSync(errPath) ? fs.readFileSync(errPath, 'utf8') : '');
  const server = {
    dir, proc, log,
    async stop() {
      if (exited === null) {
        proc.kill('SIGTERM');
        const done = once(proc, 'exit');
        const late = setTimeout(() => proc.kill('SIGKILL'), 10000);
        await done;
        clearTimeout(late);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (let i = 0; i < 400; i++) {
    if (exited !== null) {
      await server.stop();
      throw new Error(`server exited (${exited.code ?? exited.signal}): ${log()}`);
    }
    if (await portOpen()) return server;
    await sleep(50);
  }
  await server.stop();
  throw new Error('server did not open port 7071');
}

/** Creates an administrator with the server's own tool (its group too, when new: allowing
 *  everything, until a walk sets the rules it needs). */
function createAdminIn(dir, username, password, group = 'superadmin') {
  execFileSync(ADMIN_BIN, ['create-admin', username, group, '--rules', '*'], {
    cwd: dir,
    env: { PATH: process.env.PATH, VEXO4D_ADMIN_PASSWORD: password },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return { username, password, group };
}

// ---- accessibility ----------------------------------------------------------

// Evaluated through the DevTools protocol rather than added as a <script>,
// which the console's Content-Security-Policy refuses (and the walk with it).
const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/**
 * Runs axe-core (from tests/browser/node_modules) on the page as it stands, in
 * light and in dark colours, and throws listing every violation. The page is
 * left in light colours.
 */
export async function axeCheck(page, what) {
  const found = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.map((v) => ({
        id: v.id,
        help: v.help,
        nodes: v.nodes.slice(0, 5).map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
      }));
    });
    for (const v of violations) found.push({ colorScheme, ...v });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (found.length) {
    const width = page.viewportSize()?.width;
    throw new Error(`axe found ${found.length} violation(s) on ${what} at ${width} px:\n`
      + found.map((v) => `  [${v.colorScheme}] ${v.id}: ${v.help}\n    ${v.nodes.join('\n    ')}`).join('\n'));
  }
}

// ---- the console's own steps ------------------------------------------------

/** Fills the sign-in form (the page's or the one asking again) and sends it. */
export async function signIn(page, username, password, within = page) {
  await within.getByLabel('User name').fill(username);
  await within.getByLabel('Password').fill(password);
  await within.getByLabel('Password').press('Enter');
}

/** The draw tables' names: the two tables name their columns differently. */
export function drawColumns(draw) {
  return draw === 'day'
    ? { table: 'tbl_trx_vexo4d_day', id: 'idvexo4dday', date: 'datevexo4dday', suffix: '_vexo4dday' }
    : { table: 'tbl_trx_vexo4d_night', id: 'id_vexo4dnight', date: 'date_vexo4dnight', suffix: '_vexo4dnight' };
}

// Far above the server's own numbers (two digits of the year, then a counter).
let nextId = 900000000;

/**
 * Inserts draw results straight into the database: rows of
 * { date, prizes: [p1, p2, p3] } into 'day' or 'night'.
 */
export function insertResults(db, draw, rows) {
  const c = drawColumns(draw);
  for (let i = 0; i < rows.length; i += 500) {
    const chunk = rows.slice(i, i + 500);
    db.query(`INSERT INTO ${c.table} (${c.id}, ${c.date}, prize1${c.suffix}, prize2${c.suffix}, prize3${c.suffix},`
      + ` create${c.suffix}, createdate${c.suffix}) VALUES ${chunk.map(() => "(?, ?, ?, ?, ?, 'admin', NOW())").join(', ')}`,
    chunk.flatMap((r) => [nextId++, r.date, ...(r.prizes ?? ['', '', ''])]));
  }
}

/** The three prizes stored for a date, or null when the date is not registered. */
export function storedPrizes(db, draw, date) {
  const c = drawColumns(draw);
  const row = db.query(`SELECT prize1${c.suffix} a, prize2${c.suffix} b, prize3${c.suffix} c FROM ${c.table} WHERE ${c.date} = ?`, [date])[0];
  return row ? [row.a, row.b, row.c] : null;
}

/** `count` consecutive dates ending with `last` (YYYY-MM-DD), newest first. */
export function datesBack(last, count) {
  const end = Date.parse(`${last}T00:00:00Z`);
  return Array.from({ length: count }, (_, k) => new Date(end - k * 86400000).toISOString().slice(0, 10));
}

// ---- the browser ------------------------------------------------------------

function safeName(name) {
  return name.replace(/[^A-Za-z0-9._-]+/g, '-');
}

/**
 * Runs fn with a fresh server, database and browser, and stops them all after.
 *
 * fn receives:
 *   page        a page 1280 px wide, not yet navigated
 *   newPage(viewport = WIDE)  a page in a context of its own (own sessionStorage);
 *               pass NARROW (390 px) or any { width, height }
 *   base        'http://127.0.0.1:7071'
 *   admin       { username, password, group } of the first administrator
 *   createAdmin(username, password, group = 'superadmin')
 *   db          { query(sql, params) } rows as objects of strings (NULL: null)
 *   api(route, body, token)  POST to the server; gives { status, json, text }
 *   screenshot(name, target = page)  build/screenshots/<name>-<width>.png
 *   server      { dir, log() }
 *   database    { pause(), resume() }: stops MariaDB's process (SIGSTOP; await it: it
 *               settles once every thread has stopped) and lets it go on (SIGCONT);
 *               a paused one is let go when the walk ends
 *
 * options.env adds to or overrides the server's .env (JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT, ...).
 * A request from a page to any other host than the server, an uncaught error
 * in a page, or anything the page's Content-Security-Policy refused, fails the
 * walk.
 */
export async function withConsole(fn, options = {}) {
  const svc = await services();
  const release = await lockPort();
  const cleanups = [release];
  const pages = [];
  const offHost = [];
  const pageErrors = [];
  try {
    reset(svc);
    const server = await startServer(svc, options.env ?? {});
    cleanups.unshift(() => server.stop());
    const admin = createAdminIn(server.dir, 'admin', 'admin-' + crypto.randomBytes(6).toString('hex'));

    const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    cleanups.unshift(() => browser.close());

    const newPage = async (viewport = WIDE) => {
      const context = await browser.newContext({ viewport });
      context.setDefaultTimeout(15000);
      context.on('request', (r) => {
        const url = new URL(r.url());
        if (['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol) && url.host !== '127.0.0.1:7071') {
          offHost.push(r.url());
        }
      });
      const p = await context.newPage();
      p.on('pageerror', (e) => pageErrors.push(String(e)));
      // Chromium reports what the page's Content-Security-Policy refused as
      // a console error; the pages must need nothing it refuses.
      p.on('console', (m) => {
        if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) pageErrors.push(m.text());
      });
      pages.push(p);
      return p;
    };
    const page = await newPage(WIDE);

    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    const screenshot = async (name, target = page) => {
      const { width } = target.viewportSize();
      const file = path.join(SCREENSHOTS, `${safeName(name)}-${width}.png`);
      await target.screenshot({ path: file, fullPage: true });
      return file;
    };

    const api = async (route, body = {}, token = undefined) => {
      const headers = { 'Content-Type': 'application/json' };
      if (token) headers.Authorization = `Bearer ${token}`;
      const r = await fetch(BASE + route, { method: 'POST', headers, body: JSON.stringify(body) });
      const text = await r.text();
      let json = null;
      try { json = JSON.parse(text); } catch { /* not JSON: the text says it */ }
      return { status: r.status, json, text };
    };

    const database = pausable(svc);
    cleanups.unshift(() => database.resume());

    try {
      await fn({
        page, newPage, base: BASE, admin, db: dbClient(svc), api, screenshot,
        createAdmin: (u, p, g) => createAdminIn(server.dir, u, p, g),
        server: { dir: server.dir, log: server.log }, database,
      });
    } catch (e) {
      // What the pages showed when the walk failed, and what the server said.
      await Promise.all(pages.map((p, i) => p.screenshot({
        path: path.join(SCREENSHOTS, `failed-${safeName(options.name ?? 'walk')}-${i}.png`),
        fullPage: true,
      }).catch(() => {})));
      const lost = database.lost();
      if (lost) e.message += `\n${lost}`;
      const tail = server.log().split('\n').slice(-30).join('\n');
      if (tail.trim()) e.message += `\n--- server log (end) ---\n${tail}`;
      throw e;
    }
    if (offHost.length) throw new Error(`requests left the server: ${offHost.join(', ')}`);
    if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join('; ')}`);
  } finally {
    for (const c of cleanups) {
      try { await c(); } catch { /* stop the rest regardless */ }
    }
  }
}
