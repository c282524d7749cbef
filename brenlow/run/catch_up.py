"""At a logger's start, the readings of earlier runs that only the CSV files hold (their logger
was killed, or the database could not be written before it ended) are added to the database by
a child process, so that the first reading is not delayed; one line says what was added, and the
child appends it to the audit trail as a repair (a record it cannot append is handed back, and
kept by the run's trail)."""
import dataclasses
import time

from brenlow.core.forked import ForkedCall
from brenlow.core.records import counted, folded
from brenlow.storage import repair, repair_audit, run_ids
from brenlow.trail import audit


class CatchUp:
    """The child adding them (a context manager that waits for it at the end of the run)."""

    def __init__(self, host, files, console, audit_log):
        """`audit_log`: the run's appends to the audit trail (brenlow.run.audit_log.AuditLog)."""
        self._call = None
        self._audit_log = audit_log
        runs = run_ids.unstored(files.folder)
        if runs and files.csv_all:
            self._call = ForkedCall(lambda: self._add(host, files, runs, console))

    @staticmethod
    def _add(host, files, runs, console):
        """[] once recorded, the records as dicts when they could not be; None on a failure."""
        try:
            added, _ = repair.backfill(host, files.duckdb, files.csv_all)
        except Exception as error:  # noqa: BLE001  (the child's one word on any failure)
            console.warn(f"warning: cannot add the earlier runs' readings only in the CSV files to {files.duckdb} "
                         f"({error}): brenlow repair adds them")
            return None
        for run in runs:
            run_ids.mark_stored(files.folder, run)
        earlier = {key: ranges for key, ranges in added.items() if folded(key[0]) in runs}
        if earlier:
            count = sum(repair.count_added(ranges) for ranges in earlier.values())
            console.say(f"added {counted(count, 'reading')} of {counted(len({run for run, _ in earlier}), 'earlier run')} "
                        f"that only the CSV files held to {files.duckdb}")
        now = time.time()  # kept with a record handed back
        records = [dataclasses.replace(record, time=now) for record in repair_audit.records(
            files.duckdb, earlier, 0, "at a logger's start, for earlier runs not wholly in the database")]
        try:
            audit.append(files.folder, records)
        except audit.AuditError:
            return [dataclasses.asdict(record) for record in records]  # the run's trail keeps them
        return []

    @property
    def running(self):
        return self._call is not None and not self._call.finished()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._call is not None:
            try:
                unrecorded = self._call.result()
            except ChildProcessError:
                return False
            self._audit_log.add(*[audit.Record(**record) for record in unrecorded or []])
        return False
