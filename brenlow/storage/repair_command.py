"""`brenlow repair [--out DIR]`: puts into brenlow.duckdb every reading of the folder's CSV files,
every alarm event state of events.csv and every record of audit.csv that it lacks; a damaged
database is moved aside first and made anew from them."""
import os

from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.records import counted
from brenlow.storage import csv_files, ledger, repair
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit


def run_repair(folder):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    sources = files.csv_all
    if not sources:
        raise BrenlowError(f"no CSV file in {folder} to repair from (give --out)")
    named = csv_files.named(sources)
    found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    if found is not None:
        added = repair.rebuild(host, files.duckdb, sources, found, print)
        left_out = []
    else:
        added, left_out = repair.backfill(host, files.duckdb, sources, print)
    events_added = 0 if found is not None else repair.backfill_events(host, files.duckdb, folder)
    audit_added = repair.backfill_audit(host, files.duckdb, folder, print)
    for (run_id, meter), ranges in sorted(added.items(), key=lambda item: (item[0][0], item[0][1] or "")):
        of_meter = f" (meter {meter})" if meter is not None else ""
        print(f"run {run_id}{of_meter}: added {repair.ranges_text(ranges)} "
              f"({counted(repair.count_added(ranges), 'reading')}) from {named}")
    if events_added:
        print(f"added {counted(events_added, 'alarm event state')} from {os.path.join(folder, 'events.csv')}")
    if audit_added:
        print(f"added {counted(audit_added, 'audit record')} from {audit.path_in(folder)}")
    if not added:
        print(f"nothing to add: every reading of {named} is in {files.duckdb}")
    for line in left_out:
        print(line)
    return 0
