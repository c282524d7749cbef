"""Seeded payload fuzzer for every op.

Each op gets payloads made of its own keys holding valid values or hostile ones (None, bools,
huge ints, NaN and infinities, bytes that are not UTF-8, NUL characters, lone surrogates,
nested containers, str and dict subclasses, objects whose __float__, __index__, __str__,
__len__ or __iter__ raise or lie). Payload i of an op is made from the seed, the op name and i
alone, so any case can be replayed with --op and --only.

The ops run in child processes, so that a crash is counted rather than ending the run: the child
announces every payload before running it, and after a crash the parent resumes with the next
one. A payload passes when the op succeeds, or fails with a kind its reference in docs/OPS.md lists
and leaves the payload as it was. Exit status 1 when any payload did not pass.

    payload_fuzz.py --python-dir build/python --meter build/bin/virtual_ph_meter --seed 7 --count 2000
"""
import argparse
import collections
import json
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

OPS = ["fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp", "duckdb_sql_cpp",
       "opcua_ph_source"]

# Each op's calls are this much dearer than a FIFO call, so a run gives it fewer payloads.
COST = {"duckdb_checkpoint_cpp": 4, "duckdb_sql_cpp": 4, "opcua_ph_source": 10}


# ---------------------------------------------------------------------------------------------
# Hostile values (made in the child)

class Boom(Exception):
    """What the fuzzer's hostile objects raise; it must reach the caller unchanged."""


class Text(str):
    pass


class LoudText(str):
    def __str__(self):
        raise Boom("__str__")


class Mapping(dict):
    pass


class HostileMapping(dict):
    def __getitem__(self, key):
        raise Boom("__getitem__")


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class LyingFloat:
    def __float__(self):
        return "7.0"


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class HugeIndex:
    def __index__(self):
        return 2 ** 80


class RaisingStr:
    def __str__(self):
        raise Boom("__str__")


class LyingLength:
    """Mixin for containers: __len__ gives `length`, or raises when it is None."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if self.length is None:
            raise Boom("__len__")
        return self.length


class WrongLength(LyingLength, list):
    pass


class WrongSizeSet(LyingLength, set):
    pass


class RaisingIter(list):
    def __iter__(self):
        raise Boom("__iter__")


class LyingIter:
    """Claims to be a sequence; its iterator is not one."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        return 1.0

    def __iter__(self):
        return 5


class RaisingItem:
    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise Boom("__getitem__")
        if index > 2:
            raise IndexError(index)
        return 1.0


def raising_generator():
    yield 1.0
    raise Boom("generator")


def hostile(rng):
    """One value of any type, most of them wrong for whatever key receives it."""
    makers = [
        lambda: None, lambda: True, lambda: False, lambda: 0, lambda: -1, lambda: 7,
        lambda: 2 ** 31, lambda: 2 ** 63, lambda: -2 ** 63 - 1, lambda: 10 ** 400,
        lambda: 1.5, lambda: -0.0, lambda: math.nan, lambda: math.inf, lambda: -math.inf,
        lambda: 1e308, lambda: 5e-324,
        lambda: "", lambda: "x", lambda: "a\0b", lambda: "\0", lambda: "\ud800", lambda: "caf\u00e9",
        lambda: "geometric", lambda: "HARMONIC", lambda: "csv://", lambda: "x" * 5000,
        lambda: Text("text"), lambda: LoudText("loud"),
        lambda: b"", lambda: b"\xff\xfe", lambda: b"a\0b", lambda: bytearray(b"ba"),
        lambda: [], lambda: [1, 2.5], lambda: [1, "x"], lambda: [None], lambda: [math.nan, math.inf],
        lambda: [[1]], lambda: (1, 2), lambda: {1.0, 2.0}, lambda: frozenset({3}), lambda: range(4),
        lambda: (x for x in (1, 2)), lambda: raising_generator(), lambda: {"a": 1}.values(),
        lambda: {"a": 1}, lambda: {"k": {"n": [1]}}, lambda: {1: "int key"}, lambda: {b"b": 1},
        lambda: {"\ud800": 1}, lambda: {"a": RaisingStr()}, lambda: {"a": "\udcff"},
        lambda: Mapping(m=1), lambda: HostileMapping(h=1), lambda: [("p", 1), ("q", 2)],
        lambda: RaisingFloat(), lambda: LyingFloat(), lambda: RaisingIndex(), lambda: HugeIndex(),
        lambda: RaisingStr(), lambda: [1.0, RaisingFloat()], lambda: [LyingFloat()],
        lambda: WrongLength([1.0, 2.0], rng.choice([2 ** 62, 2 ** 40, 0, -1, None])),
        lambda: WrongSizeSet({1.0}, rng.choice([2 ** 40, -1, None])),
        lambda: RaisingIter([1.0]), lambda: LyingIter(), lambda: RaisingItem(), lambda: object(),
    ]
    return rng.choice(makers)()


