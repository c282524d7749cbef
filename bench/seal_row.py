"""make bench-seal: what the signed checkpoints cost a lab's logger. The CPU a reading of the
logger's whole process tree over bench/write_row.py's run of 50 meters read every second, with
the checkpoints and without them (the same build, the run's Checkpointing replaced by nothing
through a sitecustomize module on the logger's path), taken by turns, on every core and on 2
(`taskset -c 0,1`); the checkpoints' own process's CPU over the same runs; and the CPU the
first checkpoint of a run takes over a full day's CSV file of the lab, which it hashes from its
start. The section "The signed checkpoints of a lab" of bench/RESULTS.md is written anew.

    PYTHONPATH=. python3.13 bench/seal_row.py --python-dir build/python --brenlow build/bin/brenlow \\
        --meter build/bin/virtual_ph_meter --folder WORK_DIR --results bench/RESULTS.md \\
        [--turns 3] [--duration 150]
"""
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_row import write_section  # noqa: E402  (beside this script)
from write_row import METERS, TREE, lab_arguments, lab_parser, tree_cpu  # noqa: E402

SECTION = "## The signed checkpoints of a lab"
MINUTES = 20     # minutes' checkpoints timed one by one
TICKS = 100_000  # looks of the logger's loop at its checkpoints timed
WITHOUT = '''"""bench/seal_row.py: brenlow log without its checkpoints, the run otherwise the same."""
from brenlow.run import checkpointing


class NoCheckpoints:
    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def tick(self):
        pass


checkpointing.Checkpointing = NoCheckpoints
'''
DAY_LINE = b"2026-12-14T08:15:02.117Z,20261214T000000Z,meter-07,1234,7.01234567,24.987654,7.0123456,0.00012345,60,ok\n"


def run(args, cores, without, folder):
    """One run of the lab: (CPU seconds of the tree a reading over its steady part, of its
    checkpoints' process a reading)."""
    path = os.environ.get("PYTHONPATH", "")
    if without:
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, (folder, path)))
    try:
        _, _, readings, steady = tree_cpu(args.brenlow, args.meter, args.folder, args.duration, cores)
    finally:
        os.environ["PYTHONPATH"] = path
    if without and steady["checkpoints"]:
        raise SystemExit("the run without checkpoints had a checkpoints' process")
    return sum(steady[part] for part in TREE) / readings, steady["checkpoints"] / readings


