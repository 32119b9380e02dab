// Hash-based addresses: #/day, #/night, #/admins, #/rules, #/history (which
// can name a kind and a key: #/history/day/2024-05-06). A query after the
// path (#/history/day?per=25) holds a screen's choices, so a reload keeps
// them. The hash stays put when the session ends, so the operator comes back
// to the same screen.

/** @param {string} hash */
function parse(hash) {
  const whole = hash.replace(/^#\/?/, '');
  const cut = whole.indexOf('?');
  const path = cut < 0 ? whole : whole.slice(0, cut);
  const [screen = '', ...rest] = path.split('/');
  /** @type {Record<string, string>} */
  const query = Object.fromEntries(new URLSearchParams(cut < 0 ? '' : whole.slice(cut + 1)));
  return { screen, arg: decodeURIComponent(rest.join('/')), query };
}

export const route = $state(parse(location.hash));

function follow() {
  const next = parse(location.hash);
  route.screen = next.screen;
  route.arg = next.arg;
  route.query = next.query;
}

window.addEventListener('hashchange', follow);

/** @param {string} screen */
export function go(screen) {
  location.hash = `#/${screen}`;
}

/**
 * Puts a screen's choices in the address in place of the current one (no
 * new step for Back).
 * @param {string} path  after "#/", its parts already encoded
 * @param {Record<string, string | number>} query  empty values are left out
 */
export function replaceAddress(path, query) {
  const kept = Object.entries(query).filter(([, v]) => v !== '' && v !== undefined).map(([k, v]) => [k, String(v)]);
  const search = new URLSearchParams(kept).toString();
  const hash = `#/${path}${search ? `?${search}` : ''}`;
  if (location.hash === hash) return;
  history.replaceState(history.state, '', hash);
  follow();
}
