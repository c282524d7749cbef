#!/usr/bin/env bash
# Fetches and builds the third-party dependencies into a cache outside the clone:
#   pybind11 3.1 (headers + CMake package), open62541 1.4 (shared library, built from
#   Debian's source package), DuckDB 1.4.4 (C++ headers + libduckdb.so), and node-opcua, an
#   independent OPC UA server that the interoperability tests run against.
# Every step leaves a stamp file, so a second run reuses the cache and downloads nothing.
# Usage: scripts/fetch_deps.sh [CACHE_DIR]   (default: $BRENLOW_DEPS_CACHE or ~/.cache/brenlow-deps)
# On success the last line of output is the cache directory.
set -euo pipefail

PYBIND11_SERIES=3.1
OPEN62541_SERIES=1.4
DUCKDB_VERSION=1.4.4
DUCKDB_LIB_PACKAGE=@duckdb/node-bindings-linux-x64@1.4.4-r.1
NODE_OPCUA_VERSION=2.186.4

cache=${1:-${BRENLOW_DEPS_CACHE:-$HOME/.cache/brenlow-deps}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
jobs=${BRENLOW_DEPS_JOBS:-2}

say() { echo "[deps] $*" >&2; }
die() { echo "[deps] error: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || die "'$1' is required ($2)"; }

# Parallel builds (several build trees configured at once) must not fetch twice.
exec 9>"$cache/.lock"
flock 9

# --- private apt configuration for Debian's unstable suite ------------------------------
apt_dir=$cache/apt
apt_opts=()
setup_apt() {
    [ ${#apt_opts[@]} -gt 0 ] && return 0
    need apt-get "Debian's package tool"
    local sources mirror keyring
    sources=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
    [ -n "$sources" ] || die "no Debian .sources file in /etc/apt/sources.list.d to read the mirror from"
    mirror=$(awk '/^URIs:/ {print $2; exit}' "$sources")
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$sources")
    [ -n "$mirror" ] || die "no 'URIs:' line in $sources"
    [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list" <<SRC
deb [signed-by=$keyring] $mirror sid main
deb-src [signed-by=$keyring] $mirror sid main
SRC
    apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    if [ ! -f "$apt_dir/.updated" ]; then
        say "reading the package lists of Debian unstable (about 20 MB)"
        apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update for Debian unstable failed"
        touch "$apt_dir/.updated"
    fi
}

# --- pybind11 -----------------------------------------------------------------------------
pybind11_prefix=$cache/pybind11-$PYBIND11_SERIES
if [ ! -f "$pybind11_prefix/.done" ]; then
    setup_apt
    work=$(mktemp -d "$cache/tmp.XXXXXX"); trap 'rm -rf "$work"' EXIT
    say "downloading pybind11-dev from Debian unstable"
    (cd "$work" && apt-get "${apt_opts[@]}" -qq download pybind11-dev >&2) || die "could not download pybind11-dev"
    deb=$(ls "$work"/pybind11-dev_*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    case "$version" in
        "$PYBIND11_SERIES".*) ;;
        *) die "Debian unstable offers pybind11 $version, expected $PYBIND11_SERIES.x" ;;
    esac
    rm -rf "$pybind11_prefix"; mkdir -p "$pybind11_prefix"
    dpkg-deb -x "$deb" "$work/root"
    mv "$work/root/usr/include" "$work/root/usr/lib" "$pybind11_prefix/"
    echo "$version" >"$pybind11_prefix/.done"
    rm -rf "$work"; trap - EXIT
    say "pybind11 $version ready"
fi

# --- open62541 ----------------------------------------------------------------------------
open62541_prefix=$cache/open62541-$OPEN62541_SERIES
if [ ! -f "$open62541_prefix/.done" ]; then
    setup_apt
    need cmake "to build open62541"
    work=$(mktemp -d "$cache/tmp.XXXXXX"); trap 'rm -rf "$work"' EXIT
    say "downloading the open62541 source package from Debian unstable"
    (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only open62541 >&2) \
        || die "could not download the open62541 source package"
    dsc=$(ls "$work"/open62541_*.dsc)
    version=$(awk '/^Version:/ {print $2; exit}' "$dsc")
    case "$version" in
        "$OPEN62541_SERIES".*) ;;
        *) die "Debian unstable offers open62541 $version, expected $OPEN62541_SERIES.x" ;;
    esac
    dpkg-source --no-check -x "$dsc" "$work/src" >&2
    say "building open62541 $version (about half a minute)"
    # UA_LOGLEVEL=600: the library logs nothing below "fatal", so a host's stdout stays its own.
    cmake -S "$work/src" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release \
        -DUA_NAMESPACE_ZERO=REDUCED -DUA_ENABLE_ENCRYPTION=OFF -DUA_BUILD_EXAMPLES=OFF \
        -DUA_LOGLEVEL=600 -DCMAKE_INSTALL_PREFIX="$open62541_prefix" >"$work/configure.log" 2>&1 \
        || { tail -n 30 "$work/configure.log" >&2; die "configuring open62541 failed"; }
    rm -rf "$open62541_prefix"
    cmake --build "$work/build" -j "$jobs" --target install >"$work/build.log" 2>&1 \
        || { tail -n 30 "$work/build.log" >&2; die "building open62541 failed"; }
    echo "$version" >"$open62541_prefix/.done"
    rm -rf "$work"; trap - EXIT
    say "open62541 $version ready"
fi

# --- DuckDB -------------------------------------------------------------------------------
duckdb_prefix=$cache/duckdb-$DUCKDB_VERSION
if [ ! -f "$duckdb_prefix/.done" ]; then
    need npm "to fetch DuckDB's headers and library"
    work=$(mktemp -d "$cache/tmp.XXXXXX"); trap 'rm -rf "$work"' EXIT
    say "fetching DuckDB $DUCKDB_VERSION headers and library"
    (cd "$work" && npm pack --silent "duckdb@$DUCKDB_VERSION" >&2 && npm pack --silent "$DUCKDB_LIB_PACKAGE" >&2) \
        || die "could not fetch the DuckDB packages"
    rm -rf "$duckdb_prefix"; mkdir -p "$duckdb_prefix/lib"
    tar -xzf "$work"/duckdb-"$DUCKDB_VERSION".tgz -C "$work" package/src/duckdb/src/include
    mv "$work/package/src/duckdb/src/include" "$duckdb_prefix/include"
    tar -xzf "$work"/duckdb-node-bindings-linux-x64-*.tgz -C "$work" package/libduckdb.so
    mv "$work/package/libduckdb.so" "$duckdb_prefix/lib/"
    echo "$DUCKDB_VERSION" >"$duckdb_prefix/.done"
    rm -rf "$work"; trap - EXIT
    say "DuckDB $DUCKDB_VERSION ready"
fi

# --- node-opcua (test peer) -----------------------------------------------------------------
node_opcua_prefix=$cache/node-opcua-$NODE_OPCUA_VERSION
if [ ! -f "$node_opcua_prefix/.done" ]; then
    need npm "to install node-opcua for the interoperability tests"
    say "installing node-opcua $NODE_OPCUA_VERSION (an independent OPC UA server for the tests)"
    rm -rf "$node_opcua_prefix"; mkdir -p "$node_opcua_prefix"
    (cd "$node_opcua_prefix" && npm install --no-audit --no-fund --silent \
        "node-opcua-server@$NODE_OPCUA_VERSION" "node-opcua-variant@$NODE_OPCUA_VERSION" \
        "node-opcua-certificate-manager@$NODE_OPCUA_VERSION" >&2) || die "could not install node-opcua"
    echo "$NODE_OPCUA_VERSION" >"$node_opcua_prefix/.done"
    say "node-opcua $NODE_OPCUA_VERSION ready"
fi

echo "$cache"
