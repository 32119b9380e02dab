// The one place that talks to the server. The token lives in sessionStorage,
// so it lasts as long as the tab; every request carries it as a Bearer token.
// A 401 from any route ends the session: the sign-in page shows in place of
// the screen and the address is left alone, so signing in returns there.

const TOKEN_KEY = 'vexo4d.token';
const USER_KEY = 'vexo4d.user';

/**
 * A page cannot see the client's own address; the login route still wants a
 * non-empty text, so it gets this plain statement instead of an address.
 */
export const ADDRESS_UNKNOWN = 'unknown (browser console)';

export const session = $state({
  token: sessionStorage.getItem(TOKEN_KEY) ?? '',
  user: sessionStorage.getItem(USER_KEY) ?? '',
  /** Set when a request was refused for an expired or bad token. */
  expired: false,
});

/**
 * @typedef {object} Outcome
 * @property {'ok'|'failed'|'invalid'|'unauthorized'|'unreachable'|'server'|'unexpected'} kind
 *   ok: status 200 in the body; failed: a reply whose status is not 200;
 *   invalid: the server's validation reply; server: a 500 plain-text reply.
 * @property {number} http
 * @property {string} message   the server's message text, as sent
 * @property {any} record
 * @property {any} [listruleadmin]
 * @property {string} raw       the reply body, for the operator who wants it
 */

/**
 * POSTs a JSON body to an API route.
 * @param {string} path
 * @param {object} [body]
 * @returns {Promise<Outcome>}
 */
export async function post(path, body = {}) {
  /** @type {Record<string, string>} */
  const headers = { 'Content-Type': 'application/json' };
  if (session.token) headers.Authorization = `Bearer ${session.token}`;
  let reply;
  try {
    reply = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  } catch {
    return { kind: 'unreachable', http: 0, message: '', record: null, raw: '' };
  }
  const raw = await reply.text().catch(() => '');
  /** @type {any} */
  let data = null;
  try {
    data = JSON.parse(raw);
  } catch {
    data = null;
  }
  const base = { http: reply.status, raw, message: data?.message ?? '', record: data?.record ?? null, listruleadmin: data?.listruleadmin ?? null };
  if (reply.status === 401 && path !== '/api/login') {
    forget(true);
    return { kind: 'unauthorized', ...base };
  }
  if (reply.status >= 500) return { kind: 'server', ...base, message: raw };
  if (!data || typeof data !== 'object') return { kind: 'unexpected', ...base };
  if (reply.status === 400 && data.message === 'validation') return { kind: 'invalid', ...base };
  if (reply.status === 400 && data.message === 'Missing or malformed JWT') {
    forget(true);
    return { kind: 'unauthorized', ...base };
  }
  return { kind: reply.status === 200 && data.status === 200 ? 'ok' : 'failed', ...base };
}

/**
 * Signs in; on success keeps the token for the tab.
 * @param {string} username
 * @param {string} password
 * @returns {Promise<'ok'|'wrongPassword'|'unknownAccount'|'unreachable'|'other'>}
 */
export async function signIn(username, password) {
  const timezone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  const out = await post('/api/login', { username, password, ipaddress: ADDRESS_UNKNOWN, timezone });
  if (out.kind === 'unreachable') return 'unreachable';
  if (out.http === 401) return 'wrongPassword';
  /** @type {any} */
  let data = null;
  try {
    data = JSON.parse(out.raw);
  } catch {
    data = null;
  }
  if (out.http === 200 && typeof data?.token === 'string') {
    sessionStorage.setItem(TOKEN_KEY, data.token);
    sessionStorage.setItem(USER_KEY, username);
    session.token = data.token;
    session.user = username;
    session.expired = false;
    return 'ok';
  }
  if (out.http === 400 && out.message === 'Username and Password Not Found') return 'unknownAccount';
  return 'other';
}

/**
 * Forgets the token (sign-out, or a token the server refused).
 * @param {boolean} [expired]
 */
export function forget(expired = false) {
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  session.token = '';
  session.user = '';
  session.expired = expired;
}

/** Asks the server whether the kept token is still good. */
export async function checkToken() {
  if (!session.token) return false;
  const out = await post('/api/valid', { page: 'console' });
  return out.kind === 'ok';
}
