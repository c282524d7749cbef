"""The DuckDB file of a lab: one queue of every meter's readings, written in one batch per
write (ledger.lab_checkpoint_payload). Queued items are (meter, reading) pairs; the count of
missed readings is one per meter."""
from brenlow import ledger
from brenlow.stores import DuckdbStore


class LabDuckdbStore(DuckdbStore):
    def _payload(self, batch, missed, earlier):
        return ledger.lab_checkpoint_payload(self._run_id, self.path, batch, missed, sample_id=earlier + 1)

    def added_keys(self, added):
        return {(meter, number) for (run_id, meter), numbers in added.items() if run_id == self._run_id
                for number in numbers}

    @staticmethod
    def _key(item):
        meter, reading = item
        return meter, reading.number
