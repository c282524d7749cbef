"""The DuckDB store: readings written in batches (brenlow.storage.ledger.store_batches, each
reading once in the typed table however often a batch is written), in the store's writer process
so that readings go on during a write; with the first batch the tables and views and the run's meter
settings, before each batch the alarm event transitions queued since the last and the records
appended to the folder's audit trail since the last (the first write of a run: those the file
lacks), read from where the last write stopped. A file found damaged is moved aside and made anew
from what it still holds and the CSV files, once a run."""
import os
import time

from brenlow.core.errors import BrenlowError
from brenlow.core.records import counted
from brenlow.storage import database, ledger, migrate, repair
from brenlow.storage.store import Outcome, Store
from brenlow.trail import audit

EVENT_WAIT = 1.0  # seconds at most between an alarm event's transition and its write
LOCK_WAIT = 2.0   # seconds a write waits for a reader holding the file


def keep_to_one_core():
    """Keeps this process (the store's writer) to one of the cores it may use. Each op call opens
    DuckDB with a thread per core of the machine, whatever the process may use, and its threads
    with no work spin a while before they sleep: on one core they cost that core's time at most,
    and a write (one thread's work, brenlow.storage.ledger.store_batches) no more than it takes."""
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})


class DuckdbStore(Store):
    background = True
    contents = "table readings, views runs, events"
    called = "the database"
    catch_up = " (brenlow repair adds them to it once it can be written)"

    def __init__(self, host, files, run_id):
        super().__init__(files.duckdb)
        self._host = host
        self._files = files
        self._run_id = run_id
        self._meter_rows = []
        self.events = []           # event payloads not yet written
        # audit_seq: the last audit record the file holds (None: not yet read this run); audit_offset:
        # where in audit.csv the records after it begin.
        self._state = {"begun": False, "missed": {}, "written": 0, "events": 0, "audit_seq": None, "audit_offset": 0}

    def begin(self, meters):
        self._meter_rows = [ledger.meter_payload(self._run_id, self.path, meter.name, meter, meter.endpoint)
                            for meter in meters]

    def event(self, event, revision, state, at, note):
        self.events.append(ledger.event_payload(self.path, event, revision, state, at, note))

    def due(self, since_last_write):
        return bool(self.events) and since_last_write >= EVENT_WAIT

    def write(self, items, missed):
        # A reader (brenlow serve, show) holds the file for a moment at a time: the write, in its
        # own process, tries again for a little while before the readings count as queued. Each
        # try goes on from where the last stopped, as a write tried again at the next flush does.
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            outcome = self._write_once(items, missed)
            if outcome.failure is None or outcome.failure.kind != database.LOCKED or time.monotonic() >= deadline:
                return outcome
            time.sleep(database.LOCK_RETRY)

    def _write_once(self, items, missed):
        state = self._state
        try:
            if not state["begun"]:
                migrate.ready(self._host, self.path, wait=False)  # a move under way: tried again at the next flush
                for row in self._meter_rows:
                    self._host.run_op("duckdb_checkpoint_cpp", dict(row))
                state["begun"] = True
            for payload in self.events[state["events"]:]:
                self._host.run_op("duckdb_checkpoint_cpp", dict(payload))
                state["events"] += 1
            self._copy_audit()
            # A write without readings still records a changed count of missed readings.
            if items or missed != state["missed"]:
                # The sample ids count on from the readings written before: a write tried again
                # after a failure stages its batches under the same ids as the first try.
                ledger.store_batches(self._host, self.path, self._run_id, items, missed, state["written"] + 1)
                state["written"] += len(items)
                state["missed"] = dict(missed)
        except (self._host.OpError, OSError, BrenlowError) as error:
            failure = error.failure if isinstance(error, database.DatabaseError) else database.classify(error)
            return Outcome(0, failure)
        return Outcome(len(items))

    def _copy_audit(self):
        """Copies the audit records appended since the last write (at a run's first: since the
        last the file holds), each as it goes, so that a write tried again copies none twice."""
        state = self._state
        if state["audit_seq"] is None:
            state["audit_seq"] = max(ledger.audit_seqs(self.path), default=0)
            state["audit_offset"] = 0
        try:
            records, offset = audit.tail_after(self._files.folder, state["audit_offset"])
        except OSError:
            return  # an audit trail that cannot be read now is copied by a later write, or by repair
        for record in records:
            if record.seq > state["audit_seq"]:
                self._host.run_op("duckdb_checkpoint_cpp", ledger.audit_payload(self.path, record))
                state["audit_seq"] = record.seq
        state["audit_offset"] = offset

    def state(self):
        return dict(self._state)

    def snapshot(self):
        return {"state": self._state, "events": self.events}

    def resume(self, snapshot):
        self._state = dict(snapshot["state"])
        self.events = list(snapshot["events"])

    def writer_begins(self):
        keep_to_one_core()

    def restore(self, state):
        del self.events[:state["events"]]
        self._state = dict(state, events=0)

    def settled(self):
        return self._state["begun"] and not self.events

    def recover(self, failure, say):
        if failure.kind != database.DAMAGED:
            return None
        repair.rebuild(self._host, self.path, self._files.csv_all, ledger.Damage(failure.text), say)
        self._state.update(begun=False, missed={}, audit_seq=None)
        # The queued readings are written again: those the new file took from the CSV are skipped.
        return set()

    def failed_line(self, problem, queued, where):
        return (f"warning: cannot write {self.path}: {problem}; {counted(queued, 'reading')} queued in memory"
                f"{f' ({where})' if where else ''}, retrying at the next flush")

    def written_line(self):
        return f"{self.path} is written again; every queued reading is in it"

    def end_notes(self):
        notes = []
        if self.events:
            notes.append((f"{len(self.events)} alarm event states are not in {self.path}, which could not be written: "
                          f"brenlow repair adds those {self._files.events} holds once it can be written", True))
        return notes
