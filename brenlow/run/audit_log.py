"""The logger's appends to the audit trail (brenlow.trail.audit), which never hold up a reading
for long: each append is one locked write; a record that cannot be appended (audit.csv on a full
disk, made unwritable) is kept in memory, stamped with the time it happened, and appended before
the next record, or at the next try a few seconds later. A failure is said once, and once more when
the trail is written again; records still kept at the end of the run are printed on stderr as the
trail's lines, the last place left for them."""
import csv
import dataclasses
import io
import time

from brenlow.core.records import counted
from brenlow.trail import audit

RETRY_EVERY = 5.0      # seconds between tries of an audit trail that could not be appended to
MOST_KEPT = 10_000     # records kept in memory while it cannot (a few MB); the later ones are counted


class AuditLog:
    def __init__(self, folder, warn):
        self.folder = folder
        self.warn = warn
        self._kept = []          # records not appended yet, each with its time
        self._lost = 0           # records beyond MOST_KEPT, counted only
        self._problem = None     # the failure last said
        self._tried = 0.0        # when the last append was tried (monotonic clock)

    @property
    def path(self):
        return audit.path_in(self.folder)

    @property
    def kept(self):
        """Records that could not be appended yet."""
        return list(self._kept)

    def add(self, *records):
        """Appends the records (their time now unless given), after any kept ones."""
        now = time.time()
        for record in records:
            if len(self._kept) < MOST_KEPT:
                self._kept.append(record if record.time is not None else dataclasses.replace(record, time=now))
            else:
                self._lost += 1
        self._append()

    def tick(self):
        """Tries the kept records again, at most every RETRY_EVERY seconds."""
        if self._kept and time.monotonic() - self._tried >= RETRY_EVERY:
            self._append()

    def _append(self):
        if not self._kept:
            return
        self._tried = time.monotonic()
        lost = []
        if self._lost:
            lost = [audit.Record("gap", "audit records lost", new=counted(self._lost, "record"),
                                 reason=f"{self.path} could not be appended to and more than "
                                        f"{counted(MOST_KEPT, 'record')} waited in memory")]
        try:
            audit.append(self.folder, self._kept + lost)
        except audit.AuditError as error:
            if str(error) != self._problem:
                self._problem = str(error)
                self.warn(f"warning: {error}; {counted(len(self._kept), 'record')} kept in memory, appended once it "
                           f"can be (the readings go on)")
            return
        self._kept, self._lost = [], 0
        if self._problem is not None:
            self._problem = None
            self.warn(f"{self.path} is written again (the records kept in memory are in it)")

    def unwritten_lines(self):
        """The records still kept, as the lines the trail would hold (without their seq), with its header."""
        if not self._kept:
            return None
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(audit.COLUMNS)
        for record in self._kept:
            writer.writerow(dataclasses.replace(record, seq="", who=record.who or audit.os_user()).row())
        return text.getvalue().rstrip("\n")