def first_checkpoint_cpu(folder):
    """(bytes, CPU seconds) of a run's first checkpoint over a day's CSV file of the lab (50
    meters read every second), in this process."""
    from brenlow.trail import checkpoints, seal
    data = os.path.join(folder, "day")
    os.makedirs(data, exist_ok=True)
    name = "readings-20261214.csv"
    with open(os.path.join(data, name), "wb") as file:
        for _ in range(METERS * 86_400 // 1000):
            file.write(DAY_LINE * 1000)
    key = seal.records_key()
    before = resource.getrusage(resource.RUSAGE_SELF)
    checkpoints.checkpoint_once(data, key, [name])
    after = resource.getrusage(resource.RUSAGE_SELF)
    size = os.path.getsize(os.path.join(data, name))
    os.remove(os.path.join(data, name))
    return size, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def minute_checkpoint_cpu(folder):
    """(CPU milliseconds of a minute's checkpoint of the lab: a minute of its 50 meters' CSV lines
    hashed, the line signed and appended; CPU microseconds of the logger's look at the
    checkpoints in its loop, `Checkpointing.tick()`, between checkpoints), in this process."""
    import types
    from brenlow.run.checkpointing import Checkpointing
    from brenlow.storage.locations import OutputFiles
    from brenlow.trail import checkpoints, seal
    data = os.path.join(folder, "minutes")
    os.makedirs(data, exist_ok=True)
    name = "readings-20261214.csv"
    path = os.path.join(data, name)
    with open(path, "wb") as file:
        file.write(DAY_LINE * METERS * 3600)  # the day's first hour
    log = checkpoints.CheckpointLog(data, seal.records_key())
    log.append([name])
    spent = []
    for _ in range(MINUTES):
        with open(path, "ab") as file:
            file.write(DAY_LINE * METERS * 60)
        began = time.process_time()
        log.append([name])
        spent.append(time.process_time() - began)
    said = []
    console = types.SimpleNamespace(say=said.append, warn=said.append)
    with Checkpointing(OutputFiles(data), types.SimpleNamespace(pki=None, on_checkpoint=None), console) as looks:
        while looks._asked:
            looks.tick()
        began = time.process_time()
        for _ in range(TICKS):
            looks.tick()
        tick = (time.process_time() - began) / TICKS
    for left in os.listdir(data):
        os.remove(os.path.join(data, left))
    return statistics.median(spent) * 1000, tick * 1e6


def main():
    parser = lab_parser(__doc__.splitlines()[0], "a work folder", 150)
    parser.add_argument("--turns", type=int, default=3)
    args = lab_arguments(parser)
    os.environ["BRENLOW_PKI"] = os.path.join(os.path.abspath(args.folder), "pki")  # the bench's own records key
    without_folder = os.path.join(os.path.abspath(args.folder), "without-checkpoints")
    os.makedirs(without_folder, exist_ok=True)
    with open(os.path.join(without_folder, "sitecustomize.py"), "w") as file:
        file.write(WITHOUT)
    load = os.getloadavg()[0]
    lines = []
    for cores in (None, "0,1"):
        tree = {False: [], True: []}
        own = []
        for turn in range(args.turns):
            for without in ((False, True) if turn % 2 == 0 else (True, False)):
                per_reading, checkpoints_share = run(args, cores, without, without_folder)
                tree[without].append(per_reading)
                if not without:
                    own.append(checkpoints_share)
                print(f"cores {cores or 'all'}, turn {turn + 1}, {'without' if without else 'with'} checkpoints: "
                      f"{per_reading * 1000:.3f} ms a reading", flush=True)
        ratios = [with_ / without_ for with_, without_ in zip(tree[False], tree[True])]
        where = "every core" if cores is None else f"`taskset -c {cores}`"
        ms = lambda values: ", ".join(f"{value * 1000:.2f}" for value in values)  # noqa: E731
        lines.append(f"| {METERS} meters every 1 s for {args.duration} s, {where}: CPU a reading of the logger's tree "
                     f"| {ms(tree[False])} ms | {ms(tree[True])} ms | **{statistics.median(ratios):.3f}** "
                     f"({min(ratios):.3f}-{max(ratios):.3f}) | {statistics.median(own) * 1000:.3f} ms "
                     f"({statistics.median(own) / statistics.median(tree[False]) * 100:.2f} %) |")
        print(lines[-1], flush=True)
    size, cpu = first_checkpoint_cpu(args.folder)
    minute_ms, tick_us = minute_checkpoint_cpu(args.folder)
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True).stdout.strip()
    write_section(args.results, [
        f"- {os.cpu_count()} cores; date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}; "
        f"load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end",
        f"- CPU a reading: user and system time of the logger's process tree (the logger, its workers, its "
        f"database writer, its checkpoints' process), from /proc, over the steady part of each run (from 20 s to "
        f"10 s before its end), a checkpoint at each full minute in it; {args.turns} turns of a run with and one "
        f"without, their order swapped each turn; the ratio is the median of the turns' ratios (in brackets the "
        f"lowest and highest)",
        "- without: the same build, the run's `Checkpointing` replaced by one that does nothing (a "
        "`sitecustomize` module on the logger's path)",
        f"- a run's first checkpoint over a day's CSV file of the lab ({size / 1e6:.0f} MB, "
        f"{METERS * 86_400:,} readings), hashed from its start: {cpu:.2f} s of CPU "
        f"({size / 1e6 / cpu:.0f} MB/s), in the checkpoints' process while the readings go on",
        f"- a minute's checkpoint of the lab (its {METERS * 60:,} new lines, {len(DAY_LINE) * METERS * 60 / 1e3:.0f} kB, "
        f"hashed, the line signed and appended; the median of {MINUTES}): {minute_ms:.2f} ms of CPU, "
        f"{minute_ms / (METERS * 60) * 1000:.2f} µs a reading; the logger's look at its checkpoints in its loop "
        f"(`Checkpointing.tick()`, at most once a reading and 5 times a second): {tick_us:.2f} µs",
        "", "| what | with checkpoints | without | with / without | the checkpoints' process a reading (its share) |",
        "|---|---|---|---|---|", *lines], heading=SECTION)


if __name__ == "__main__":
    main()
