"""Choosing and claiming a run's id: new in the database and claimed in the output folder, so
two loggers started at once into the same folder never share one. The logger holds a lock on
its claim file while it runs, which tells a running run from a finished one, and touches it as
it goes (its heartbeat), which tells until when a run that ended without a word (killed, the
machine off) was alive."""
import fcntl
import os
import time

from brenlow.core.errors import BrenlowError, UsageError
from brenlow.core.records import folded
from brenlow.storage import ledger

CLAIMS = ".run-ids"  # DIR/.run-ids/<folded id>: one empty file per run ever started in DIR
STORED = ".stored"   # DIR/.run-ids/<folded id>.stored: every store holds every reading of the run
STALE_AFTER = 10.0   # seconds without a heartbeat after which a logger that holds its run hangs


class RunClaim:
    """The run's claim file, locked for as long as the claim is held (a context manager)."""

    def __init__(self, run_id, fd):
        self.run_id = run_id
        self._fd = fd

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._fd)
        return False

    def heartbeat(self):
        """Marks the run alive now (the claim file's modification time)."""
        try:
            os.utime(self._fd)
        except OSError:
            pass  # a heartbeat missed says only that the run was alive a little less long


def _claim(folder, run_id):
    """Creates and locks the run's claim file; None when another run holds it already."""
    claims = os.path.join(folder, CLAIMS)
    try:
        os.makedirs(claims, exist_ok=True)
        fd = os.open(os.path.join(claims, folded(run_id)), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        return None
    except OSError as error:
        raise BrenlowError(f"cannot claim the run id in {claims}: {error.strerror}") from None
    fcntl.flock(fd, fcntl.LOCK_EX)
    return RunClaim(run_id, fd)


def is_running(folder, run_id):
    """Whether a logger holds the run's claim now (it is released when the logger ends, however
    it ends)."""
    try:
        fd = os.open(os.path.join(folder, CLAIMS, folded(run_id)), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def mark_stored(folder, run_id):
    """Records that every store holds every reading of the run."""
    try:
        with open(os.path.join(folder, CLAIMS, folded(run_id) + STORED), "w"):
            pass
    except OSError:
        pass  # the next logger looks for what the database lacks of the run


def _claims(folder):
    try:
        return set(os.listdir(os.path.join(folder, CLAIMS)))
    except OSError:
        return set()


def running(folder):
    """The runs (their claims' names, folded) whose loggers run now."""
    return sorted(name for name in _claims(folder) if not name.endswith(STORED) and is_running(folder, name))


def unstored(folder):
    """The runs (their claims' names, folded) no logger runs any more and of which no store was
    known to hold every reading: a logger killed, a store that could not be written."""
    names = _claims(folder)
    return sorted(name for name in names if not name.endswith(STORED) and name + STORED not in names
                  and not is_running(folder, name))


def last_alive(folder, run_id):
    """When the run's logger was last known to be alive (UTC seconds), None when the folder has
    no claim of it."""
    try:
        return os.stat(os.path.join(folder, CLAIMS, folded(run_id))).st_mtime
    except OSError:
        return None


class HeartbeatWatch:
    """What a watcher (brenlow watch, serve) has seen of a run's heartbeat. The heartbeat is the
    claim file's modification time, stamped by the clock of whatever keeps the folder: on a
    network share or a machine of its own that clock may be far from the watcher's. So the time is
    never compared with the watcher's clock: a logger is judged by whether the time changes, and
    how long it has not, on the watcher's own monotonic clock."""

    def __init__(self, folder):
        self.folder = folder
        self._run = None
        self._beat = None
        self._seen = None          # (monotonic, wall) of the first look or of the last change seen
        self._changed = False      # the beat was seen to change since the first look

    def look(self, run, monotonic, wall):
        """(whether the run's heartbeat was not seen to change for STALE_AFTER s, when its logger
        was last known alive on the watcher's wall clock); (False, None) for a run without a
        claim."""
        beat = last_alive(self.folder, run)
        if run != self._run:
            self._run, self._beat, self._seen, self._changed = run, beat, (monotonic, wall), False
        elif beat != self._beat:
            self._beat, self._seen, self._changed = beat, (monotonic, wall), True
        if beat is None:
            return False, None
        # Beaten before the first look: the file's time is all there is, but a clock of the
        # folder ahead of the watcher's must not put the last beat after that look.
        since = self._seen[1] if self._changed else min(beat, self._seen[1])
        return monotonic - self._seen[0] > STALE_AFTER, since


def newest(folder):
    """The id (as its claim file names it, folded) of the run a logger runs (the one that beat
    last, if several), else of the run whose logger beat last; None when no run was ever started
    in the folder."""
    claims = os.path.join(folder, CLAIMS)
    try:
        names = [name for name in os.listdir(claims) if not name.endswith(STORED)]
    except OSError:
        return None
    beats = {}
    for name in names:
        try:
            beats[name] = os.stat(os.path.join(claims, name)).st_mtime
        except OSError:
            continue
    running = [name for name in beats if is_running(folder, name)]
    return max(running or beats, key=beats.get) if beats else None


def claim_run_id(requested, folder, duckdb_path, warn):
    """The run's claim (a RunClaim): the id asked for, else the UTC start time (with -2, -3, ...
    when taken).
    Refuses an asked-for id already in the database or claimed in the folder (also one that
    differs only in letter case or '-' against '_', as those share a table), and one that
    cannot be checked because another process holds the database."""
    try:
        recorded = ledger.recorded_run_ids(duckdb_path)
    except BrenlowError as error:
        if requested is not None:
            raise UsageError(f"cannot check that run id {requested} is new ({error}): try again when the "
                             f"database is free") from None
        warn(f"warning: cannot check the run ids already in the database ({error})")
        recorded = set()
    taken = {folded(run_id) for run_id in recorded}
    if requested is not None:
        claim = None if folded(requested) in taken else _claim(folder, requested)
        if claim is None:
            raise UsageError(f"run id {requested} is already in {duckdb_path} or {os.path.join(folder, CLAIMS)} "
                             f"(or one that differs only in letter case or '-' and '_'): choose another --run-id")
        return claim
    base = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    candidate, suffix = base, 1
    while True:
        claim = None if folded(candidate) in taken else _claim(folder, candidate)
        if claim is not None:
            return claim
        suffix += 1
        candidate = f"{base}-{suffix}"
