// The one place that talks to the server. The token lives in sessionStorage,
// so it lasts as long as the tab; every request carries it as a Bearer token.
// A 401 from any route ends the session: the console asks for the password
// again over the screen, so the work in progress stays where it was. A 403
// is the server refusing what the account's rule group does not list.

const TOKEN_KEY = 'vexo4d.token';
const USER_KEY = 'vexo4d.user';

/**
 * sessionStorage, or null where the browser refuses it (site data blocked):
 * reading the property itself throws then.
 * @returns {Storage | null}
 */
function openStorage() {
  try {
    const s = window.sessionStorage;
    s.setItem('vexo4d.probe', '1');
    s.removeItem('vexo4d.probe');
    return s;
  } catch {
    return null;
  }
}

const storage = openStorage();
/** @type {Map<string, string>} */
const memory = new Map();

/** True when the token can only be kept in this page's memory. */
export const storageBlocked = storage === null;

/** @param {string} key */
function keep(key, value = '') {
  if (storage) {
    if (value) storage.setItem(key, value);
    else storage.removeItem(key);
  } else if (value) memory.set(key, value);
  else memory.delete(key);
}

/** @param {string} key */
function kept(key) {
  return (storage ? storage.getItem(key) : memory.get(key)) ?? '';
}

/**
 * The claims a token carries (it is signed, not secret), or {} when it
 * cannot be read.
 * @param {string} token
 * @returns {Record<string, unknown>}
 */
function claimsOf(token) {
  try {
    const claims = JSON.parse(atob(token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/')));
    return claims && typeof claims === 'object' ? claims : {};
  } catch {
    return {};
  }
}

/**
 * When the token stops being good, in milliseconds since the epoch (its "exp"
 * claim), or 0 when it names none.
 * @param {string} token
 */
export function tokenExpiry(token) {
  const exp = claimsOf(token).exp;
  return typeof exp === 'number' && Number.isFinite(exp) ? exp * 1000 : 0;
}

/**
 * Whether the server that issued the token checks rule groups
 * (VEXO4D_ACCESS=enforce): only then do its tokens carry the password's
 * fingerprint, the "fp" claim.
 * @param {string} token
 */
export function tokenEnforced(token) {
  return typeof claimsOf(token).fp === 'string';
}

/**
 * A page cannot see the client's own address; the login route still wants a
 * non-empty text, so it gets this plain statement instead of an address.
 */
export const ADDRESS_UNKNOWN = 'unknown (browser console)';

export const session = $state({
  token: kept(TOKEN_KEY),
  user: kept(USER_KEY),
  /** Set when a request was refused for an expired or bad token, or the token ran out. */
  expired: false,
  /** The kept token's end, milliseconds since the epoch; 0 when unknown. */
  expiresAt: tokenExpiry(kept(TOKEN_KEY)),
  /** The server checks every request against the account's rule group (kept past a session's end). */
  enforced: tokenEnforced(kept(TOKEN_KEY)),
});

/**
 * @typedef {object} Outcome
 * @property {'ok'|'failed'|'invalid'|'unauthorized'|'forbidden'|'unreachable'|'server'|'unexpected'} kind
 *   ok: status 200 in the body; failed: a reply whose status is not 200;
 *   invalid: the server's validation reply; forbidden: HTTP 403, the rule
 *   group does not list the route; server: a 500 plain-text reply.
 * @property {number} http
 * @property {number} retryAfter  seconds, from a Retry-After header; 0 without one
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
    return { kind: 'unreachable', http: 0, message: '', record: null, raw: '', retryAfter: 0 };
  }
  const raw = await reply.text().catch(() => '');
  /** @type {any} */
  let data = null;
  try {
    data = JSON.parse(raw);
  } catch {
    data = null;
  }
  const wait = Number(reply.headers.get('Retry-After'));
  const base = {
    http: reply.status, raw, message: data?.message ?? '', record: data?.record ?? null,
    listruleadmin: data?.listruleadmin ?? null, retryAfter: Number.isFinite(wait) && wait > 0 ? wait : 0,
  };
  if (reply.status === 401 && path !== '/api/login') {
    forget(true);
    return { kind: 'unauthorized', ...base };
  }
  if (reply.status === 403) return { kind: 'forbidden', ...base };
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
 * @returns {Promise<{ result: 'ok'|'wrongPassword'|'unknownAccount'|'tooMany'|'unreachable'|'other', minutes: number }>}
 *   minutes: with tooMany, how long until the server takes attempts again,
 *   rounded up (0 when it did not say)
 */
export async function signIn(username, password) {
  const timezone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  const out = await post('/api/login', { username, password, ipaddress: ADDRESS_UNKNOWN, timezone });
  const minutes = Math.ceil(out.retryAfter / 60);
  if (out.kind === 'unreachable') return { result: 'unreachable', minutes };
  if (out.http === 429) return { result: 'tooMany', minutes };
  if (out.http === 401) return { result: 'wrongPassword', minutes };
  /** @type {any} */
  let data = null;
  try {
    data = JSON.parse(out.raw);
  } catch {
    data = null;
  }
  if (out.http === 200 && typeof data?.token === 'string') {
    keep(TOKEN_KEY, data.token);
    keep(USER_KEY, username);
    session.token = data.token;
    session.user = username;
    session.expired = false;
    session.expiresAt = tokenExpiry(data.token);
    session.enforced = tokenEnforced(data.token);
    return { result: 'ok', minutes };
  }
  if (out.http === 400 && out.message === 'Username and Password Not Found') return { result: 'unknownAccount', minutes };
  return { result: 'other', minutes };
}

/**
 * Forgets the token (sign-out, or a token the server refused).
 * @param {boolean} [expired]
 */
export function forget(expired = false) {
  keep(TOKEN_KEY);
  keep(USER_KEY);
  session.token = '';
  session.user = '';
  session.expired = expired;
  session.expiresAt = 0;
}

/** Asks the server whether the kept token is still good. */
export async function checkToken() {
  if (!session.token) return false;
  const out = await post('/api/valid', { page: 'console' });
  return out.kind === 'ok';
}
