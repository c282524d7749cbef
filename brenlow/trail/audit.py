"""The audit trail of a data folder: `audit.csv`, one record of everything that is not a reading
(who started or stopped a logger and with which settings, a setting changed between runs, alarm
transitions, notes, user administration, logins, signatures, repairs, retention, the clock, gaps),
appended and never edited: a correction is a new record naming the one it corrects.

Each record is one line of UTF-8 CSV with the header COLUMNS: `seq` counts 1, 2, ... without
gaps, `time` is UTC with milliseconds, `who` a brenlow user's name or `os:LOGIN` for the OS user
of a process acting without a brenlow login (an unattended logger). Control characters in a
value become spaces, so that a record is a line for `grep`, `wc -l` and `head -c` alike. Several
processes append (the logger, a note, serve's logins): each append holds an flock on the file
while it reads the last `seq` from the file's end and writes its lines with one write.

The columns of the kinds the commands write:
- `note` (brenlow note): `meter` the meter, `what` the note's text, `old` and `new` the span it
  is about (from, to; both the same time for a moment, both empty for the time it was written).
- `user` (brenlow user): `who` the admin (or the user themself, for a password; the OS user for a
  folder's first admin), `what` "user NAME added" (`new` the role), "user NAME password changed"
  or "user NAME disabled" (`old` the role, `new` "disabled").
- `login` refused: `what` "refused", `new` the user name tried, `reason` why (no such user, wrong
  password, disabled, or a role too low for the act); `who` the OS user who tried, or the user
  whose password was right but whose role was too low. A login that succeeds is not recorded by
  itself: the act it enables is, with the user as its `who`.
- `start`, `stop`, `setting`, `alarm`, `gap`, `clock` (the logger, brenlow.run.run_trail), `run_id`
  its run: `start` "logger started" (`new` the run's own settings as JSON, `reason` the config
  file's path and SHA-256 or "options only") and "meter settings" (`meter`, `new` its settings as
  JSON); `setting` `what` the key, `old` and `new` its values as JSON; `alarm` `what` "KIND alarm
  STATE", `old` and `new` the level before and after; `gap` `what` the cause, `old` and `new` the
  stretch (from, to), `reason` the readings missed; `clock` `old` the wall time expected, `new` the
  one read; `stop` "logger stopped" (`new` the exit status and readings) and "meter stopped".
- `retention` (the logger): `what` "removed FILE", `reason` the rule and the readings found; `repair`
  (brenlow repair, a logger's start; brenlow.storage.repair_audit): `what` what it did, `new` what
  it added, `reason` where from.
- `calibration` (brenlow calibrate): `meter` the meter, `what` "calibrated", `new` the calibration
  as compact JSON (its buffers [pH, mV, °C], slope in % and in mV/pH at 25 °C, offset in mV at
  pH 7, result "pass" or "fail" and its faults, the buffers' lot and expiry, whether the expiry
  had passed, the electrode's serial), `reason` the comment. A calibration is never edited: a
  new one is in force from its time on.
- `login` (brenlow serve): `who` the user name tried ("-" for a request without a session),
  `what` "logged in", "refused", "locked", "logged out" or "session ended", `reason` the
  client's address and why ("127.0.0.1: wrong password").

The file is the record; brenlow.duckdb holds a copy (the view `audit`), brought up to date by the
logger's next write or by `brenlow repair` (brenlow.storage.duckdb_store, repair)."""
import csv
import dataclasses
import fcntl
import getpass
import io
import os
import time

from brenlow.core.errors import BrenlowError
from brenlow.core.records import epoch_of, iso_utc

AUDIT_CSV = "audit.csv"
COLUMNS = ("seq", "time", "who", "kind", "meter", "run_id", "what", "old", "new", "reason", "corrects")
KINDS = ("start", "stop", "setting", "alarm", "note", "user", "login", "signature", "repair", "retention", "clock",
         "gap", "uncovered", "correction", "calibration")
HEADER = ",".join(COLUMNS) + "\n"
_TAIL_BLOCK = 1 << 16  # bytes read at a time from the file's end
# Records are appended in the order of their times, give or take a writer that gives an event's
# own time (a gap, an alarm) a little after it happened: seconds a reader going back looks past.
OUT_OF_ORDER = 86400


class AuditError(BrenlowError):
    """The audit trail cannot be read or appended to."""


@dataclasses.dataclass(frozen=True)
class Record:
    kind: str                    # one of KINDS
    what: str                    # what happened, in words or a key ("ph-limits", "user alice added")
    who: str = ""                # a brenlow user's name, or "" for os_user()
    meter: str = ""
    run_id: str = ""
    old: str = ""
    new: str = ""
    reason: str = ""
    corrects: int | None = None  # the seq of the record this one corrects
    time: float | None = None    # seconds since the epoch (None: when appended)
    seq: int | None = None       # given by append

    def row(self):
        values = (self.seq, iso_utc(self.time), self.who, self.kind, self.meter, self.run_id, self.what, self.old,
                  self.new, self.reason, "" if self.corrects is None else self.corrects)
        return [_one_line(value) for value in values]


def _one_line(value):
    text = str(value)
    return "".join(" " if not char.isprintable() else char for char in text)


def os_user():
    """`os:LOGIN`, who an act is of when it is done without a brenlow login."""
    try:
        return "os:" + getpass.getuser()
    except (KeyError, OSError):
        return f"os:uid {os.getuid()}"


def path_in(folder):
    return os.path.join(folder, AUDIT_CSV)


