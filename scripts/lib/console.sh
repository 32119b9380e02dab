# The admin console (sveltemdb/) and the browser tests' packages, installed and
# built only when their inputs changed since the last time (a hash in a stamp
# file under build/), so a second run costs a few file reads.
#
#   source scripts/lib/console.sh
#   console_build         # npm ci + npm run build in sveltemdb/ -> sveltemdb/public
#   browser_test_deps     # npm ci in tests/browser/

_console_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Hash of the named files and folders (missing ones are left out) and of the
# Node.js version, which decides what npm installs.
_inputs_hash() {
  local dir=$1; shift
  (
    cd "$dir" || exit 1
    node --version 2>/dev/null || true
    local existing=()
    local p
    for p in "$@"; do [ -e "$p" ] && existing+=("$p"); done
    [ ${#existing[@]} -eq 0 ] && exit 0
    find "${existing[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
  ) | sha256sum | cut -d' ' -f1
}

_stamp_is() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# npm ci in DIR when its package files changed or node_modules is gone. The
# cache is used first, so a machine that installed once can reinstall offline.
_npm_ci_if_changed() {
  local dir=$1 stamp=$2
  local hash
  hash=$(_inputs_hash "$dir" package.json package-lock.json)
  if _stamp_is "$stamp" "$hash" &&
    { [ -d "$dir/node_modules" ] || ! grep -q '"node_modules/' "$dir/package-lock.json"; }; then
    return 0
  fi
  echo "npm ci in ${dir#"$_console_root"/}"
  (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || return 1
  mkdir -p "$(dirname "$stamp")"
  echo "$hash" >"$stamp"
}

# Bytes after gzip of the scripts that public/index.html loads or preloads.
_console_first_page_js() {
  local public=$1 total=0 f size
  while read -r f; do
    [ -f "$public/$f" ] || continue
    size=$(gzip -9 -c "$public/$f" | wc -c)
    total=$((total + size))
  done < <(grep -oE '(src|href)="[^"]+\.m?js"' "$public/index.html" |
    sed -E 's/^(src|href)="\.?\/?([^"]+)"$/\2/' | sort -u)
  echo "$total"
}

console_build() {
  local dir=$_console_root/sveltemdb
  if [ ! -f "$dir/package.json" ]; then
    echo "console: no sveltemdb/package.json, serving sveltemdb/public as it is"
    return 0
  fi
  _npm_ci_if_changed "$dir" "$_console_root/build/console-deps.stamp"
  local stamp=$_console_root/build/console.stamp hash
  hash=$(_inputs_hash "$dir" package.json package-lock.json index.html src scripts static \
    vite.config.{js,mjs,cjs,ts,mts} svelte.config.{js,mjs} tsconfig.json jsconfig.json)
  if _stamp_is "$stamp" "$hash" && [ -f "$dir/public/index.html" ]; then
    echo "console: up to date"
    return 0
  fi
  (cd "$dir" && npm run build) || return 1
  mkdir -p "$(dirname "$stamp")"
  echo "$hash" >"$stamp"
  echo "console: first page's JavaScript is $(_console_first_page_js "$dir/public") bytes after gzip"
}

browser_test_deps() {
  _npm_ci_if_changed "$_console_root/tests/browser" "$_console_root/build/browser-deps.stamp"
}