# ---------------------------------------------------------------------------------------------
# Payloads per op: each key holds a valid value, a hostile one, or is left out

class Context:
    def __init__(self, workdir, endpoint, dead_endpoint):
        self.workdir = workdir
        self.endpoint = endpoint
        self.dead_endpoint = dead_endpoint

    def csv_path(self, rng):
        return os.path.join(self.workdir, rng.choice(["a.csv", "b.csv", "sub/c.csv"]))

    def db_path(self, rng):
        return rng.choice([":memory:", ":memory:", os.path.join(self.workdir, "f.duckdb")])


def samples(rng):
    return rng.choice([lambda: [rng.uniform(0.1, 14) for _ in range(rng.randrange(6))],
                       lambda: tuple(range(1, rng.randrange(2, 5))), lambda: rng.uniform(1, 2)])()


VALID = {
    "windowSize": lambda rng, ctx: rng.choice([0, 2, 5, -3]),
    "window_size": lambda rng, ctx: rng.choice([0, 3]),
    "fifoId": lambda rng, ctx: rng.choice(["f1", "f2", b"f3"]),
    "averageMethod": lambda rng, ctx: rng.choice(["arithmetic", "harmonic", "geometric", "weighted"]),
    "mode": lambda rng, ctx: rng.choice(["harmonic", "Geometric"]),
    "handleUri": lambda rng, ctx: "csv://" + ctx.csv_path(rng),
    "handle": lambda rng, ctx: rng.choice(["csv://" + ctx.csv_path(rng), "other://x"]),
    "csvPath": lambda rng, ctx: ctx.csv_path(rng),
    "stats": lambda rng, ctx: {"mean": rng.random(), "se": rng.random(), "standardError": 0.1},
    "mean": lambda rng, ctx: rng.random(),
    "se": lambda rng, ctx: rng.random(),
    "run_id": lambda rng, ctx: rng.choice(["R-7", "run", "caf\u00e9", ""]),
    "step": lambda rng, ctx: rng.choice(["C", "ph.avg"]),
    "duckdb_path": lambda rng, ctx: ctx.db_path(rng),
    "sample_id": lambda rng, ctx: rng.choice([0, 9, -5, 2 ** 62]),
    "data_table": lambda rng, ctx: rng.choice(["src", "data_R_7_C"]),
    "sql": lambda rng, ctx: rng.choice([
        "CREATE TABLE IF NOT EXISTS {out_table} AS SELECT 1 AS x;",
        "CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table};",
        "SELECT 1", "not sql"]),
    "out_table": lambda rng, ctx: rng.choice(["dst", "o2"]),
    "endpoint": lambda rng, ctx: ctx.endpoint if rng.random() < 0.95 else ctx.dead_endpoint,
    "phNode": lambda rng, ctx: rng.choice(["ns=2;s=VirtualPhMeter01.pH", "ns=2;s=TestNodes.Float", "bad"]),
    "temperatureNode": lambda rng, ctx: rng.choice(["ns=2;s=VirtualPhMeter01.temperature", "ns=2;s=X"]),
}
VALID["data"] = lambda rng, ctx: rng.choice([samples(rng), {"a": 1, "b": "x"}, "text"])
for _key in ("values", "sampleChunk", "window"):
    VALID[_key] = lambda rng, ctx: samples(rng)

