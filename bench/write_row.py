"""make bench-write: what the DuckDB writes of a lab cost. First a second's batch of a 50-meter lab
written into a database holding a few days of the lab (bench/month_lab.py, then `brenlow repair`),
op by op (the staging op, the move), with the CPU time of each; then the CPU time a reading costs
the logger's whole process tree (the logger, its meters' workers, its database writer) over a run
of 50 meters read every second with the default flush, on every core and on 2 (`taskset -c 0,1`),
the meter server's CPU beside it. The section "The DuckDB writes of a lab" of bench/RESULTS.md is
written anew.

    PYTHONPATH=. python3.13 bench/write_row.py --python-dir build/python --brenlow build/bin/brenlow \\
        --meter build/bin/virtual_ph_meter --folder WORK_DIR --results bench/RESULTS.md \\
        [--days 3] [--duration 120]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab_row import child_pids  # noqa: E402  (beside this script)
from logger_row import csv_readings  # noqa: E402
from memory_row import write_section  # noqa: E402

SECTION = "## The DuckDB writes of a lab"
METERS = 50
WRITES = 12          # a second's batch written this often into the few days' database (the first not counted)
WARM_UP = 20         # seconds of a run before its steady part (the start, the first writes)
END_MARGIN = 10      # seconds before its end that the steady part ends (the last write, plots)
TREE = ("logger", "workers", "writes", "checkpoints")
CHECKPOINTS_PROCESS = "brenlow seal"  # brenlow.run.checkpointing.PROCESS_NAME


def cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt


class TimedHost:
    """The host, each op call's wall and CPU time (this process's, DuckDB's threads included) kept
    by op name."""

    def __init__(self, host):
        self._host = host
        self.OpError = host.OpError
        self.calls = []

    def run_op(self, name, payload):
        began, (cpu, faults) = time.perf_counter(), cpu_ms()
        try:
            return self._host.run_op(name, payload)
        finally:
            after, after_faults = cpu_ms()
            self.calls.append((name, (time.perf_counter() - began) * 1000, after - cpu, after_faults - faults))


def lab_database(folder, days, brenlow):
    """The few days' lab (CSV file and database), made once in `folder`; returns the database."""
    lab = os.path.join(folder, f"lab-{days}d")
    database = os.path.join(lab, "brenlow.duckdb")
    if not os.path.exists(database):
        import month_lab
        from brenlow.core.host import load_ops
        month_lab.make(lab, METERS, days, load_ops(opcua=False))
        subprocess.run([brenlow, "repair", "--out", lab], check=True, stdout=subprocess.DEVNULL)
    return database


def write_times(database):
    """A second's batch of the lab written WRITES times into a copy of `database`, as the logger's
    writer process writes it (in a child process kept to one core); returns the medians {op: (ms,
    CPU ms, page faults)} and of the whole write."""
    from brenlow.core.forked import ForkedCall
    return ForkedCall(lambda: _write_times(database)).result()


def _write_times(database):
    from brenlow.storage.duckdb_store import keep_to_one_core
    keep_to_one_core()
    from brenlow.core.host import load_ops
    from brenlow.core.reading import Reading
    from brenlow.storage import ledger
    import _brenlow_query
    copy = database + ".write"
    shutil.copyfile(database, copy)
    host = TimedHost(load_ops(opcua=False))
    _, rows = _brenlow_query.query(copy, "SELECT epoch(max(time)) FROM readings", [], False)
    after = rows[0][0] + 1
    meters = [f"meter-{m + 1:02d}" for m in range(METERS)]
    writes = []
    for second in range(WRITES):
        items = [(meter, Reading(second + 1, after + second + m * 0.003, 7.0, 25.0, 7.0, 0.001, 1, "ok"))
                 for m, meter in enumerate(meters)]
        host.calls = []
        ledger.store_batches(host, copy, "bench-write", items, dict.fromkeys(meters, 0), second * METERS + 1)
        writes.append(list(host.calls))
    os.remove(copy)
    writes = writes[1:]  # the first write also loads the ops' libraries
    medians = {}
    for index, (name, *_) in enumerate(writes[0]):
        medians[name] = tuple(statistics.median(write[index][k] for write in writes) for k in (1, 2, 3))
    medians["write"] = tuple(statistics.median(sum(call[k] for call in write) for write in writes) for k in (1, 2, 3))
    return medians


