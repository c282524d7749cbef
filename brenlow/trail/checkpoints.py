"""The checkpoint log of a data folder, checkpoints.log: signed statements of how long each file
brenlow appends to was and what its bytes up to there were, so that a change to any byte once
covered shows, checked with standard tools and no trust in brenlow.

One checkpoint a line, BODY TAB SIGNATURE LF, where SIGNATURE is the standard base64 (with
padding) of the records key's Ed25519 signature of the BODY's bytes (brenlow/trail/seal.py) and
BODY is printable ASCII without tabs:

    brenlow-checkpoint v1 seq=N time=ISO previous=HEX key=FINGERPRINT files=NAME:LENGTH:SHA256,...

- seq: 1, 2, ... in the order of the lines;
- time: when it was written, UTC ISO 8601 with milliseconds (2026-12-14T08:15:02.117Z);
- previous: the SHA-256 (hex) of the BODY of the line before (64 zeros for the first), so that
  no line can be taken out or changed without the next one telling;
- key: the fingerprint of the records key that signed it (SHA-256 hex of its public key's DER);
- files: for each file of the folder whose length changed since the writer's previous
  checkpoint, its name (in the data folder), its length in bytes and the SHA-256 (hex) of its
  first LENGTH bytes; the first checkpoint of a run (and one written by a command) names every
  file it covers, changed or not; empty when none changed. A file whose length is what the
  log's last checkpoint naming it covered is named with that checkpoint's hash, not read again:
  a run's start costs the files that grew since, never the folder's years of closed day files
  (a change of their bytes meanwhile shows against every checkpoint that named them).

A checkpoint is appended under an exclusive flock on checkpoints.log, with one write, by the
logger (at its start, at least every minute while it logs and at its end) and by a command that
appends to a file when no logger runs. A line without its line end (a write cut short) is ended
before the next one; `previous` then names the last whole line. The files' prefixes are hashed
incrementally: a writer reads each file once from where it last covered it (PrefixHashes)."""
import base64
import dataclasses
import fcntl
import hashlib
import os
import re
import stat
import sys
import time

from brenlow.core.records import iso_utc
from brenlow.trail import audit, seal

LOG_NAME = "checkpoints.log"
FORMAT = "brenlow-checkpoint v1"
NO_PREVIOUS = "0" * 64
SIGNATURE_BYTES = 64  # Ed25519
READ_CHUNK = 1 << 20  # bytes of a file hashed at a time
TAIL_CHUNK = 1 << 16  # bytes of the log read back at a time for its last line
CHECKPOINT_EVERY = 60.0  # seconds: a logger checkpoints at each multiple of it on the wall clock
_FIELDS = re.compile(r"brenlow-checkpoint v1 seq=(\d+) time=(\S+) previous=([0-9a-f]{64}) key=([0-9a-f]{64}) "
                     r"files=(\S*)")


@dataclasses.dataclass(frozen=True)
class Covered:
    """One file of a checkpoint: its name, the bytes covered and their SHA-256 (hex)."""
    name: str
    length: int
    sha256: str

    def text(self):
        return f"{self.name}:{self.length}:{self.sha256}"


@dataclasses.dataclass(frozen=True)
class Checkpoint:
    """A checkpoint line taken apart."""
    seq: int
    time: str
    previous: str
    key: str
    files: tuple    # of Covered
    body: str
    signature: bytes


def parse(line):
    """The Checkpoint of a line (with or without its line end); None when it is no checkpoint of
    this format (the signature is not checked here)."""
    body, tab, signature = line.rstrip("\n").partition("\t")
    match = _FIELDS.fullmatch(body)
    if not tab or not match:
        return None
    try:
        files = tuple(_covered(entry) for entry in match.group(5).split(",") if entry)
        signed = base64.b64decode(signature, validate=True)
    except ValueError:
        return None
    if len(signed) != SIGNATURE_BYTES:
        return None
    return Checkpoint(int(match.group(1)), match.group(2), match.group(3), match.group(4), files, body, signed)


def _covered(entry):
    name, length, digest = entry.rsplit(":", 2)
    if not name or not length.isdigit() or not re.fullmatch(r"[0-9a-f]{64}", digest):
        raise ValueError(entry)
    return Covered(name, int(length), digest)


def body_digest(body):
    """What the next checkpoint's `previous` is for a BODY."""
    return hashlib.sha256(body.encode("ascii")).hexdigest()


def _coverable(name):
    """A file name a BODY can hold: printable ASCII without blanks, ':' or ','."""
    return name.isascii() and name.isprintable() and not any(char in name for char in " \t:,")