KEYS = {
    "fifo_window_buffer": ["sampleChunk", "values", "data", "windowSize", "window_size", "fifoId"],
    "average": ["window", "values", "data", "averageMethod", "mode"],
    "csv_sink": ["handleUri", "handle", "csvPath", "data", "stats", "mean", "se"],
    "duckdb_checkpoint_cpp": ["run_id", "step", "duckdb_path", "values", "sample_id"],
    "duckdb_sql_cpp": ["duckdb_path", "data_table", "sql", "out_table"],
    "opcua_ph_source": ["endpoint", "phNode", "temperatureNode", "values", "sampleChunk"],
}
# Keys present in most payloads, so that most calls get past the first check; an OPC UA call
# without an endpoint would wait on the default port.
USUAL = {"csv_sink": "csvPath", "duckdb_checkpoint_cpp": "run_id", "opcua_ph_source": "endpoint"}


def payload_for(op, rng, ctx):
    payload = {}
    keys = KEYS[op]
    for key in rng.sample(keys, len(keys)) if rng.random() < 0.2 else keys:
        roll = rng.random()
        if key == USUAL.get(op) or key in ("duckdb_path", "data_table", "sql", "out_table"):
            roll = roll * 0.6  # mostly present and valid
        if roll < 0.45:
            payload[key] = VALID[key](rng, ctx)
        elif roll < 0.75:
            payload[key] = hostile(rng)
    if op == "opcua_ph_source" and not isinstance(payload.get("endpoint"), (str, bytes, bytearray)):
        # A hostile endpoint fails before connecting; an absent one would try port 4840.
        payload.setdefault("endpoint", ctx.dead_endpoint)
    if rng.random() < 0.05:
        payload = Mapping(payload)
    return payload


# ---------------------------------------------------------------------------------------------
# The failure kinds each op's reference lists: (exception class, C++ type or None, message pattern)

# Python errors raised while a sample list is read: by the value's own methods (Boom), or by
# Python's checks of what they return (a non-sequence iterable is made a tuple, which trusts
# its __len__).
PY_READ = [("Boom", None, ""), ("MemoryError", None, ""),
           ("TypeError", None, r"iter\(\) returned non-iterator"),
           ("ValueError", None, r"__len__\(\) should return >= 0")]
NUL = ("ValueError", None, r"embedded null character in \w+$")
CAST = ("OpError", "pybind11::cast_error", "")

LISTED = {
    "fifo_window_buffer": [CAST, *PY_READ],
    "average": [CAST, ("OpError", "std::invalid_argument",
                       "geometric mean is only defined for positive values$"), *PY_READ],
    "csv_sink": [CAST, NUL, *PY_READ,
                 ("UnicodeDecodeError", None, ""), ("UnicodeEncodeError", None, ""),
                 ("OpError", "std::filesystem::filesystem_error", ""),
                 ("OpError", "std::runtime_error", "csv_sink_op: failed to (open|write|lock) file: ")],
    "duckdb_checkpoint_cpp": [
        CAST, NUL, *PY_READ,
        ("OpError", "std::runtime_error", r"duckdb_checkpoint_cpp requires payload\['run_id'\]$"),
        ("OpError", "std::runtime_error",
         r"duckdb_checkpoint_cpp: payload\['values'\] must be a sequence of floats: "),
        ("TypeError", None, ""),
        ("OpError", "std::runtime_error", "duckdb_checkpoint_cpp failed: "),
        ("OpError", "duckdb::", "")],
    "duckdb_sql_cpp": [
        CAST, NUL, ("UnicodeDecodeError", None, ""),
        ("OpError", "std::runtime_error", r"duckdb_sql_cpp requires payload\['\w+'\]$"),
        ("OpError", "std::runtime_error", "duckdb_sql_cpp failed: "),
        ("OpError", "duckdb::", "")],
    "opcua_ph_source": [CAST, NUL, *PY_READ,
                        ("OpError", "std::runtime_error", "opcua_ph_source_op: connect failed for endpoint ")],
}


def kind_of(error):
    cpp_type = getattr(error, "cpp_type", None)
    return type(error).__name__, cpp_type, str(error)


def is_listed(op, kind):
    name, cpp_type, message = kind
    for listed_name, listed_type, pattern in LISTED[op]:
        if name != listed_name:
            continue
        if listed_type is not None and not (cpp_type or "").startswith(listed_type):
            continue
        if re.match(pattern, message, re.DOTALL):
            return True
    return False


