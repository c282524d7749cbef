"""`brenlow repair [--out DIR]`: puts into brenlow.duckdb every reading of readings.csv and every
alarm event state of events.csv that it lacks; a damaged database is moved aside first and made
anew from them."""
import os

from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.records import counted, number_ranges
from brenlow.storage import database, ledger, repair
from brenlow.storage.locations import OutputFiles


def run_repair(folder):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    sources = files.csv_all
    if not sources:
        raise BrenlowError(f"no CSV file in {folder} to repair from (give --out)")
    named = ", ".join(sources)
    found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    if found is None and os.path.exists(files.duckdb):
        ledger.check_format(files.duckdb)
    if found is not None:
        added, left_out = repair.rebuild(host, files.duckdb, sources, found, print)
    else:
        added, left_out = repair.backfill(host, files.duckdb, sources)
    events_added = 0 if found is not None else repair.backfill_events(host, files.duckdb, folder)
    for (run_id, meter), numbers in added.items():
        of_meter = f" (meter {meter})" if meter is not None else ""
        print(f"run {run_id}{of_meter}: added readings {number_ranges(numbers)} ({counted(len(numbers), 'reading')}) from {named}")
    if events_added:
        print(f"added {counted(events_added, 'alarm event state')} from {os.path.join(folder, 'events.csv')}")
    if not added:
        print(f"nothing to add: every reading of {named} is in {files.duckdb}")
    for line in left_out:
        print(line)
    return 0
