"""The bytes of a file past what the last checkpoint covered of it. A logger checkpoints at least
every minute and after its last writes, so bytes past the last checkpoint are those of a logger
killed (or running) since, "not yet covered", only when they hold records taken after that
checkpoint (within a minute before it: a record is written after it is taken), no more than
about two checkpoint intervals of them, and no reading of a run that ended with every reading
stored (its end wrote a checkpoint after its last). The records a command appends to audit.csv
(a note, a user's change, a refused login, a signature, a repair) may come any time later: no
checkpoint follows them until the next logger's start covers them. Anything else there, an
older checkpoints.log put back say, is a failure at its first record that breaks the rule."""
import dataclasses
import os

from brenlow.alarms import events
from brenlow.core.records import epoch_of, folded
from brenlow.records import spans
from brenlow.trail import audit
from brenlow.trail.checkpoints import CHECKPOINT_EVERY

BEFORE = CHECKPOINT_EVERY       # seconds a record may be older than the checkpoint it follows
AFTER = 2 * CHECKPOINT_EVERY    # seconds of records a killed logger can have left past its last checkpoint
BY_COMMANDS = ("note", "user", "login", "signature", "repair", "correction")  # audit kinds a command appends


@dataclasses.dataclass
class Tail:
    """The records of bytes past the last checkpoint: how many, the first's and last's time (UTC
    seconds), and the Finding of the first that breaks the rule (None: none)."""
    records: int = 0
    first: float | None = None
    last: float | None = None
    broken: spans.Finding | None = None


def header(path):
    """The cells of the file's first line."""
    with open(path, "rb") as file:
        return spans.cells(file.readline()) or []


def time_of_record(name, columns):
    """(the index of the cell holding a record's time, that of its run id) in the file `name` of
    header `columns`; each None where there is none."""
    if name == audit.AUDIT_CSV:
        return _index(columns, "time"), _index(columns, "run_id")
    if name == events.EVENTS_CSV:
        for column in ("at", "opened"):
            if column in columns:
                return columns.index(column), None
        return None, None
    return _index(columns, "time"), _index(columns, "run_id")


def _column(found, column):
    """The cell of an audit record's column."""
    index = audit.COLUMNS.index(column)
    return found[index] if index < len(found) else None


def _index(columns, column):
    return columns.index(column) if column in columns else None


def records(path, start, end=None):
    """(offset, line, time or None, run id or None, its cells) of each whole record of the file
    from byte `start` (the header, at byte 0, left out)."""
    timed, run = time_of_record(os.path.basename(path), header(path))
    for offset, line in spans.lines_from(path, start, end):
        if offset == 0:
            continue
        found = spans.cells(line) or []
        when, run_id = None, None
        if timed is not None and timed < len(found):
            try:
                when = epoch_of(found[timed])
            except ValueError:
                when = None
            if run is not None and run < len(found):
                run_id = found[run]
        yield offset, line, when, run_id, found


def judge(path, start, end, after, stored_runs):
    """The Tail of the file's bytes from `start` to `end`, past the last checkpoint (of time
    `after`, UTC seconds); `stored_runs` the folded ids of the runs that ended with every
    reading stored."""
    tail = Tail()
    columns = header(path)
    of_audit = os.path.basename(path) == audit.AUDIT_CSV
    for offset, line, when, run_id, found in records(path, start, end):
        if when is None:
            tail.broken = spans.Finding(offset, spans.record_of(path, columns, line), "no record with a time")
            return tail
        tail.records += 1
        tail.first = when if tail.first is None else tail.first
        tail.last = when
        if when < after - BEFORE:
            why = "taken before the last checkpoint, which should cover it"
        elif when > after + AFTER and not (of_audit and _column(found, "kind") in BY_COMMANDS):
            why = f"taken more than {AFTER:.0f} s after the last checkpoint, though a logger checkpoints every " \
                  f"{CHECKPOINT_EVERY:.0f} s"
        elif run_id is not None and folded(run_id) in stored_runs and not of_audit:
            why = f"of run {run_id}, which ended with a checkpoint after its last writes"
        else:
            continue
        tail.broken = spans.Finding(offset, spans.record_of(path, columns, line), why)
        return tail
    return tail
