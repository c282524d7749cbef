"""`brenlow verify [--out DIR] [--key FILE] [--witness FILE]`: whether a data folder's record is
as it was written. Each checkpoint of checkpoints.log signed by the key trusted (--key, a copy
kept outside the folder, else the folder's own records-public.pem) and naming the one before it
(brenlow.records.chain); every file as each checkpoint signed it, each file read once from its
start (brenlow.records.prefixes), the first byte that differs found and named with its line and
record (brenlow.records.spans); bytes past the last checkpoint either those of a logger stopped
since or a failure (brenlow.records.tails); a file removed only with its retention record;
every checkpoint of a witness in checkpoints.log; and the database holding exactly the
readings of the CSV files (brenlow.records.stored_readings).

A line for each thing checked on stdout, "failed: ..." for what does not hold, "not yet
covered: ..." or "not covered: ..." for bytes no checkpoint vouches for, and a last line that
sums it up; the exit status is 0 only when everything holds."""
import dataclasses
import os
import sys
import time

from brenlow.alarms import events
from brenlow.core.errors import UsageError
from brenlow.core.host import load_ops
from brenlow.core.records import epoch_of, folded, iso_utc
from brenlow.records import chain as chains
from brenlow.records import prefixes, spans, stored_readings, tails
from brenlow.storage import csv_files, database, run_ids
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit, checkpoints, seal

FAILURES_SHOWN = 20   # failure lines printed; the rest are counted
PROGRESS_EVERY = 0.5  # seconds between two progress lines on a terminal


class Report:
    """The lines of a verification as they are found, the failures counted."""

    def __init__(self, folder, out=sys.stdout, err=sys.stderr):
        self.folder = folder
        self._out = out
        self._err = err
        self._shown_progress = False
        self._progress_at = 0.0
        self.failures = []
        self.uncovered = []

    def say(self, line):
        self._clear()
        print(line, file=self._out, flush=True)

    def fail(self, line):
        self.failures.append(line)
        if len(self.failures) <= FAILURES_SHOWN:
            self.say(f"failed: {line}")

    def not_covered(self, line, yet=False):
        self.uncovered.append(line)
        self.say(f"not {'yet ' if yet else ''}covered: {line}")

    def progress(self, line, often=False):
        """A progress line on stderr, when it is a terminal; one told `often` now and then."""
        if not self._err.isatty() or (often and time.monotonic() - self._progress_at < PROGRESS_EVERY):
            return
        self._progress_at = time.monotonic()
        self._err.write(f"\r\x1b[Kverify: {line}")
        self._err.flush()
        self._shown_progress = True

    def _clear(self):
        if self._shown_progress:
            self._err.write("\r\x1b[K")
            self._err.flush()
            self._shown_progress = False
            self._progress_at = 0.0

    def finish(self, checked):
        """The last line; the exit status."""
        if len(self.failures) > FAILURES_SHOWN:
            self.say(f"... and {_many(len(self.failures) - FAILURES_SHOWN, 'failure')} more")
        if self.failures:
            self.say(f"NOT VERIFIED {self.folder}: {_many(len(self.failures), 'failure')}; the first: "
                     f"{self.failures[0]}")
            return 1
        left = f"; {_many(len(self.uncovered), 'stretch', 'stretches')} not covered (above)" if self.uncovered else ""
        self.say(f"verified {self.folder}: {checked}{left}")
        return 0


@dataclasses.dataclass
class Trusted:
    public_pem: bytes
    fingerprint: str


def _read_key(path, what):
    try:
        with open(path, "rb") as file:
            pem = file.read()
    except OSError as error:
        raise UsageError(f"cannot read {what} {path}: {error.strerror}") from None
    try:
        return Trusted(pem, seal.fingerprint(pem))
    except seal.SealError as error:
        return error


