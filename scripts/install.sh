#!/usr/bin/env bash
# make install PREFIX=DIR: brenlow in DIR with a Python 3.13 runtime of its own, all of it
# readable by a service user (the build's Python often lives where only its owner may enter):
#   DIR/python/                      the runtime (without its test suite), the wheel installed in it
#   DIR/bin/brenlow                  the command
#   DIR/share/brenlow/*.service      systemd units for `log`, `serve` and `watch` (docs/SERVICE.md)
# Usage: install.sh PREFIX WHEEL PYTHON
set -euo pipefail
prefix=$(realpath -m "$1")
wheel=$2
python=$3
runtime="$prefix/python"
version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
base=$("$python" -c 'import sys; print(sys.base_prefix)')

echo "install: the Python $version runtime of $base into $runtime"
rm -rf "$runtime"
mkdir -p "$prefix/bin" "$prefix/share/brenlow"
cp -a "$base" "$runtime"
rm -rf "$runtime/lib/python$version/test" "$runtime/lib/python$version/site-packages/brenlow"*
# The runtime's own binary may search its library where it was built: the command points it here.
LD_LIBRARY_PATH="$runtime/lib" "$runtime/bin/python$version" -I -m pip install --quiet --no-index --no-deps \
    --no-warn-script-location --root-user-action=ignore --force-reinstall "$wheel"

cat > "$prefix/bin/brenlow" <<COMMAND
#!/bin/sh
# brenlow with its own Python runtime ($runtime). Ctrl-C is blocked until the command takes it
# over, so that one pressed while Python starts is neither lost nor a traceback.
LD_LIBRARY_PATH="$runtime/lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" \\
exec env --block-signal=INT "$runtime/bin/python$version" -I -m brenlow "\$@"
COMMAND
chmod 755 "$prefix/bin/brenlow"

here=$(dirname "$0")
for unit in "$here"/units/*.service.in; do
    sed "s|@PREFIX@|$prefix|g" "$unit" > "$prefix/share/brenlow/$(basename "$unit" .in)"
done
chmod -R a+rX "$prefix"
echo "install: $prefix/bin/brenlow ($("$prefix/bin/brenlow" --version)); units in $prefix/share/brenlow"
