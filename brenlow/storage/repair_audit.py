"""What a repair did to the database, as audit records (brenlow.trail.audit): a damaged file moved
aside, the readings salvaged from it and those added from the CSV files (one record for each run
and meter), the alarm event states added from events.csv; a repair that found nothing to add is
a record too. `how` says which repair it was (`brenlow repair`, or the logger's at its start)."""
from brenlow.core.records import counted
from brenlow.storage import repair
from brenlow.trail import audit


def _by_run_and_meter(found):
    return sorted(found.items(), key=lambda item: (item[0][0], item[0][1] or ""))


def records(duckdb_path, added, events_added, how, rebuilt=None, who=""):
    """The records of a repair that added `added` (as repair.backfill returns it) and
    `events_added` alarm event states, after `rebuilt` (repair.Rebuilt) when the file was damaged."""
    found = []
    if rebuilt is not None:
        found.append(audit.Record("repair", "damaged database moved aside", who=who, old=duckdb_path,
                                  new=rebuilt.target, reason=f"{rebuilt.damage}; {how}"))
        for (run_id, meter), count in _by_run_and_meter(rebuilt.salvaged):
            found.append(audit.Record("repair", "readings salvaged", who=who, meter=meter or "", run_id=run_id,
                                      new=counted(count, "reading"), reason=f"read back from {rebuilt.target}; {how}"))
    for (run_id, meter), ranges in _by_run_and_meter(added):
        found.append(audit.Record("repair", "readings added", who=who, meter=meter or "", run_id=run_id,
                                  new=f"{repair.ranges_text(ranges)} ({counted(repair.count_added(ranges), 'reading')})",
                                  reason=f"only the CSV files held them; {how}"))
    if events_added:
        found.append(audit.Record("repair", "alarm event states added", who=who,
                                  new=counted(events_added, "alarm event state"),
                                  reason=f"only events.csv held them; {how}"))
    if not found:
        found.append(audit.Record("repair", "nothing to add", who=who,
                                  reason=f"every reading of the CSV files is in {duckdb_path}; {how}"))
    return found