def _trusted_key(folder, key_file, report):
    """The key the checkpoints are checked against (None: none to be had)."""
    folder_path = seal.public_path(folder)
    there = _read_key(folder_path, "the folder's public key") if os.path.exists(folder_path) else None
    if isinstance(there, seal.SealError):
        report.fail(f"{folder_path} is no public key ({there})")
        there = None
    if key_file is not None:
        given = _read_key(key_file, "the key of --key")
        if isinstance(given, seal.SealError):
            raise UsageError(f"--key {key_file} is no public key ({given})")
        report.say(f"key: trusting {given.fingerprint}, the key of {key_file} (--key)")
        if there is not None and there.fingerprint != given.fingerprint:
            report.fail(f"{folder_path} is the key {there.fingerprint}, not the key of --key {key_file} "
                        f"({given.fingerprint}): the folder's public key was replaced")
        return given
    if there is not None:
        report.say(f"key: trusting {there.fingerprint}, the folder's own {seal.PUBLIC_NAME}: whoever can write "
                   f"the folder can replace it and sign anew; give --key FILE, a copy of the key kept elsewhere, "
                   f"to trust one from outside")
    return there


def _marks(chain, report):
    """{file name: [Mark], by length} from the checkpoints signed; names that are no file
    brenlow appends to are failures."""
    marks = {}
    for checkpoint in chain.signed:
        for item in checkpoint.files:
            if not _appended_to(item.name):
                report.fail(f"checkpoint {checkpoint.seq} names {spans.shown(item.name, 80)}, no file brenlow "
                            f"appends to")
                continue
            marks.setdefault(item.name, []).append(prefixes.Mark(item.length, item.sha256, checkpoint.seq,
                                                                  checkpoint.time))
    for name, found in marks.items():
        found.sort(key=lambda mark: (mark.length, mark.seq))
        marks[name] = [mark for index, mark in enumerate(found)
                       if index == 0 or (mark.length, mark.sha256) != (found[index - 1].length, found[index - 1].sha256)]
    return marks


def _appended_to(name):
    return name in (audit.AUDIT_CSV, events.EVENTS_CSV) or csv_files.is_written(name)


def _order(folder, names):
    """The file names, readings' files first as readers take them (oldest first), then the rest."""
    ordered = [os.path.basename(path) for path in csv_files.all_files(folder)]
    return [name for name in ordered if name in names] + sorted(set(names) - set(ordered))