def short_kind(kind):
    """The kind without the values in its message: the message's literal start, at most."""
    name, cpp_type, message = kind
    message = message.splitlines()[0] if message else ""
    if cpp_type == "pybind11::cast_error":
        message = re.sub(r"of type <class '[^']*'>.*", "of type …", message)
    elif ": " in message:
        message = message[:message.index(": ") + 2] + "…"
    return f"{name} {cpp_type}: {message[:80]}" if cpp_type else f"{name}: {message[:80]}"


# ---------------------------------------------------------------------------------------------
# Child: runs one op over a range of payloads, announcing each before running it

def worker(args):
    sys.path.insert(0, args.python_dir)
    import pipeline_backend
    pipeline_backend.load_open62541()
    import _fieldtap  # noqa: F401
    import _flowmill  # noqa: F401
    import _ledgerkeep  # noqa: F401

    ctx = Context(args.workdir, args.endpoint, args.dead_endpoint)
    indexes = [args.only] if args.only is not None else range(args.start, args.count)
    out = sys.stdout
    for i in indexes:
        payload = payload_for(args.op, random.Random(f"{args.seed}:{args.op}:{i}"), ctx)
        out.write(f"start {i}\n")
        out.flush()
        before = list(payload.items())
        result = {"i": i}
        try:
            pipeline_backend.run_op(args.op, payload)
            result["outcome"] = "ok"
        except Exception as error:  # every failure is classified below
            kind = kind_of(error)
            result["kind"] = short_kind(kind)
            after = list(payload.items())
            unchanged = len(after) == len(before) and all(
                k1 == k2 and v1 is v2 for (k1, v1), (k2, v2) in zip(before, after))
            if not is_listed(args.op, kind):
                result["outcome"] = "unlisted"
                result["detail"] = f"{kind[0]} {kind[1]}: {kind[2][:300]}"
            elif not unchanged:
                result["outcome"] = "changed"
                result["detail"] = f"payload changed by a failed call ({result['kind']})"
            else:
                result["outcome"] = "failed"
        out.write(json.dumps(result) + "\n")
        out.flush()
    out.write("end\n")
    out.flush()


# ---------------------------------------------------------------------------------------------
# Parent

class Meter:
    def __init__(self, path):
        self.process = subprocess.Popen([path, "--port", "0", "--test-nodes"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"ready at (opc\.tcp://\S+)", line)
        if match is None:
            self.stop()
            raise SystemExit(f"payload_fuzz: the virtual pH meter did not start: {line!r}")
        self.endpoint = match.group(1)

    def stop(self):
        os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=60)


def run_op(args, op, count, workdir, endpoint, dead_endpoint, report):
    """Runs payloads 0..count-1 of one op, restarting the child after a crash."""
    start = 0
    while start < count:
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--op", op,
                   "--python-dir", args.python_dir, "--seed", str(args.seed), "--start", str(start),
                   "--count", str(count), "--workdir", workdir, "--endpoint", endpoint,
                   "--dead-endpoint", dead_endpoint]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 cwd=workdir)
        started = None
        for line in child.stdout:
            if line.startswith("start "):
                started = int(line.split()[1])
            elif line.startswith("{"):
                result = json.loads(line)
                started = None
                report.record(op, result)
            elif line.strip() == "end":
                break
        _, errors = child.communicate()
        if child.returncode == 0 and started is None:
            return
        if started is None and report.entry(op)["payloads"] == 0:
            raise SystemExit(f"payload_fuzz: the {op} child failed before its first payload:\n{errors}")
        crashed_at = started if started is not None else start
        report.crash(op, crashed_at, child.returncode, errors)
        start = crashed_at + 1


