"""make bench-memory: the logger's resident memory over a long run of a simulated lab, read as
fast as the machine reads it: the logger's RSS, and the PSS of the logger with the processes it
runs (its meters' workers, a database write under way), as its readings pass each count. A logger
left running for months must stay flat. The section "A logger's memory over a long run" of
bench/RESULTS.md is written anew.

    PYTHONPATH=. python3.13 bench/memory_row.py --brenlow build/bin/brenlow --folder WORK_DIR \\
        --results bench/RESULTS.md [--meters 4] [--period 0.004] [--at 100000,1000000,10000000]

Each reading is a whole OPC UA session, so the readings a second are what the machine gives
(about 500 on the 2-core development machine, whatever the lab's size): 10 million take hours.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab_row import child_pids, pss_kb  # noqa: E402  (beside this script)
from logger_row import GrowingFiles, rss_kb  # noqa: E402

SECTION = "## A logger's memory over a long run"
NEXT_SECTION = "## A month of a lab"  # bench/month_row.py writes its section last
LOOK_EVERY = 1.0  # seconds between looks at the readings and the memory


def measure(brenlow, out, meters, period, counts):
    """[(readings, seconds, logger RSS kB, PSS kB of the logger and its processes)] once the run's
    readings pass each of `counts` (the first row: after its first 1000, the start-up done), and
    the logger's exit status."""
    logger = subprocess.Popen([brenlow, "log", "--simulate", str(meters), "--period", str(period), "--quiet",
                               "--out", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = GrowingFiles(out)
    began = time.monotonic()
    waiting = [1000, *counts]
    rows = []
    try:
        while waiting and logger.poll() is None:
            time.sleep(LOOK_EVERY)
            readings = lines.readings()
            if readings >= waiting[0]:
                pss = pss_kb(logger.pid) + sum(pss_kb(child) for child in child_pids(logger.pid))
                rows.append((readings, time.monotonic() - began, rss_kb(logger.pid), pss))
                print(f"{readings:,} readings after {rows[-1][1]:.0f} s: RSS {rows[-1][2]} kB, PSS {pss} kB",
                      flush=True)
                while waiting and readings >= waiting[0]:
                    waiting.pop(0)
    finally:
        if logger.poll() is None:
            logger.send_signal(signal.SIGINT)
        status = logger.wait(timeout=600)
    return rows, status


def write_section(path, lines, heading=SECTION):
    """The section `heading` of the results written anew (new: before the month's section)."""
    with open(path) as file:
        text = file.read()
    section = "\n".join([heading, "", *lines, ""])
    if heading in text:
        before, rest = text.split(heading, 1)
        after = rest[rest.find("\n## "):] if "\n## " in rest else ""
        text = before + section + after
    elif NEXT_SECTION in text:
        before, after = text.split(NEXT_SECTION, 1)
        text = before + section + "\n" + NEXT_SECTION + after
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as file:
        file.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--folder", required=True, help="the run's output folder (made anew)")
    parser.add_argument("--results", required=True)
    parser.add_argument("--meters", type=int, default=4)
    parser.add_argument("--period", type=float, default=0.004)
    parser.add_argument("--at", default="100000,1000000,10000000", help="counts of readings to measure at")
    args = parser.parse_args()
    counts = [int(count) for count in args.at.split(",")]
    out = os.path.join(args.folder, "memory")
    shutil.rmtree(out, ignore_errors=True)
    rows, status = measure(args.brenlow, out, args.meters, args.period, counts)
    table = []
    for (readings, seconds, rss, pss), before in zip(rows, [None, *rows]):
        change = "-" if before is None else f"{rss - before[2]:+,} kB"
        table.append(f"| {readings:,} | {seconds:.0f} s ({readings / seconds:.0f} readings/s) | {rss / 1024:.1f} MB | "
                     f"{change} | {pss / 1024:.1f} MB |")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    reached = rows[-1][0] >= counts[-1]
    write_section(args.results, [
        f"- `brenlow log --simulate {args.meters} --period {args.period:g} --quiet`, stopped by SIGINT once its "
        f"readings passed {counts[-1]:,}{'' if reached else ' (it ended before: exit status ' + str(status) + ')'}; "
        f"date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}",
        "- RSS: the logger's own resident memory (VmRSS), the first row once its start-up is done; PSS: the logger "
        "with the processes it runs (its meters' workers share most of their pages with it; a database write under "
        "way counts when one runs)",
        "", "| readings | after | logger RSS | RSS since the row before | PSS of the logger and its processes |",
        "|---|---|---|---|---|", *table])
    print(f"exit status {status}")


if __name__ == "__main__":
    main()
