// Hash-based addresses: #/day, #/night, #/admins, #/rules, #/history (which
// can name a kind and a key: #/history/day/2024-05-06). The hash stays
// put when the session ends, so the operator comes back to the same screen.

/** @param {string} hash */
function parse(hash) {
  const path = hash.replace(/^#\/?/, '');
  const [screen = '', ...rest] = path.split('/');
  return { screen, arg: decodeURIComponent(rest.join('/')) };
}

export const route = $state(parse(location.hash));

window.addEventListener('hashchange', () => {
  const next = parse(location.hash);
  route.screen = next.screen;
  route.arg = next.arg;
});

/** @param {string} screen */
export function go(screen) {
  location.hash = `#/${screen}`;
}
