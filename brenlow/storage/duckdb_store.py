"""The DuckDB store: readings written in batches (op "duckdb_checkpoint_cpp", the layout of
brenlow.storage.ledger), in a child process so that readings go on during a write; with the first batch
the run's meter settings, before each batch the alarm event transitions queued since the last,
and the views once the file holds the run. A file found damaged is moved aside and made anew
from the CSV files, once a run."""

from brenlow.core.errors import BrenlowError
from brenlow.storage import database, ledger, repair
from brenlow.storage.store import Outcome, Store

EVENT_WAIT = 1.0  # seconds at most between an alarm event's transition and its write


class DuckdbStore(Store):
    background = True
    contents = "views readings, runs"
    catch_up = " (brenlow repair adds them to it once it can be written)"

    def __init__(self, host, files, run_id):
        super().__init__(files.duckdb)
        self._host = host
        self._files = files
        self._run_id = run_id
        self._meter_rows = []
        self.events = []           # event payloads not yet written
        self._state = {"meters_recorded": False, "missed": {}, "written": 0, "views": False, "events": 0}

    def begin(self, meters):
        self._meter_rows = [ledger.meter_payload(self._run_id, self.path, meter.name, meter, meter.endpoint)
                            for meter in meters]

    def event(self, event, revision, state, at, note):
        self.events.append(ledger.event_payload(self.path, event, revision, state, at, note))

    def due(self, since_last_write):
        return bool(self.events) and since_last_write >= EVENT_WAIT

    def write(self, items, missed):
        state = self._state
        written = 0
        try:
            if not state["meters_recorded"]:
                for row in self._meter_rows:
                    self._host.run_op("duckdb_checkpoint_cpp", dict(row))
                state["meters_recorded"] = True
            for payload in self.events[state["events"]:]:
                self._host.run_op("duckdb_checkpoint_cpp", dict(payload))
                state["events"] += 1
            # A batch without readings still records a changed count of missed readings.
            while written < len(items) or missed != state["missed"]:
                batch = items[written:written + ledger.MAX_BATCH]
                self._host.run_op("duckdb_checkpoint_cpp", ledger.lab_checkpoint_payload(
                    self._run_id, self.path, batch, missed, sample_id=state["written"] + 1))
                written += len(batch)
                state["written"] += len(batch)
                state["missed"] = dict(missed)
            if not state["views"]:
                self._make_views()
                state["views"] = True
        except (self._host.OpError, OSError, BrenlowError) as error:
            failure = error.failure if isinstance(error, database.DatabaseError) else database.classify(error)
            return Outcome(written, failure)
        return Outcome(written)

    def state(self):
        return dict(self._state)

    def restore(self, state):
        del self.events[:state["events"]]
        self._state = dict(state, events=0)

    def closing(self):
        # The views are made again, so that they hold runs other loggers began in the file meanwhile.
        self._state["views"] = False

    def settled(self):
        return self._state["views"] and not self.events

    def recover(self, failure, say):
        if failure.kind != database.DAMAGED:
            return None
        added, _ = repair.rebuild(self._host, self.path, self._files.csv_all, ledger.Damage(file=failure.text), say)
        self._state.update(meters_recorded=False, missed={}, views=False)
        return {(meter, number) for (run_id, meter), numbers in added.items() if run_id == self._run_id
                for number in numbers}

    def _make_views(self):
        ledger.check_format(self.path, lock_wait=0)
        runs = ledger.recorded_runs(self.path, lock_wait=0)
        if runs:
            ledger.create_views(self._host, self.path, ledger.all_tables(runs))

    def failed_line(self, problem, queued):
        return (f"warning: cannot write {self.path}: {problem}; {queued} readings queued in memory (already in the "
                f"CSV file), retrying at the next flush")

    def written_line(self):
        return f"{self.path} is written again; every queued reading is in it"

    def end_notes(self):
        notes = []
        if self._state["meters_recorded"] and not self._state["views"]:
            notes.append((f"warning: the views of {self.path} could not be remade; the next run remakes them", False))
        if self.events:
            notes.append((f"{len(self.events)} alarm event states are only in {self._files.events}: {self.path} could "
                          f"not be written (brenlow repair adds them to it once it can be written)", True))
        return notes
