# The two CMake trees the scripts build, each configured the same way by
# whichever script gets there first, so no script undoes another's settings.
#
#   source scripts/lib/trees.sh
#   tree_release      # configure build/: optimised, gcc; the server, admin, tests
#   tree_sanitized    # configure build-san/: clang with AddressSanitizer,
#                     # UndefinedBehaviorSanitizer and libFuzzer; the unit and
#                     # store tests and the fuzz targets (ninja -C build-san
#                     # tests/all tests/fuzz/all)
#
# Both compile through ccache when it is installed (scripts/install-deps puts
# it there): a tree built again from scratch reuses the objects of earlier
# builds; so does build/ in a clone at another path (CCACHE_BASEDIR), while
# build-san/'s objects name their folder in their debug information and are
# reused at the same path only. The cache is ccache's own (~/.cache/ccache
# unless CCACHE_DIR says otherwise).

_trees_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

_tree_configure() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$_trees_root;ccache")
  fi
  cmake -S "$_trees_root" -B "$_trees_root/$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

tree_release() { _tree_configure build -DCMAKE_BUILD_TYPE=Release; }

# libFuzzer comes with clang only; the fuzz targets and the tests share the
# instrumented layer libraries, so one clang tree serves both.
tree_sanitized() {
  _tree_configure build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVEXO_SANITIZE=ON -DVEXO_FUZZ=ON
}
