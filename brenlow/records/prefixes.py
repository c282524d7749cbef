"""A file held against what the checkpoints say of it: its SHA-256 at every length a checkpoint
names for it, the file read once from its start, in large blocks, hashed as it goes."""
import dataclasses
import hashlib
import os

BLOCK = 8 << 20  # bytes read and hashed at a time


@dataclasses.dataclass(frozen=True)
class Mark:
    """What one checkpoint says of a file: its first `length` bytes have the SHA-256 `sha256`."""
    length: int
    sha256: str
    seq: int
    time: str


@dataclasses.dataclass
class Held:
    """A file held against its marks: `size` its length when read, `covered` the last mark it
    matches (None: none), `broken` the first it does not (None: it matches every one), `short`
    whether it is broken by being shorter than that mark says."""
    size: int
    covered: Mark | None = None
    broken: Mark | None = None
    short: bool = False

    @property
    def good_to(self):
        """The bytes of the file the checkpoints vouch for."""
        return self.covered.length if self.covered else 0


def hold(path, marks, progress=lambda done: None):
    """The Held of the file at `path` against `marks` (sorted by length, then seq); `progress`
    is told the bytes read so far. Raises OSError (FileNotFoundError for a file that is gone)."""
    running = hashlib.sha256()
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    done = 0
    with open(path, "rb", buffering=0) as file:
        held = Held(os.fstat(file.fileno()).st_size)
        for mark in marks:
            while done < mark.length:
                read = file.readinto(view[:min(BLOCK, mark.length - done)])
                if not read:
                    break
                running.update(view[:read])
                done += read
                progress(done)
            if done < mark.length:
                held.broken, held.short = mark, True
                return held
            if running.hexdigest() != mark.sha256:
                held.broken = mark
                return held
            held.covered = mark
        held.size = max(held.size, done)
    return held