class Report:
    def __init__(self, args):
        self.args = args
        self.ops = collections.OrderedDict()
        self.problems = []

    def entry(self, op):
        return self.ops.setdefault(op, {"payloads": 0, "ok": 0, "failed": 0, "crashes": 0,
                                        "unlisted": 0, "changed": 0, "kinds": collections.Counter()})

    def record(self, op, result):
        entry = self.entry(op)
        entry["payloads"] += 1
        entry[result["outcome"]] += 1
        if "kind" in result:
            entry["kinds"][result["kind"]] += 1
        if result["outcome"] in ("unlisted", "changed"):
            self.problem(op, result["i"], result["detail"])

    def crash(self, op, index, returncode, errors):
        entry = self.entry(op)
        entry["payloads"] += 1
        entry["crashes"] += 1
        tail = errors.strip().splitlines()[-3:]
        self.problem(op, index, f"crash (exit status {returncode}): {' | '.join(tail)}")

    def problem(self, op, index, detail):
        self.problems.append(f"{op} payload {index}: {detail}\n    replay: payload_fuzz.py "
                             f"--python-dir … --meter … --seed {self.args.seed} --op {op} --only {index}")

    def print(self, seconds):
        print(f"payload fuzz, seed {self.args.seed}, {seconds:.1f} s")
        for op, entry in self.ops.items():
            print(f"  {op}: {entry['payloads']} payloads, {entry['ok']} ok, {entry['failed']} failed as listed, "
                  f"{entry['crashes']} crashes, {entry['unlisted']} unlisted failures, "
                  f"{entry['changed']} changed payloads")
            if self.args.verbose:
                for kind, n in entry["kinds"].most_common():
                    print(f"      {n:6d}  {kind}")
        for problem in self.problems:
            print("  PROBLEM " + problem)

    def to_json(self, seconds):
        return {"seed": self.args.seed, "seconds": round(seconds, 1),
                "ops": {op: {**entry, "kinds": dict(entry["kinds"])} for op, entry in self.ops.items()},
                "problems": self.problems}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python-dir", required=True, help="folder of the built modules")
    parser.add_argument("--meter", help="virtual_ph_meter executable (needed for opcua_ph_source)")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED", 1)),
                        help="default: FUZZ_SEED or 1")
    parser.add_argument("--count", type=int, default=int(os.environ.get("FUZZ_COUNT", 1000)),
                        help="payloads for the cheapest ops, dearer ops get fewer (default: FUZZ_COUNT or 1000)")
    parser.add_argument("--op", action="append", choices=OPS, help="only this op (repeatable)")
    parser.add_argument("--only", type=int, help="replay this one payload index")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--verbose", action="store_true", help="list the failure kinds seen")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    parser.add_argument("--endpoint", help=argparse.SUPPRESS)
    parser.add_argument("--dead-endpoint", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.python_dir = os.path.abspath(args.python_dir)
    if args.worker:
        (args.op,) = args.op
        worker(args)
        return 0

    ops = args.op or OPS
    report = Report(args)
    began = time.monotonic()
    # A port where nothing listens: connecting to it is refused at once.
    with socket.socket() as closed, tempfile.TemporaryDirectory(prefix="payload-fuzz-") as workdir:
        closed.bind(("127.0.0.1", 0))
        dead_endpoint = f"opc.tcp://127.0.0.1:{closed.getsockname()[1]}/VirtualPhServer"
        meter = Meter(args.meter) if "opcua_ph_source" in ops else None
        try:
            for op in ops:
                count = max(1, args.count // COST.get(op, 1))
                if args.only is not None:
                    run_op_only(args, op, workdir, meter, dead_endpoint, report)
                else:
                    run_op(args, op, count, workdir, meter.endpoint if meter else dead_endpoint,
                           dead_endpoint, report)
        finally:
            if meter:
                meter.stop()
    seconds = time.monotonic() - began
    report.print(seconds)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report.to_json(seconds), f, indent=1)
    return 1 if report.problems else 0


def run_op_only(args, op, workdir, meter, dead_endpoint, report):
    """Replays one payload in a child and shows its payload and outcome."""
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "--op", op,
                            "--python-dir", args.python_dir, "--seed", str(args.seed), "--only",
                            str(args.only), "--workdir", workdir, "--endpoint",
                            meter.endpoint if meter else dead_endpoint, "--dead-endpoint", dead_endpoint],
                           capture_output=True, text=True, cwd=workdir)
    ctx = Context(workdir, meter.endpoint if meter else dead_endpoint, dead_endpoint)
    print(f"{op} payload {args.only}: {payload_for(op, random.Random(f'{args.seed}:{op}:{args.only}'), ctx)!r}")
    print(child.stdout + child.stderr + f"(exit status {child.returncode})")


if __name__ == "__main__":
    sys.exit(main())
