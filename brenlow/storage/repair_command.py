"""`brenlow repair [--out DIR] [--user NAME]`: puts into brenlow.duckdb every reading of the
folder's CSV files, every alarm event state of events.csv and every record of audit.csv that it
lacks; a damaged database is moved aside first and made anew from them. What it did (or that it
found nothing to add) is recorded in the audit trail, as the act of the brenlow user signed in
(brenlow.cli signs them in), else of the OS user."""
import os

from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.records import counted
from brenlow.storage import csv_files, ledger, repair, repair_audit
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit


def run_repair(folder, who=""):
    """`who`: the brenlow user repairing, "" for the OS user."""
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    sources = files.csv_all
    if not sources:
        raise BrenlowError(f"no CSV file in {folder} to repair from (give --out)")
    named = csv_files.named(sources)
    found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    rebuilt = None
    if found is not None:
        rebuilt = repair.rebuild(host, files.duckdb, sources, found, print)
        added, left_out, events_added = rebuilt.added, [], 0
    else:
        added, left_out = repair.backfill(host, files.duckdb, sources, print)
        events_added = repair.backfill_events(host, files.duckdb, folder)
    for (run_id, meter), ranges in sorted(added.items(), key=lambda item: (item[0][0], item[0][1] or "")):
        of_meter = f" (meter {meter})" if meter is not None else ""
        print(f"run {run_id}{of_meter}: added {repair.ranges_text(ranges)} "
              f"({counted(repair.count_added(ranges), 'reading')}) from {named}")
    if events_added:
        print(f"added {counted(events_added, 'alarm event state')} from {os.path.join(folder, 'events.csv')}")
    if not added:
        print(f"nothing to add: every reading of {named} is in {files.duckdb}")
    for line in left_out:
        print(line)
    records = repair_audit.records(files.duckdb, added, rebuilt.events_added if rebuilt else events_added,
                                   "brenlow repair", rebuilt, who)
    try:
        audit.append(folder, records)
    except audit.AuditError as error:
        raise BrenlowError(f"{error}: what the repair did is not recorded") from None
    # The database's copy of the trail, this repair's records among them.
    audit_added = repair.backfill_audit(host, files.duckdb, folder, print)
    if audit_added:
        print(f"added {counted(audit_added, 'audit record')} from {audit.path_in(folder)}")
    return 0
