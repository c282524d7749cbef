"""`brenlow repair [--out DIR]`: puts into brenlow.duckdb every reading of readings.csv that it
lacks; a damaged database is moved aside first and made anew from readings.csv."""
import os

from brenlow import database, ledger, repair
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles
from brenlow.records import number_ranges


def run_repair(folder):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    if not os.path.exists(files.csv):
        raise BrenlowError(f"no {files.csv} to repair from (give --out)")
    found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    if found is None and os.path.exists(files.duckdb):
        ledger.check_format(files.duckdb)
    if found is not None:
        added, unreadable = repair.rebuild(host, files.duckdb, files.csv, found, print)
    else:
        added, unreadable = repair.backfill(host, files.duckdb, files.csv)
    for run_id, numbers in added.items():
        print(f"run {run_id}: added readings {number_ranges(numbers)} ({len(numbers)} readings) from {files.csv}")
    if not added:
        print(f"nothing to add: every reading of {files.csv} is in {files.duckdb}")
    if unreadable:
        lines = "1 line" if unreadable == 1 else f"{unreadable} lines"
        print(f"left out {lines} of {files.csv}: not a whole reading")
    return 0