class PrefixHashes:
    """Per file of a folder, the bytes covered so far and the running SHA-256 of them; advance()
    reads only the bytes appended since. A file that became shorter, or was replaced by another
    (a file of another inode under its name), is hashed again from its start: its checkpoint
    then shows the change."""

    def __init__(self, folder):
        self.folder = folder
        self._files = {}  # name -> (length, hashlib object, (device, inode))

    def advance(self, name):
        """The Covered of the file now, None when it does not exist (or is no regular file).
        Raises OSError when it cannot be read."""
        path = os.path.join(self.folder, name)
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)  # a FIFO would wait
        except FileNotFoundError:
            self._files.pop(name, None)
            return None
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):  # a folder in its place, say: nothing brenlow wrote
            os.close(descriptor)
            return None
        with os.fdopen(descriptor, "rb", buffering=0) as file:
            length, running, inode = self._files.get(name, (0, None, None))
            if running is None or info.st_size < length or inode != (info.st_dev, info.st_ino):
                length, running = 0, hashlib.sha256()
            file.seek(length)
            while length < info.st_size:  # up to the size seen: a line written meanwhile waits
                data = file.read(min(READ_CHUNK, info.st_size - length))
                if not data:
                    break  # cut meanwhile: covered up to here
                running.update(data)
                length += len(data)
        self._files[name] = (length, running, (info.st_dev, info.st_ino))
        return Covered(name, length, running.copy().hexdigest())


def _last_whole_line(descriptor, size):
    """The last line of the log that ends with a line end (as text, without it) and whether
    bytes follow it (a line cut short); ("", False) for an empty log. Reads back from the end only
    as far as it must."""
    tail = b""
    end = size
    while end > 0:
        start = max(0, end - TAIL_CHUNK)
        tail = os.pread(descriptor, end - start, start) + tail
        end = start
        last_end = tail.rfind(b"\n")
        if last_end < 0:
            continue
        begin = tail.rfind(b"\n", 0, last_end)
        if begin >= 0 or end == 0:
            return tail[begin + 1:last_end].decode("ascii", "replace"), last_end + 1 < len(tail)
    return "", size > 0


def _write_all(descriptor, data):
    """One write of the whole line; a write cut short (a full disk) is taken back, so the log
    never ends in part of a line of this writer."""
    before = os.fstat(descriptor).st_size
    try:
        written = os.write(descriptor, data)
        if written != len(data):
            raise OSError(28, os.strerror(28))  # ENOSPC: what a short write to a file means
    except OSError:
        os.ftruncate(descriptor, before)
        raise