def _parsed(row):
    """The Record of a row of COLUMNS, or None for a row that is not one (a torn line)."""
    if len(row) != len(COLUMNS) or not row[0].isdigit():
        return None
    seq, time, who, kind, meter, run_id, what, old, new, reason, corrects = row
    try:
        at = epoch_of(time)
    except ValueError:
        return None
    return Record(kind=kind, what=what, who=who, meter=meter, run_id=run_id, old=old, new=new, reason=reason,
                  corrects=int(corrects) if corrects.isdigit() else None, time=at, seq=int(seq))


def _lines_backwards(descriptor, size):
    """The lines of the file's first `size` bytes, the last first (the first of them is what
    follows the last line end), read from the end a block at a time."""
    end = size
    carry = b""
    while end > 0:
        start = max(0, end - _TAIL_BLOCK)
        block = os.pread(descriptor, end - start, start) + carry
        lines = block.split(b"\n")
        carry = lines[0] if start > 0 else b""
        yield from reversed(lines[1:] if start > 0 else lines)
        end = start


def _last_seq(descriptor, size):
    """The seq of the last whole record before `size` (0: none)."""
    for line in _lines_backwards(descriptor, size):
        record = _record_of_line(line)
        if record is not None:
            return record.seq
    return 0


def _record_of_line(line):
    if not line or not line[:1].isdigit():
        return None
    try:
        rows = list(csv.reader([line.decode("utf-8")]))
    except (UnicodeDecodeError, csv.Error):
        return None
    return _parsed(rows[0]) if rows else None


def append(folder, records):
    """Appends the records (seq given here, `time` now unless given, `who` the OS user unless given)
    to the folder's audit trail; returns them as written."""
    now = time.time()
    path = path_in(folder)
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o644)
    except OSError as error:
        raise AuditError(f"cannot append to the audit trail {path}: {error.strerror}") from None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        size = os.fstat(descriptor).st_size
        text = io.StringIO()
        if size == 0:
            text.write(HEADER)
        elif os.pread(descriptor, 1, size - 1) != b"\n":
            text.write("\n")  # a torn last line stays as it is; the next record starts on a line of its own
        seq = _last_seq(descriptor, size)
        written = []
        writer = csv.writer(text, lineterminator="\n")
        for record in records:
            seq += 1
            record = dataclasses.replace(record, seq=seq, time=now if record.time is None else record.time,
                                         who=record.who or os_user())
            row = record.row()
            writer.writerow(row)
            written.append(_parsed(row))  # as a reader of the file will see it
        data = text.getvalue().encode("utf-8")
        if os.write(descriptor, data) != len(data):
            raise OSError(28, "No space left on device")
        return written
    except OSError as error:
        raise AuditError(f"cannot append to the audit trail {path}: {error.strerror}") from None
    finally:
        os.close(descriptor)  # the lock goes with it


def _records(file, offset=0):
    """(record, offset after its line) of every whole record from `offset` on, in file order."""
    file.seek(offset)
    for line in iter(file.readline, b""):
        offset += len(line)
        if not line.endswith(b"\n"):
            return  # torn: not yet a record
        record = _record_of_line(line.rstrip(b"\n"))
        if record is not None:
            yield record, offset


def read(folder, since=None, until=None, meter=None, who=None, kind=None, run_id=None):
    """The folder's audit records in order, those matching every filter given (`since`/`until`:
    seconds since the epoch); none for a folder without an audit trail."""
    try:
        with open(path_in(folder), "rb") as file:
            for record, _ in _records(file):
                if ((since is None or record.time >= since) and (until is None or record.time <= until)
                        and meter in (None, record.meter) and who in (None, record.who)
                        and kind in (None, record.kind) and run_id in (None, record.run_id)):
                    yield record
    except FileNotFoundError:
        return


def tail_after(folder, offset):
    """(the whole records after byte `offset`, the offset after the last of them): what a reader
    that keeps its place takes of records appended since."""
    try:
        with open(path_in(folder), "rb") as file:
            found = list(_records(file, offset))
    except FileNotFoundError:
        return [], offset
    return [record for record, _ in found], found[-1][1] if found else offset


def backwards(folder, kinds=None):
    """The folder's audit records last first (those of `kinds` only, when given), read from the
    file's end a block at a time: a reader that wants the latest records of a few kinds stops
    early without reading the whole file. A torn last line is no record."""
    path = path_in(folder)
    marks = [f",{kind},".encode() for kind in kinds] if kinds else None
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return
    except OSError as error:
        raise AuditError(f"cannot read the audit trail {path}: {error.strerror}") from None
    try:
        lines = _lines_backwards(descriptor, os.fstat(descriptor).st_size)
        next(lines, None)  # what follows the last newline: nothing, or a torn line
        for line in lines:
            if marks is not None and not any(mark in line for mark in marks):
                continue  # a record of another kind, not parsed
            record = _record_of_line(line)
            if record is not None and (kinds is None or record.kind in kinds):
                yield record
    except OSError as error:
        raise AuditError(f"cannot read the audit trail {path}: {error.strerror}") from None
    finally:
        os.close(descriptor)


def newest(folder, most, since=None, until=None, meter=None):
    """At most `most` of the folder's audit records, newest first: those of `meter` (if given)
    from `since` to `until` (seconds since the epoch). Read from the file's end a block at a time
    down to the first record older than `since` by more than OUT_OF_ORDER, so that asking for
    the last few costs what it reads, not the length of a trail of years."""
    found = []
    for record in backwards(folder):
        if since is not None and record.time < since - OUT_OF_ORDER:
            break
        if ((since is None or record.time >= since) and (until is None or record.time <= until)
                and meter in (None, record.meter)):
            found.append(record)
            if len(found) == most:
                break
    return found
