"""Row 9 of make bench: a lab of many meters in one logger, some of them silent (a listener that
accepts the connection and never answers, so each of their readings waits out the client's
time-out): the working meters' slots taken, and what the logger costs per meter."""
import collections
import os
import subprocess
import time

from harness import Line
from logger_row import csv_readings

METERS = 50
SILENT = 5
PERIOD = 1.0
DURATION = 120


def lab_config(path, endpoint, silent_port, out):
    lines = [f"period = {PERIOD}", f'out = "{out}"']
    for number in range(1, METERS - SILENT + 1):
        lines += ["[[meter]]", f'name = "m{number:02d}"', f'endpoint = "{endpoint}"',
                  f'ph-node = "ns=2;s=VirtualPhMeter{number:02d}.pH"',
                  f'temperature-node = "ns=2;s=VirtualPhMeter{number:02d}.temperature"']
    for number in range(1, SILENT + 1):
        lines += ["[[meter]]", f'name = "silent{number}"', f'endpoint = "opc.tcp://127.0.0.1:{silent_port}/silent"',
                  'ph-node = "ns=2;s=Silent.pH"', 'temperature-node = "ns=2;s=Silent.temperature"']
    with open(path, "w") as config:
        config.write("\n".join(lines) + "\n")


def _cpu_seconds(pid):
    """User and system time of the process so far (not of its children)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pss_kb(pid):
    """Proportional set size: the process's own pages plus its share of those it shares (the
    workers are forked from the logger and share most of their memory with it)."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def child_pids(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        return [int(child) for child in children.read().split()]


def row_lab(bench):
    from fake_opcua import silent_server  # the test suites' listener that never answers (on the bench's path)
    out = bench.folder("lab", "out")
    config = os.path.join(bench.folder("lab"), "lab.toml")
    line = Line("9", f"`brenlow log --config lab.toml`, {METERS} meters every {PERIOD:g} s for {DURATION} s, "
                f"{SILENT} of them silent", "-", "a lab in one logger: a silent meter delays no other")
    with silent_server() as silent, bench.virtual_meter("--meters", str(METERS - SILENT)) as endpoint:
        lab_config(config, endpoint, silent.port, out)
        started = time.monotonic()
        logger = subprocess.Popen([bench.args.brenlow, "log", "--config", config, "--duration", str(DURATION),
                                   "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(DURATION * 0.9)
        workers = child_pids(logger.pid)
        elapsed = time.monotonic() - started
        memory_kb = pss_kb(logger.pid) + sum(pss_kb(worker) for worker in workers)
        own_cpu = _cpu_seconds(logger.pid)
        workers_cpu = sum(_cpu_seconds(worker) for worker in workers)
        status = logger.wait()
    taken = collections.Counter(row["meter"] for row in csv_readings(out) if row["status"] == "ok")
    working = METERS - SILENT
    slots = working * round(DURATION / PERIOD)
    line.summary = (f"{sum(taken.values()) / slots:.1%} of the working meters' slots taken "
                    f"({sum(taken.values())} of {slots}; fewest for one meter {min(taken.values(), default=0)}); "
                    f"CPU {own_cpu / elapsed / METERS * 1000:.1f} ms/s per meter in the logger, "
                    f"{workers_cpu / elapsed / METERS * 1000:.1f} ms/s in its worker; memory "
                    f"{memory_kb / METERS / 1024:.1f} MB per meter ({memory_kb / 1024:.0f} MB PSS of the logger and "
                    f"{len(workers)} processes it runs); exit status {status} (1: the silent meters gave no reading)")
    return [line]
