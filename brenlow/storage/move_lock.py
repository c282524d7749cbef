"""One move of a database to format 4 at a time: an exclusive lock (flock) on a file beside the
database, held over the whole move and let go by the kernel when its holder ends, however it
ends. The holder writes its process id into the file, so that a writer meeting the lock can say
who moves the database. The holder removes the file before it lets the lock go; a writer that
took the lock of a file removed meanwhile takes the lock of the file there now (or makes it), so
that two holders never hold the locks of two files at once."""
import contextlib
import fcntl
import os

from brenlow.core.errors import BrenlowError
from brenlow.storage import database

LOCK = ".format4-lock"


@contextlib.contextmanager
def held(path, say, wait):
    """Holds the move lock of the database `path` over the with-block. While another process
    holds it: with `wait`, says so once and waits for it; without, raises a DatabaseError (the
    kind LOCKED) naming that process, for a writer that must not wait and tries again later."""
    lock_path = path + LOCK
    file = _taken(lock_path, path, say, wait)
    try:
        file.truncate(0)
        file.write(f"{os.getpid()}\n")
        file.flush()
        yield
    finally:
        try:
            with contextlib.suppress(OSError):
                os.remove(lock_path)
        finally:
            file.close()


def _taken(lock_path, path, say, wait):
    said = False
    while True:
        try:
            file = open(lock_path, "a+", encoding="ascii")
        except OSError as error:
            raise BrenlowError(f"cannot make {lock_path} to move {path} to format 4: {error.strerror}") from None
        try:
            if not _locked(file, path, fcntl.LOCK_NB):
                holder = _holder(file)
                if not wait:
                    raise database.DatabaseError(f"{path} is being moved to format 4 by {holder}", database.Failure(
                        database.LOCKED, "a move to format 4 is under way", f"{holder}, which is moving it to format 4"))
                if not said:
                    say(f"waiting for {holder} to finish moving {path} to format 4 ...")
                    said = True
                _locked(file, path, 0)
            if _still_there(file, lock_path):
                return file
        except BaseException:
            file.close()
            raise
        file.close()


def _locked(file, path, flags):
    """Takes the lock of `file` (LOCK_NB in flags: only if no one holds it); whether it did."""
    try:
        fcntl.flock(file, fcntl.LOCK_EX | flags)
        return True
    except BlockingIOError:
        return False
    except OSError as error:
        # A network folder mounted without locks (nolock) or a file system that has none.
        raise BrenlowError(f"cannot lock {file.name} to move {path} to format 4 alone: {error.strerror}") from None


def _still_there(file, lock_path):
    """Whether the file locked is the one at `lock_path` still (its holder did not remove it
    before letting the lock go)."""
    try:
        there = os.stat(lock_path)
    except FileNotFoundError:
        return False
    mine = os.fstat(file.fileno())
    return (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino)


def _holder(file):
    file.seek(0)
    pid = file.read().strip()
    return database.process_named(pid) if pid.isdigit() else "another process"