def stat_cpu(pid):
    """(command name, own CPU seconds, CPU seconds of its children it waited for) of a process,
    from /proc; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = [int(field) / os.sysconf("SC_CLK_TCK") for field in text.rsplit(")", 1)[1].split()[11:15]]
    return name, fields[0] + fields[1], fields[2] + fields[3]


def tree_now(logger):
    """CPU seconds so far of a logger's tree, by part: the logger itself, its meters' workers, its
    checkpoints' process, and its database writes (its other children, live or waited for: the
    writer process)."""
    own = stat_cpu(logger)
    parts = {"logger": own[1], "workers": 0.0, "writes": own[2], "checkpoints": 0.0}
    for child in child_pids(logger):
        seen = stat_cpu(child)
        if seen is not None:
            part = "workers" if seen[0].startswith("meter ") else \
                "checkpoints" if seen[0] == CHECKPOINTS_PROCESS else "writes"
            parts[part] += seen[1] + seen[2]
    return parts


def lab_config(path, endpoint, out):
    lines = ["period = 1", f'out = "{out}"']
    for number in range(1, METERS + 1):
        lines += ["[[meter]]", f'name = "m{number:02d}"', f'endpoint = "{endpoint}"',
                  f'ph-node = "ns=2;s=VirtualPhMeter{number:02d}.pH"',
                  f'temperature-node = "ns=2;s=VirtualPhMeter{number:02d}.temperature"']
    with open(path, "w") as config:
        config.write("\n".join(lines) + "\n")


def tree_cpu(brenlow, meter, folder, duration, cores, options=()):
    """A run of the lab (`options` added to its command) against one meter server (both on `cores`,
    None for all). Over the run as
    a whole: the readings and the CPU seconds of the logger's whole tree (exact: every process of
    it is waited for). Over its steady part (after WARM_UP, until END_MARGIN before its end): the
    readings and the CPU seconds of each part of the tree (tree_now) and of the meter server."""
    from ratios import opcua_server
    pin = ["taskset", "-c", cores] if cores else []
    out = os.path.join(folder, "cpu")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    config = os.path.join(out, "lab.toml")
    with opcua_server([*pin, meter, "--port", "0", "--meters", str(METERS)], "virtual_ph_meter") as endpoint:
        server = [pid for pid in child_pids(os.getpid()) if (stat_cpu(pid) or ("",))[0].startswith("virtual_ph")][0]
        lab_config(config, endpoint, out)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        logger = subprocess.Popen([*pin, brenlow, "log", "--config", config, "--duration", str(duration), "--quiet",
                                   *options],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        began, looks = time.monotonic(), []
        for moment in (WARM_UP, duration - END_MARGIN):
            time.sleep(max(0.0, began + moment - time.monotonic()))
            looks.append((tree_now(logger.pid), stat_cpu(server)[1], len(csv_readings(out))))
        stderr = logger.communicate()[1]
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if logger.returncode != 0:
        raise SystemExit(f"brenlow log ended with status {logger.returncode}: {stderr.strip()[-500:]}")
    (first, server_first, readings_first), (last, server_last, readings_last) = looks
    steady = {part: last[part] - first[part] for part in first}
    steady["server"] = server_last - server_first
    total = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return len(csv_readings(out)), total, readings_last - readings_first, steady


RUNS = ((None, ()), ("0,1", ()), (None, ("--flush-every", "10s")))  # (cores, options) of the lab's runs


def lab_parser(description, folder_help, duration):
    """The arguments of a bench of the lab's runs (this one's, bench/seal_row.py's)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--meter", required=True, help="the virtual pH meter (build/bin/virtual_ph_meter)")
    parser.add_argument("--folder", required=True, help=folder_help)
    parser.add_argument("--results", required=True)
    parser.add_argument("--duration", type=int, default=duration)
    return parser


def lab_arguments(parser):
    """The arguments given, the built modules on the path, the work folder made."""
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    os.makedirs(args.folder, exist_ok=True)
    return args


def main():
    parser = lab_parser(__doc__.splitlines()[0], "a work folder (the few days' lab is kept there)", 120)
    parser.add_argument("--days", type=int, default=3)
    args = lab_arguments(parser)
    database = lab_database(args.folder, args.days, args.brenlow)
    times = write_times(database)
    names = {"duckdb_checkpoint_cpp": "the staging op (`duckdb_checkpoint_cpp`)",
             "duckdb_sql_cpp": "the move (`duckdb_sql_cpp`)", "write": "the whole write"}
    lines = [f"| a second's batch of {METERS} meters into {args.days} days of the lab "
             f"({METERS * args.days * 86_400:,} readings, {os.path.getsize(database) / 1e6:.0f} MB): "
             f"{names.get(name, name)} | {ms:.0f} ms | {cpu:.0f} ms | {faults:,.0f} |"
             for name, (ms, cpu, faults) in times.items()]
    for cores, options in RUNS:
        readings, total, steady_readings, steady = tree_cpu(args.brenlow, args.meter, args.folder, args.duration,
                                                            cores, options)
        per = lambda seconds, count=steady_readings: f"{seconds / count * 1000:.2f} ms"  # noqa: E731
        where = "every core" if cores is None else f"`taskset -c {cores}`"
        flush = f"`{' '.join(options)}`" if options else "the default flush"
        lines.append(f"| `brenlow log --config lab.toml`, {METERS} meters every 1 s for {args.duration} s, {flush}, "
                     f"{where}: CPU a reading | - | {per(sum(steady[part] for part in TREE))} (the logger "
                     f"{per(steady['logger'])}, its workers {per(steady['workers'])}, its database writes "
                     f"{per(steady['writes'])}, its checkpoints {per(steady['checkpoints'])}); the meter server {per(steady['server'])}; the whole run "
                     f"{per(total, readings)} | - |")
        print(lines[-1], flush=True)
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True,
                            text=True).stdout.strip()
    write_section(args.results, [
        f"- {os.cpu_count()} cores; date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}",
        f"- a write: the median of {WRITES - 1} writes (`ledger.store_batches` with the ops in a process kept to "
        "one core, as the logger's writer process; DuckDB's threads included)",
        f"- CPU a reading: user and system time of the logger's process tree, from /proc, over the steady part "
        f"of the run (from {WARM_UP} s to {END_MARGIN} s before its end), by part; the whole run's (its start, "
        "last write and plots too: every process of the tree waited for) after it",
        "", "| what | time | CPU | page faults |", "|---|---|---|---|", *lines], heading=SECTION)


if __name__ == "__main__":
    main()
