#!/usr/bin/env bash
# Fetches and builds the third-party dependencies into a cache outside the clone.
# Usage: scripts/fetch_deps.sh [CACHE_DIR] [PART...]
#   CACHE_DIR  default: $BRENLOW_DEPS_CACHE or ~/.cache/brenlow-deps
#   PART       build (the default): pybind11 (headers + CMake package), open62541 (shared
#                  library with encryption on OpenSSL, built from Debian's source package with
#                  the patches in scripts/patches; needs Debian's libssl-dev), DuckDB (C++ headers + libduckdb.so), uPlot (the chart
#                  script, style sheet and licence `brenlow serve` serves)
#              node-opcua: an independent OPC UA server the interoperability tests run against
#              open62541-unpatched: open62541 from the same source without the patches, which
#                  make bench compares with
#              open62541-plain: open62541 with the patches but without encryption, a library a
#                  host may load, which the tests load _fieldtap with
#              wheel-backend: scikit-build-core and its pure-Python dependencies, for `make wheel`
# The versions are those of cmake/versions.env.
# Debian packages come from the first suite (unstable, then testing, then stable) that carries
# a compatible version. Every part leaves a stamp file, so a second run downloads nothing.
# On success the last line of output is the cache directory.
set -euo pipefail

source "$(dirname "$0")/../cmake/versions.env"
DEBIAN_SUITES=(unstable testing stable)

cache=${1:-${BRENLOW_DEPS_CACHE:-$HOME/.cache/brenlow-deps}}
shift || true
parts=("${@:-build}")
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
jobs=${BRENLOW_DEPS_JOBS:-2}

