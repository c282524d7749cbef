"""`brenlow log`: the output folder made ready (a database of a newer format refused, a damaged
one made anew from the CSV files, its checkpoints begun, the run id claimed), then the run engine
takes the readings of the lab (one meter or many) until its end or a stop signal. The run's start,
with every setting, and its stop are recorded in the folder's audit trail (brenlow.run.run_trail),
and the run's last checkpoint covers them."""
import errno
import os
import pwd
import shlex
import tempfile

from brenlow.alarms import events
from brenlow.core.errors import EXIT_FAILURE, BrenlowError, UsageError
from brenlow.core.host import load_ops
from brenlow.core.stopping import StopSignals
from brenlow.run.audit_log import AuditLog
from brenlow.run.console import Console
from brenlow.run.catch_up import CatchUp
from brenlow.run.checkpointing import Checkpointing
from brenlow.run.engine import RunEngine
from brenlow.run.retention import Retention
from brenlow.run.run_settings import previous_runs
from brenlow.run.run_trail import RunTrail
from brenlow.run.run_view import view_for
from brenlow.storage import database, ledger, migrate, repair, repair_audit
from brenlow.storage.locations import OutputFiles
from brenlow.storage.run_ids import CLAIMS, claim_run_id


def _user(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _unwritable(folder, place, error):
    """The line for a data folder that cannot be written: why, and what to do."""
    reason = error.strerror or str(error)
    if isinstance(error, (FileExistsError, NotADirectoryError)):
        return (f"cannot write the data folder {folder} ({place} is a file, not a folder): remove it or choose "
                f"another --out")
    if error.errno not in (errno.EACCES, errno.EPERM):
        return f"cannot write the data folder {folder} ({reason}): choose another --out"
    owner, me = os.stat(place).st_uid, os.geteuid()
    whose = "it" if place == folder else place
    if owner == me:
        return (f"cannot write the data folder {folder} ({reason}: {whose} is read-only): make it writable "
                f"(chmod -R u+w {shlex.quote(folder)}) or choose another --out")
    return (f"cannot write the data folder {folder} ({reason}: {whose} belongs to {_user(owner)}): log as "
            f"{_user(owner)}, give the folder to {_user(me)} (sudo chown -R {_user(me)} {shlex.quote(folder)}), or "
            f"choose another --out")


def _ready_folder(folder):
    """Makes the output folder, and refuses one this user cannot write (another user's, a
    read-only file system), its run ids' folder too, before anything in it is read or moved."""
    try:
        os.makedirs(folder, exist_ok=True)
    except (FileExistsError, NotADirectoryError):
        raise UsageError(f"--out {folder} is a file, not a folder") from None
    except OSError as error:
        raise BrenlowError(f"cannot create the output folder {folder}: {error.strerror}") from None
    for place in (folder, os.path.join(folder, CLAIMS)):
        try:
            os.makedirs(place, exist_ok=True)
            with tempfile.TemporaryFile(dir=place):  # a file of no name, where the system has them
                pass
        except OSError as error:
            raise BrenlowError(_unwritable(folder, place, error)) from None


def _check_format(path):
    """Refuses a database of a newer format. A file that cannot be read now is checked again
    before the views are made; its failures are the DuckDB store's to report."""
    try:
        ledger.check_format(path)
    except database.DatabaseError:
        pass


def _rebuild_if_damaged(host, files, console, audit_log):
    """A database that does not read back is moved aside and made anew from the CSV file
    before anything is written into it."""
    try:
        found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    except database.DatabaseError:
        return  # held by another process or gone: the DuckDB store reports what it meets
    if found is not None:
        rebuilt = repair.rebuild(host, files.duckdb, files.csv_all, found, console.warn)
        audit_log.add(*repair_audit.records(files.duckdb, rebuilt.added, rebuilt.events_added,
                                            "at a logger's start, the database being damaged", rebuilt))


def _ready_database(host, files, console):
    """A database of an older format is moved to the present one, and batches a killed writer
    left staged are moved into the typed tables, before the run writes. A move another process
    has under way is not waited for: the readings begin, and the DuckDB store writes them once
    the move is done."""
    if not os.path.exists(files.duckdb):
        return
    try:
        migrate.ready(host, files.duckdb, console.say, wait=False)
        ledger.settle(host, files.duckdb)
    except (BrenlowError, host.OpError):
        pass  # held by another process or gone: the DuckDB store reports what it meets


def run_log(lab, quiet=False):
    """Logs the meters of `lab` (brenlow.settings.lab_config.Lab); returns the exit status."""
    settings = lab.settings
    # The console sees the readings of all the meters.
    console = Console(quiet, 1.0 / sum(1.0 / meter.period for meter in lab.meters))
    host = load_ops()
    files = OutputFiles(settings.out)
    _ready_folder(settings.out)
    audit_log = AuditLog(settings.out, console.warn)
    try:
        if events.bring_up_to_date(settings.out):
            console.say(f"{files.events} now has the columns of each transition's state, time and note (empty in "
                        f"its older rows)")
    except OSError as error:
        raise BrenlowError(f"cannot add the new columns to {files.events}: {error.strerror}") from None
    # Before anything is appended to the folder's files (what the last logger left uncovered is
    # its own), after events.csv is rewritten; its last checkpoint when the block ends, after
    # the run's stop is recorded.
    with Checkpointing(files, settings, console) as checkpointing:
        _check_format(files.duckdb)
        _rebuild_if_damaged(host, files, console, audit_log)
        _ready_database(host, files, console)
        previous = _previous_runs(files, lab, console)
        with claim_run_id(settings.run_id, settings.out, files.duckdb, console.warn) as claim, StopSignals() as stop, \
                CatchUp(host, files, console, audit_log) as catch_up:
            trail = RunTrail(audit_log, lab, claim.run_id)
            trail.started(previous)
            engine = None
            try:
                retention = Retention(files, settings.keep_csv_days, console, trail, first=catch_up)
                engine = RunEngine(host, lab, claim, files, stop, view_for(console, lab), retention, trail,
                                   checkpointing)
                status = engine.run()
            except BaseException as error:
                trail.stopped(engine, stop, _failure_status(error), failure=error)
                raise
            return trail.stopped(engine, stop, status)


def _previous_runs(files, lab, console):
    """The lab's meters' previous runs, from the audit trail (brenlow.run.run_settings), read
    before this run's claim, and before the catch-up writes the database."""
    try:
        return previous_runs(files.folder, lab.meters, files.duckdb)
    except BrenlowError as error:
        console.warn(f"warning: {error}: the settings changed since the meters' previous runs are not recorded")
        return {}


def _failure_status(error):
    """The exit status the command ends with after `error` (brenlow.cli)."""
    if isinstance(error, BrenlowError):
        return error.status
    return 130 if isinstance(error, KeyboardInterrupt) else EXIT_FAILURE
