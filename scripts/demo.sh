#!/bin/sh
# make demo: a simulated lab of three pH meters logged for about 30 s, tank-3 drifting out of
# its limits (pH 6.5 to 7.5, alarm limits 6.0 and 8.5), and a fourth behind OPC UA security
# (SignAndEncrypt, a user login), then its meters, its plot (one panel per meter, alarm bands
# shaded) and where its files are. The secured meter's password and certificates, and brenlow's
# client certificate for the demo, are kept in OUT_FOLDER.secrets, apart from the data.
# Usage: scripts/demo.sh BRENLOW_COMMAND OUT_FOLDER [SECONDS]   (SECONDS of logging, default 30)
set -eu
brenlow=$1
out=$2
seconds=${3:-30}
mkdir -p "$out"
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done' EXIT
trap 'exit 130' INT TERM

# start_meter SAID OPTION...: a virtual meter whose first line goes to SAID; its endpoint in
# $started. Run in this shell, not in $(...), so that its pid stays in $pids for the end to stop.
start_meter() {
    said=$1
    shift
    "$brenlow" meter --port 0 "$@" >"$said" &
    meter=$!
    pids="$pids $meter"
    tries=0
    until grep -q "ready at" "$said" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 150 ] || ! kill -0 "$meter" 2>/dev/null; then
            echo "demo: the virtual meter did not start: $(cat "$said")" >&2
            exit 1
        fi
        sleep 0.1
    done
    started=$(sed -n 's/.*ready at \(opc\.tcp:\/\/[^ ]*\).*/\1/p' "$said")
}

# One virtual meter serving the three tanks, the third drifting out; another behind security.
start_meter "$out/virtual-meter.out" --meters 3 --drift-out 3
endpoint=$started
secrets="$out.secrets"
mkdir -p "$secrets"
password="$secrets/tank-4.password"
(umask 077 && echo "demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" >"$password")
start_meter "$out/secured-meter.out" --security-mode SignAndEncrypt --pki "$secrets/meter-pki" \
    --user lab --password-file "$password"
secured=$started
BRENLOW_PKI="$secrets/client-pki"
export BRENLOW_PKI

config="$out/lab.toml"
{
    echo "# The demo lab (make demo): three tanks of one virtual meter; tank-3 drifts out of its limits;"
    echo "# tank-4 is a meter behind security."
    echo "endpoint = \"$endpoint\""
    echo "period = 0.5"
    echo "window = 6"
    echo "ph-limits = [6.5, 7.5]"
    echo "ph-alarm-limits = [6.0, 8.5]"
    echo "deadband = 0.05"
    for number in 1 2 3; do
        echo ""
        echo "[[meter]]"
        echo "name = \"tank-$number\""
        echo "ph-node = \"ns=2;s=VirtualPhMeter0$number.pH\""
        echo "temperature-node = \"ns=2;s=VirtualPhMeter0$number.temperature\""
    done
    echo ""
    echo "[[meter]]"
    echo "name = \"tank-4\""
    echo "endpoint = \"$secured\""
    echo "ph-node = \"ns=2;s=VirtualPhMeter01.pH\""
    echo "temperature-node = \"ns=2;s=VirtualPhMeter01.temperature\""
    echo "security-mode = \"SignAndEncrypt\""
    echo "trust = \"$secrets/meter-pki/server-certificate.der\""
    echo "user = \"lab\""
    echo "password-file = \"$password\""
} >"$config"

run=demo-$(date -u +%Y%m%dT%H%M%SZ)
echo "demo: logging the lab of $config for $seconds s as run $run (tank-3 drifts out of pH 6.5 to 7.5;"
echo "      tank-4 is behind SignAndEncrypt with a user login) ..."
"$brenlow" check --config "$config" || true
status=0
"$brenlow" log --config "$config" --out "$out" --run-id "$run" --duration "$seconds" --quiet || status=$?
echo
"$brenlow" show --out "$out" "$run"
echo
format=svg
if command -v rsvg-convert >/dev/null 2>&1; then format=png; fi
plot=$("$brenlow" plot --out "$out" "$run" --format "$format")
echo "demo: the lab's plot:   $plot"
# The files the run wrote (since the lab's file): the CSV file of each UTC day it logged in
# (readings-YYYYMMDD.csv), events.csv when an alarm came, the database.
written=$(cd "$out" && { find . -maxdepth 1 -name 'readings*.csv' -newer lab.toml | sort
                           find . -maxdepth 1 \( -name events.csv -o -name brenlow.duckdb \) -newer lab.toml | sort -r
                         } | sed 's|^\./||' | paste -sd , - | sed 's/,/, /g')
echo "demo: its files:        $out ($written)"
echo "demo: look again:       build/bin/brenlow show --out $out $run [--meter tank-3]"
echo "demo: the live page:    http://127.0.0.1:8080/ once build/bin/brenlow serve --out $out runs (watch a lab while it logs)"
exit "$status"