say() { echo "[deps] $*" >&2; }
die() { echo "[deps] error: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || die "'$1' is required ($2)"; }

# Parallel builds (several build trees configured at once) must not fetch twice.
exec 9>"$cache/.lock"
flock 9

# --- private apt configurations, one per Debian suite -------------------------------------
# The mirror and keyring are the machine's own; the system's apt setup is not touched.
apt_opts=()
use_suite() {
    local suite=$1 dir=$cache/apt-$1 sources mirror keyring
    need apt-get "Debian's package tool"
    sources=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
    [ -n "$sources" ] || die "no Debian .sources file in /etc/apt/sources.list.d to read the mirror from"
    mirror=$(awk '/^URIs:/ {print $2; exit}' "$sources")
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$sources")
    [ -n "$mirror" ] || die "no 'URIs:' line in $sources"
    [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    cat >"$dir/sources.list" <<SRC
deb [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite main
SRC
    apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
              -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    [ -f "$dir/.updated" ] || update_suite "$suite"
}
update_suite() {
    say "reading the package lists of Debian $1 (about 20 MB)"
    apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update for Debian $1 failed"
    touch "$cache/apt-$1/.updated"
}

# The upstream part of a Debian version: no epoch, no revision.
upstream() { local v=${1#*:}; echo "${v%-*}"; }

# pick_debian KIND NAME MIN BELOW: sets `suite` and `version` to the first suite's version of
# NAME (KIND Packages: binary, Sources: source) whose upstream version is >= MIN and < BELOW.
pick_debian() {
    local kind=$1 name=$2 min=$3 below=$4 found=() candidate up versions
    for suite in "${DEBIAN_SUITES[@]}"; do
        use_suite "$suite"
        versions=$(apt-cache "${apt_opts[@]}" madison "$name" 2>/dev/null |
                   awk -F' *[|] *' -v n="$name" -v k="$kind" '$1 ~ "^ *" n "$" && $3 ~ " " k "$" {print $2}')
        found+=("$suite $(echo ${versions:-none})")
        for candidate in $versions; do
            up=$(upstream "$candidate")
            if dpkg --compare-versions "$up" ge "$min" && dpkg --compare-versions "$up" lt "$below"; then
                version=$candidate
                return 0
            fi
        done
    done
    die "no compatible version of Debian package $name: found $(IFS=,; echo "${found[*]}" | sed 's/,/, /g');" \
        "accepted $min <= version < $below"
}

# fetch KIND NAME [MIN BELOW]: downloads one package into $work and unpacks it into
# $work/<NAME> (for npm, NAME is the package spec and the folder is $work/npm-<n>):
#   deb  a Debian binary package    dsc  a Debian source package    npm  an npm package tarball
# Sets `version` to the version fetched.
fetch() {
    local kind=$1 name=$2 file
    case $kind in
        deb|dsc) fetch_debian "$@" ;;
        npm)
            need npm "Node.js's package tool, to fetch $name"
            say "fetching $name"
            (cd "$work" && npm pack --silent "$name" >&2) || die "could not fetch $name"
            ;;
    esac
    case $kind in
        deb) file=$(ls "$work/${name}_"*.deb); dpkg-deb -x "$file" "$work/$name" ;;
        dsc) file=$(ls "$work/${name}_"*.dsc); dpkg-source --no-check -x "$file" "$work/$name" >/dev/null ;;
        npm)
            file=$(ls "$work"/*.tgz)
            version=${name##*@}
            mkdir -p "$work/npm-$((++npm_count))"
            tar -xzf "$file" -C "$work/npm-$npm_count"
            rm "$file"
            ;;
    esac
}
npm_count=0

# Lists read earlier may name a file the mirror has since replaced: then every suite's lists
# are read again and the version picked anew, once.
fetch_debian() {
    local kind=$1 name=$2 min=$3 below=$4 attempt
    [ "$kind" = deb ] || need dpkg-source "Debian's dpkg-dev, to unpack source packages"
    for attempt in 1 2; do
        [ "$attempt" = 1 ] || rm -f "$cache"/apt-*/.updated
        if [ "$kind" = deb ]; then
            pick_debian Packages "$name" "$min" "$below"
            say "downloading $name $version from Debian $suite"
            (cd "$work" && apt-get "${apt_opts[@]}" -qq download "$name=$version" >&2) && return 0
        else
            pick_debian Sources "$name" "$min" "$below"
            say "downloading the $name $version source package from Debian $suite"
            (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$name=$version" >&2) && return 0
        fi
    done
    die "could not download $name $version from Debian $suite"
}

# provide NAME FUNCTION: runs FUNCTION unless $cache/NAME is stamped. FUNCTION fills
# $work/out and sets `version`; the result replaces $cache/NAME in one move at the end.
provide() {
    local name=$1 step=$2 prefix=$cache/$1
    [ -f "$prefix/.done" ] && return 0
    work=$(mktemp -d "$cache/tmp.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/out"
    "$step" "$prefix"
    echo "$version" >"$work/out/.done"
    rm -rf "$prefix"
    mv "$work/out" "$prefix"
    rm -rf "$work"
    trap - EXIT
    say "$name ready ($version)"
}

# --- the dependencies ------------------------------------------------------------------------
pybind11_part() {
    fetch deb pybind11-dev "$PYBIND11_MIN" "$PYBIND11_BELOW"
    mv "$work/pybind11-dev/usr/include" "$work/pybind11-dev/usr/lib" "$work/out/"
}

# open62541 is built with every scripts/patches/open62541-*.patch, in name order (each says why
# in its header). A digest of the patches is part of the cache folder's name (computed the same
# way in cmake/BrenlowDependencies.cmake), so a changed patch builds the library anew.
LC_COLLATE=C
open62541_patches=("$(cd "$(dirname "$0")/patches" && pwd)"/open62541-*.patch)
open62541_folder() {
    local crypto=${1:-$OPEN62541_CRYPTO} digest
    digest=$(for patch in "${open62541_patches[@]}"; do sha256sum <"$patch" | cut -d ' ' -f 1; done |
             sha256sum | cut -c 1-12)
    echo "open62541-$OPEN62541_MIN-$crypto-$digest"
}

# open62541_part PREFIX [CRYPTO]: the patched library, with encryption on CRYPTO (default
# OPEN62541_CRYPTO; OFF: none).
open62541_part() {
    local patch names=()
    need patch "to apply the patches to open62541"
    fetch dsc open62541 "$OPEN62541_MIN" "$OPEN62541_BELOW"
    for patch in "${open62541_patches[@]}"; do
        patch -d "$work/open62541" -p1 --forward --batch --silent <"$patch" >&2 \
            || die "$(basename "$patch") does not apply to open62541 $version"
        names+=("$(basename "$patch")")
    done
    build_open62541 "$1" "${2:-$OPEN62541_CRYPTO}"
    version="$version with $(IFS=,; echo "${names[*]}")"
}

open62541_unpatched_part() {
    fetch dsc open62541 "$OPEN62541_MIN" "$OPEN62541_BELOW"
    build_open62541 "$1" "$OPEN62541_CRYPTO"
}

open62541_plain_part() { open62541_part "$1" OFF; }

build_open62541() {
    local prefix=$1 crypto=$2
    need cmake "to build open62541"
    [ "$crypto" = OFF ] || [ -f /usr/include/openssl/evp.h ] ||
        die "OpenSSL's headers are required to build open62541 with encryption (apt-get install libssl-dev)"
    say "building open62541 $version (about half a minute)"
    # UA_LOGLEVEL=600: the library logs nothing below "fatal", so a host's stdout stays its own.
    # Encryption (signed and encrypted sessions, user logins) on the system's OpenSSL; the
    # RUNPATH $ORIGIN finds the libcrypto bundled beside the library in brenlow.libs. The source
    # files' names that its OpenSSL code keeps (__FILE__) are made relative: no path of the
    # build machine travels in the library.
    cmake -S "$work/open62541" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_RPATH='$ORIGIN' -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/open62541=open62541" \
        -DUA_NAMESPACE_ZERO=REDUCED -DUA_ENABLE_ENCRYPTION="$crypto" -DUA_BUILD_EXAMPLES=OFF \
        -DUA_LOGLEVEL=600 -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" 2>&1 \
        || { tail -n 30 "$work/configure.log" >&2; die "configuring open62541 failed"; }
    cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 \
        || { tail -n 30 "$work/build.log" >&2; die "building open62541 failed"; }
    cmake --install "$work/build" --prefix "$work/out" >/dev/null
}

duckdb_part() {
    fetch npm "duckdb@$DUCKDB_VERSION"
    mv "$work/npm-$npm_count/package/src/duckdb/src/include" "$work/out/include"
    fetch npm "$DUCKDB_LIB_PACKAGE"
    mkdir "$work/out/lib"
    mv "$work/npm-$npm_count/package/libduckdb.so" "$work/out/lib/"
    version=$DUCKDB_VERSION
}

# uPlot: only the three files brenlow serves and ships (the built script, its style sheet, the licence).
uplot_part() {
    local package
    fetch npm "uplot@$UPLOT_VERSION"
    package=$work/npm-$npm_count/package
    for file in dist/uPlot.iife.min.js dist/uPlot.min.css LICENSE; do
        [ -f "$package/$file" ] || die "uplot $UPLOT_VERSION has no $file"
        cp "$package/$file" "$work/out/"
    done
}

node_opcua_part() {
    need npm "to install node-opcua for the interoperability tests"
    say "installing node-opcua $NODE_OPCUA_VERSION (an independent OPC UA server for the tests)"
    (cd "$work/out" && npm install --no-audit --no-fund --silent \
        "node-opcua-server@$NODE_OPCUA_VERSION" "node-opcua-variant@$NODE_OPCUA_VERSION" \
        "node-opcua-certificate-manager@$NODE_OPCUA_VERSION" >&2) || die "could not install node-opcua"
    version=$NODE_OPCUA_VERSION
}

# scikit-build-core runs from its Debian packages: python/ goes on PYTHONPATH.
wheel_backend_part() {
    local package versions=()
    # 99: no upper bound
    for package in "python3-scikit-build-core $SCIKIT_BUILD_CORE_MIN $SCIKIT_BUILD_CORE_BELOW" \
                   "python3-packaging $PACKAGING_MIN 99" "python3-pathspec $PATHSPEC_MIN 99" \
                   "python3-pyproject-metadata $PYPROJECT_METADATA_MIN $PYPROJECT_METADATA_BELOW"; do
        # shellcheck disable=SC2086
        fetch deb $package
        versions+=("${package%% *} $version")
    done
    mkdir "$work/out/python"
    for package in "$work"/python3-*/usr/lib/python3/dist-packages; do
        cp -r "$package"/. "$work/out/python/"
    done
    version=$(IFS=,; echo "${versions[*]}")
}

for part in "${parts[@]}"; do
    case $part in
        build)
            provide "pybind11-$PYBIND11_MIN" pybind11_part
            provide "$(open62541_folder)" open62541_part
            provide "duckdb-$DUCKDB_VERSION" duckdb_part
            provide "uplot-$UPLOT_VERSION" uplot_part
            ;;
        node-opcua) provide "node-opcua-$NODE_OPCUA_VERSION" node_opcua_part ;;
        open62541-plain) provide "$(open62541_folder OFF)" open62541_plain_part ;;
        open62541-unpatched) provide "open62541-$OPEN62541_MIN-$OPEN62541_CRYPTO-unpatched" open62541_unpatched_part ;;
        wheel-backend) provide wheel-backend wheel_backend_part ;;
        *) die "unknown part '$part' (build, node-opcua, open62541-plain, open62541-unpatched, wheel-backend)" ;;
    esac
done

echo "$cache"