class CheckpointLog:
    """Appends checkpoints to a data folder's checkpoints.log with the records key, covering the
    files that each call names; what it covered is kept in its PrefixHashes, so each file is
    read once from where the previous checkpoint of this writer covered it."""

    def __init__(self, folder, key, clock=time.time):
        self.folder = folder
        self.path = os.path.join(folder, LOG_NAME)
        self.key = key
        self.hashes = PrefixHashes(folder)
        self._clock = clock
        self._named = {}  # name -> length of it in this writer's last checkpoint
        self._begun = False  # a checkpoint of this writer is in the log

    def append(self, names, every=False):
        """Covers the files named (in the folder; missing ones are passed over) in a new
        checkpoint: those whose length changed since this writer's last one, every one when
        `every` (and the first time). Returns the line written, None when no file changed and
        not `every`. Raises OSError or seal.SealError; the files are then covered again by the
        next call."""
        first = not self._begun
        every = every or first
        earlier = (last_covered(self.folder, names) or {}) if first else {}
        covered = []
        for name in names:
            if not _coverable(name):
                raise ValueError(f"{name!r} cannot be named in a checkpoint")
            now = _unchanged(self.folder, earlier.get(name)) or self.hashes.advance(name)
            if now is not None and (every or self._named.get(name) != now.length):
                covered.append(now)
        if not covered and not every:
            return None
        line = self._write(covered)
        self._begun = True
        self._named.update((item.name, item.length) for item in covered)
        return line

    def _write(self, covered):
        descriptor = os.open(self.path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            last, cut = _last_whole_line(descriptor, os.fstat(descriptor).st_size)
            if cut:
                _write_all(descriptor, b"\n")
            before = parse(last) if last else None
            seq = before.seq + 1 if before else 1
            previous = body_digest(before.body) if before else NO_PREVIOUS
            body = (f"{FORMAT} seq={seq} time={iso_utc(self._clock())} previous={previous} "
                    f"key={self.key.fingerprint} files={','.join(item.text() for item in covered)}")
            signature = base64.b64encode(self.key.sign(body.encode("ascii"))).decode("ascii")
            line = f"{body}\t{signature}\n"
            _write_all(descriptor, line.encode("ascii"))
            return line
        finally:
            os.close(descriptor)  # the lock with it


def _unchanged(folder, before):
    """`before` (the file's Covered in the log's last checkpoint naming it) when the file is still
    of that length, else None."""
    if before is None:
        return None
    try:
        info = os.stat(os.path.join(folder, before.name))
    except FileNotFoundError:
        return None
    return before if stat.S_ISREG(info.st_mode) and info.st_size == before.length else None


@dataclasses.dataclass(frozen=True)
class Uncovered:
    """Bytes of a file, from `start` to `end`, that no checkpoint covers."""
    name: str
    start: int
    end: int


def checkpoint_once(folder, key, names):
    """A checkpoint of the named files by a command (when no logger runs), each hashed from its
    start and named; returns the line. Raises OSError or seal.SealError."""
    return CheckpointLog(folder, key).append(names, every=True)


def after_command(folder, warn=None):
    """A checkpoint of audit.csv by a command that appended to it (a note, a user's change, a
    signature, a repair, a login), so that no logger finds those lines uncovered: the file hashed
    from its start, signed with the installation's records key in the pki folder of the
    environment ($BRENLOW_PKI, else ~/.config/brenlow/pki) when it is there (a command never
    makes one: the logger does, in the pki folder its settings name). A checkpoint that cannot be
    written is one line by `warn` (default: on stderr); the command's act stands."""
    if not os.path.exists(seal.key_path()):
        return None
    try:
        key = seal.records_key()
        seal.publish(key, folder)
        return checkpoint_once(folder, key, [audit.AUDIT_CSV])
    except seal.SealError as error:
        problem = str(error)
    except OSError as error:
        problem = f"{error.filename if isinstance(error.filename, str) else folder}: {error.strerror or error}"
    (warn or _warn)(f"warning: no checkpoint of {audit.path_in(folder)} written: {problem}")
    return None


def _warn(line):
    print(f"brenlow: {line}", file=sys.stderr)


def uncovered(folder, names):
    """The bytes of the named files past what the folder's checkpoints last covered of each (a
    writer stopped before its next checkpoint): [Uncovered], [] for a folder without
    checkpoints (nothing of it was ever covered, so nothing was left out)."""
    covered = last_covered(folder, names)
    if covered is None:
        return []
    left = []
    for name in names:
        try:
            size = os.stat(os.path.join(folder, name)).st_size
        except FileNotFoundError:
            continue
        start = covered[name].length if name in covered else 0
        if size > start:
            left.append(Uncovered(name, start, size))
    return left


def last_covered(folder, names):
    """Per file of `names`, the Covered of the last checkpoint naming it: read back from the
    log's end until each is found (or to the log's start), so a run's start reads no further back
    than the previous run's first checkpoint, which named every file there was. None when the
    folder has no checkpoint."""
    path = os.path.join(folder, LOG_NAME)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    wanted = set(names)
    found = {}
    any_checkpoint = False
    with os.fdopen(descriptor, "rb") as file:
        for line in _lines_backwards(file):
            checkpoint = parse(line.decode("ascii", "replace"))
            if checkpoint is None:
                continue
            any_checkpoint = True
            for item in checkpoint.files:
                found.setdefault(item.name, item)
            if wanted <= found.keys():
                break
    return found if any_checkpoint else None


def _lines_backwards(file):
    """The lines of a file that end with a line end, last first, without it."""
    end = file.seek(0, os.SEEK_END)
    rest = None  # the bytes before the last line end read so far; None until one is read
    while end > 0:
        start = max(0, end - TAIL_CHUNK)
        file.seek(start)
        data = file.read(end - start)
        end = start
        if rest is None:
            if b"\n" not in data:
                continue  # all of it after the last line end: a line cut short
            data = data[:data.rindex(b"\n")]
            rest = b""
        lines = (data + rest).split(b"\n")
        rest = lines[0]
        yield from reversed(lines[1:])
    if rest:
        yield rest


def last(folder):
    """The folder's last checkpoint (a Checkpoint, its signature not checked here), None when it
    has none."""
    try:
        descriptor = os.open(os.path.join(folder, LOG_NAME), os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    with os.fdopen(descriptor, "rb") as file:
        for line in _lines_backwards(file):
            checkpoint = parse(line.decode("ascii", "replace"))
            if checkpoint is not None:
                return checkpoint
    return None
