#!/usr/bin/env bash
# Builds the wheel from a configured build tree, reusing what it has compiled:
#   scripts/build_wheel.sh BUILD_DIR DIST_DIR
# scikit-build-core comes from the dependency cache (Debian's packages), so pip runs without
# build isolation and without the Python registry. It builds in BUILD_DIR with the tree's own
# interpreter, compiler and generator, so only changed targets compile again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
dist=$(cd "$2" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "build_wheel: $build is not a configured build tree" >&2; exit 1; }

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
python=$(setting Python_EXECUTABLE)
cache=$(bash "$root/scripts/fetch_deps.sh" "$(setting BRENLOW_DEPS_CACHE)" wheel-backend | tail -n 1)

CMAKE_GENERATOR=$(setting CMAKE_GENERATOR) CXX=$(setting CMAKE_CXX_COMPILER) \
PYTHONPATH=$cache/wheel-backend/python \
    "$python" -m pip wheel --no-build-isolation --no-deps --no-index --no-cache-dir --wheel-dir "$dist" \
    --config-settings=build-dir="$build" --config-settings=cmake.build-type="$(setting CMAKE_BUILD_TYPE)" "$root"
