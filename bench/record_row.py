"""make bench-record: what the logger keeps of a meter (brenlow.run.meter_record.MeterRecord: the
summary's running figures, the plot's drawing, the window's latest pH values) fed 10 million
synthetic readings in this process, one of them a spike: the resident memory as the readings pass
100,000, 1 million and 10 million. A logger's own run to 10 million readings takes hours
(bench/memory_row.py); this is the part of it that could grow with the run. The section "What the
logger keeps of a meter" of bench/RESULTS.md is written anew.

    PYTHONPATH=. python3.13 bench/record_row.py --results bench/RESULTS.md
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from logger_row import rss_kb  # noqa: E402  (beside this script)
from memory_row import write_section as write_memory_section  # noqa: E402

from brenlow.core.reading import Reading  # noqa: E402
from brenlow.run.meter_record import MeterRecord  # noqa: E402

SECTION = "## What the logger keeps of a meter"
COUNTS = (100_000, 1_000_000, 10_000_000)


def measure():
    """[(readings, RSS kB, seconds)] as the record takes readings past each of COUNTS, and
    whether its drawing kept the spike."""
    record = MeterRecord("memory", window=20)
    rows, waiting, start, began = [], list(COUNTS), 1.8e9, time.monotonic()
    spike = COUNTS[-1] // 2
    for number in range(1, COUNTS[-1] + 1):
        ph = 12.5 if number == spike else 7.0 + (number % 1000) / 1e5
        record.add(Reading(number, start + number, ph, 25.0, 7.0, 0.001, 20, "ok"))
        if number == waiting[0]:
            rows.append((number, rss_kb(os.getpid()), time.monotonic() - began))
            print(f"{number:,} readings: RSS {rows[-1][1]} kB", flush=True)
            waiting.pop(0)
    highest = max(column[2] for column in record.drawing.drawing().columns)
    return rows, highest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    rows, highest = measure()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = [f"- one `MeterRecord` fed {COUNTS[-1]:,} readings a second apart in one Python process, one of pH 12.5 "
             f"among pH 7.00-7.01 (the drawing's highest column: {highest}); date "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}", "",
             "| readings | after | RSS of the process | since the row before |", "|---|---|---|---|",
             *(f"| {readings:,} | {seconds:.0f} s | {rss / 1024:.1f} MB | "
               f"{'-' if before is None else f'{rss - before[1]:+,} kB'} |"
               for (readings, rss, seconds), before in zip(rows, [None, *rows]))]
    write_memory_section(args.results, lines, SECTION)


if __name__ == "__main__":
    main()