class _Verification:
    def __init__(self, folder, key_file, witness_file, report):
        self.folder = folder
        self.files = OutputFiles(folder)
        self.report = report
        self.key_file = key_file
        self.witness_file = witness_file
        self.removed_days = []
        self.chain = None
        self.checked = []  # what held, for the last line

    def run(self):
        report = self.report
        trusted = _trusted_key(self.folder, self.key_file, report)
        log = chains.log_path(self.folder)
        if os.path.exists(log) and trusted is None:
            report.fail(f"no key to check {checkpoints.LOG_NAME} with: {seal.public_path(self.folder)} is missing "
                        f"(give --key FILE)")
        elif trusted is not None:
            self.chain = chains.read_chain(self.folder, trusted.public_pem, trusted.fingerprint)
            if self.chain is None:
                report.fail(f"there is no {checkpoints.LOG_NAME} though {seal.PUBLIC_NAME} says checkpoints were "
                            f"signed for the folder: its checkpoints were removed")
            else:
                self._told_chain(trusted)
        if self.witness_file is not None:
            self._witness()
        self._files()
        self._stored()
        return report.finish(", ".join(self.checked) or "nothing to check")

    def _told_chain(self, trusted):
        chain, report = self.chain, self.report
        problems = chain.problems
        if chain.count and not chain.signed:
            report.fail(f"none of the {_many(chain.count, 'checkpoint')} of {checkpoints.LOG_NAME} is signed by the key "
                        f"{trusted.fingerprint}; they name the key {', '.join(sorted(chain.named))}: the key trusted "
                        f"is not the one that signed them ({seal.PUBLIC_NAME} replaced?)")
            problems = [problem for problem in problems if problem not in chain.unsigned]
        for problem in problems:
            report.fail(problem)
        if chain.torn is not None:
            report.say(f"{checkpoints.LOG_NAME} ends in part of a line at byte {chain.torn} (a write cut short): "
                       f"no checkpoint")
        if chain.signed and not chain.problems:
            first, last = chain.signed[0], chain.signed[-1]
            report.say(f"{checkpoints.LOG_NAME}: {_many(len(chain.signed), 'checkpoint')}, {first.seq} "
                       f"({first.time}) to {last.seq} ({last.time}), each signed by {trusted.fingerprint[:16]}… and "
                       f"naming the one before it")
            self.checked.append(f"{_many(len(chain.signed), 'checkpoint')} signed and chained")
        elif not chain.count:
            report.say(f"{checkpoints.LOG_NAME} holds no checkpoint")

    def _witness(self):
        count, problems = chains.check_witness(self.witness_file, self.chain)
        for problem in problems:
            self.report.fail(problem)
        if not problems:
            self.report.say(f"witness {self.witness_file}: its {_many(count, 'checkpoint')} are those of "
                            f"{checkpoints.LOG_NAME}")
            self.checked.append(f"{_many(count, 'checkpoint')} of the witness")

    def _files(self):
        signed = self.chain.signed if self.chain is not None else []
        if not signed:
            if self.chain is not None and self.chain.count:
                self.report.say("the files are not checked against the checkpoints: none is signed by the key trusted")
            else:
                self._uncovered_folder()
            return
        marks = _marks(self.chain, self.report)
        running = run_ids.running(self.folder)
        stored_runs = _stored_runs(self.folder)
        retained = _retention_records(self.folder)
        names = _order(self.folder, set(marks) | set(self.files.checkpointed()))
        total = sum(_size(os.path.join(self.folder, name)) for name in names)
        done = 0
        held_files = 0
        for number, name in enumerate(names, 1):
            path = os.path.join(self.folder, name)

            def progress(read, name=name, number=number, before=done):
                self.report.progress(f"hashing {name} ({number} of {len(names)} files, "
                                     f"{(before + read) / 1e9:.1f} of {total / 1e9:.1f} GB)", often=True)
            try:
                held = prefixes.hold(path, marks.get(name, []), progress)
            except FileNotFoundError:
                self._gone(name, marks.get(name), retained)
                continue
            except OSError as error:
                self.report.fail(f"cannot read {path}: {error.strerror}")
                continue
            done += held.size
            if held.broken is not None:
                self._broken(name, path, held)
                continue
            held_files += 1
            if held.covered is not None:
                self.report.say(f"{name}: its first {held.good_to:,} bytes as checkpoint {held.covered.seq} "
                                f"({held.covered.time}) signed them")
                self._before_first_mark(name, path, min(marks[name], key=lambda mark: mark.seq))
            if held.size > held.good_to:
                self._tail(name, path, held, running, stored_runs)
        self._uncovered_records()
        self.checked.append(f"{_many(held_files, 'file')} as signed")

    def _gone(self, name, marks, retained):
        if not marks:
            return  # named by nothing: removed before any checkpoint saw it, or meanwhile
        record = retained.get(name)
        if record is not None:
            self.report.say(f"{name}: removed by retention, audit record {record.seq} ({iso_utc(record.time)}, "
                            f"{record.who}): {record.reason}")
            day = csv_files.day_of(name)
            if day is not None:
                self.removed_days.append(day)
            return
        last = marks[-1]
        self.report.fail(f"{name} is gone: checkpoint {last.seq} ({last.time}) covered its first {last.length:,} "
                         f"bytes, and no audit record of kind retention names it")

    def _broken(self, name, path, held):
        mark = held.broken
        signed = f"checkpoint {mark.seq} ({mark.time}) signed the file's first {mark.length:,} bytes"
        if held.short:
            last = spans.last_record(path)
            after = f", after {last}" if last else ""
            self.report.fail(f"{name} is {held.size:,} bytes long, but {signed}: cut at byte {held.size:,} "
                             f"(line {spans.line_number(path, held.size):,}{after})")
            return
        start, end = held.good_to, min(mark.length, held.size)
        found = self._difference(name, path, start, end)
        if found is None:
            self.report.fail(f"{name}: bytes {start:,} to {end:,} (lines {spans.line_number(path, start):,} to "
                             f"{spans.line_number(path, end):,}) are not those {signed}; each reading there is as "
                             f"the database holds it: lines of different meters reordered, or changed in the "
                             f"database alike")
            return
        self.report.fail(f"{name} byte {found.offset:,} (line {spans.line_number(path, found.offset):,}; "
                         f"{found.record}): {found.why}, not as {signed}")

    def _difference(self, name, path, start, end):
        columns = tails.header(path)
        if csv_files.is_written(name) and os.path.exists(self.files.duckdb):
            try:
                return spans.first_difference(path, columns, start, end, self.files.duckdb)
            except database.DatabaseError:
                pass  # named by the first line there
        if name == audit.AUDIT_CSV:
            return spans.audit_difference(path, start, end,
                                          self.files.duckdb if os.path.exists(self.files.duckdb) else None)
        for offset, line in spans.lines_from(path, start, end):
            return spans.Finding(offset, spans.record_of(path, columns, line), "differs there or after it")
        return None

    def _tail(self, name, path, held, running, stored_runs):
        last = self.chain.last
        stretch = f"{name} bytes {held.good_to:,} to {held.size:,}"
        if running:
            self.report.not_covered(f"{stretch}: a logger is running (run {', '.join(running)}), and its next "
                                    f"checkpoint covers them", yet=True)
            return
        tail = tails.judge(path, held.good_to, held.size, epoch_of(last.time), stored_runs)
        if tail.broken is not None:
            found = tail.broken
            self.report.fail(f"{name} byte {found.offset:,} (line {spans.line_number(path, found.offset):,}; "
                             f"{found.record}): {found.why}; it lies past the last checkpoint ({last.seq}, "
                             f"{last.time}): an older {checkpoints.LOG_NAME} put back, or checkpoints taken out")
            return
        what = _many(tail.records, "record")
        if tail.records:
            what += f", {iso_utc(tail.first)} to {iso_utc(tail.last)}"
        self.report.not_covered(f"{stretch} ({what}) were written after the last checkpoint ({last.seq}, "
                                f"{last.time}), by a logger stopped before its next one or a command; the next "
                                f"logger's start "
                                f"covers them", yet=True)

    def _before_first_mark(self, name, path, first):
        """The bytes a file held when a checkpoint first named it (`first`, its Mark), written
        before it: covered as they were then, not before."""
        for _, _, when, _, _ in tails.records(path, 0, first.length):
            if when is not None and when < epoch_of(first.time) - tails.BEFORE:
                self.report.not_covered(f"{name} bytes 0 to {first.length:,} (records from {iso_utc(when)}) were "
                                        f"written before checkpoint {first.seq} ({first.time}) first named the "
                                        f"file: covered as they were then, not before")
            return

    def _uncovered_records(self):
        for record in audit.read(self.folder, kind="uncovered"):
            self.report.say(f"{record.what}: bytes {record.old} to {record.new} lay past the last checkpoint when a "
                            f"logger started (audit record {record.seq}, {iso_utc(record.time)}): covered from then "
                            f"on, not before")

    def _uncovered_folder(self):
        """A folder without checkpoints: none of its files is covered."""
        names = _order(self.folder, set(self.files.checkpointed()))
        if names:
            self.report.not_covered(f"{self.folder} has no checkpoint: none of its files is covered "
                                    f"({', '.join(f'{name} ({_size(os.path.join(self.folder, name)):,} bytes)' for name in names)})")

    def _stored(self):
        duckdb_path = self.files.duckdb
        files = stored_readings.readable(self.files.csv_all)
        if not os.path.exists(duckdb_path):
            if files:
                self.report.fail(f"there is no {duckdb_path} to hold the readings of the CSV files (brenlow repair "
                                 f"makes it)")
            return
        host = load_ops(opcua=False)
        try:
            compared = stored_readings.compare(
                host, duckdb_path, files, self.removed_days, self._covered_since(),
                progress=self.report.progress)
        except database.DatabaseError as error:
            self.report.fail(str(error))
            return
        waiting = set(run_ids.running(self.folder)) | set(run_ids.unstored(self.folder))
        name = os.path.basename(duckdb_path)
        held = True
        for run_id, side in sorted(compared.only_in_files.items()):
            where = self._where(side.path, side.first)
            if folded(run_id) in waiting:
                self.report.not_covered(f"{name} lacks {_many(side.count, 'reading')} of run {run_id}, the first "
                                        f"{where}: its logger runs, or stopped before writing them (brenlow repair "
                                        f"adds them)", yet=True)
                continue
            held = False
            self.report.fail(f"{where}: a reading {name} does not hold ({_many(side.count, 'reading')} of run "
                             f"{run_id} in all)")
        for run_id, side in sorted(compared.only_stored.items()):
            held = False
            key = side.first
            taken = stored_readings.time_of(duckdb_path, key)
            self.report.fail(f"{name} holds {_many(side.count, 'reading')} of run {run_id} that no CSV file holds: "
                             f"the first {spans.described(key.run_id, key.meter, key.reading)}, taken {taken}"
                             + (f" ({csv_files.day_name(epoch_of(taken))} would hold it)" if taken else ""))
        for run_id, side in sorted(compared.early.items()):
            self.report.not_covered(f"{name} holds {_many(side.count, 'reading')} of run {run_id} taken before the "
                                    f"folder's first checkpoint that no CSV file holds (the first "
                                    f"{spans.described(side.first.run_id, side.first.meter, side.first.reading)}): "
                                    f"their files were removed before checkpoints began, or never written")
        if held:
            self.report.say(f"{name}: its {_many(compared.stored, 'reading')} are those of the "
                            f"{_many(len(compared.files), 'CSV file')}, by run, meter and reading")
            self.checked.append(f"the database's {_many(compared.stored, 'reading')} those of the CSV files")

    def _covered_since(self):
        """When the checkpoints began (UTC seconds, with a record's leeway), None for a folder
        whose checkpoints.log does not begin with checkpoint 1."""
        signed = self.chain.signed if self.chain is not None else []
        if not signed or signed[0].seq != 1:
            return None
        return epoch_of(signed[0].time) - tails.BEFORE

    def _where(self, path, key):
        name = os.path.basename(path)
        columns = tails.header(path)
        offset = spans.find_reading(path, columns, (key.run_id, key.meter, key.reading))
        record = spans.described(key.run_id, key.meter, key.reading)
        if offset is None:
            return f"{name} ({record})"
        return f"{name} byte {offset:,} (line {spans.line_number(path, offset):,}; {record})"


def _many(count, noun, plural=None):
    """'1 reading', '12,960 readings': a count with thousands separators."""
    return f"{count:,} {noun if count == 1 else plural or noun + 's'}"


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _stored_runs(folder):
    """The folded ids of the runs that ended with every reading stored (their claims marked)."""
    try:
        names = set(os.listdir(os.path.join(folder, run_ids.CLAIMS)))
    except OSError:
        return set()
    return {name[:-len(run_ids.STORED)] for name in names if name.endswith(run_ids.STORED)}


def _retention_records(folder):
    """{file name: the audit record of kind retention that says it was removed (`old` the file)}."""
    return {record.old: record for record in audit.read(folder, kind="retention")}


def run_verify(folder, key_file=None, witness_file=None):
    if not os.path.isdir(folder):
        raise UsageError(f"no data folder {folder} (give --out)")
    return _Verification(folder, key_file, witness_file, Report(folder)).run()
