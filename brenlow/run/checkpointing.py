"""The logger's checkpoints (brenlow.trail.checkpoints): the records key found or made before any
process is forked, the bytes a stopped logger left past the folder's last checkpoint recorded in
the audit trail (kind "uncovered"), then a checkpoint at the start covering every file, one at
each full minute of the wall clock (CHECKPOINT_EVERY of brenlow.trail.checkpoints) naming the
files that grew, and one after the run's last writes.

The checkpoints are hashed and written by a child process of their own (ForkedServer), which
keeps each file's running hash between them, so that hashing a large folder at the start delays
no reading. A checkpoint that cannot be written (a full disk, a key that cannot be read) never
stops the run: one line when it begins failing and one when checkpoints are written again, and
another try at the next minute. After each checkpoint the lab's on-checkpoint program runs with
the line in BRENLOW_CHECKPOINT and the log's path in BRENLOW_CHECKPOINT_FILE (alarms.program:
never waited for)."""
import math
import os
import time

from brenlow.alarms.program import Program, Request
from brenlow.core.forked import ForkedServer
from brenlow.core.pki import inside
from brenlow.storage import run_ids
from brenlow.trail import audit, checkpoints, seal

PROCESS_NAME = "brenlow seal"  # the checkpoints' process (ps, top)
ENV_LINE = "BRENLOW_CHECKPOINT"
ENV_FILE = "BRENLOW_CHECKPOINT_FILE"


class Checkpointing:
    """The checkpoints of one run of the logger over `files` (storage.locations.OutputFiles), a
    context manager whose end writes the run's last checkpoint. Made before the meters' workers and the run's other processes are forked,
    and before anything is written into the folder: it finds or makes the key, records what the
    previous logger left uncovered and starts the checkpoints' process, which writes the first
    checkpoint meanwhile."""

    def __init__(self, files, settings, console, clock=time.time, monotonic=time.monotonic):
        self._files = files
        self._pki = settings.pki
        self._console = console
        self._clock = clock
        self._monotonic = monotonic
        self.path = os.path.join(files.folder, checkpoints.LOG_NAME)
        self._problem = None      # why the last checkpoint failed, while it does
        self._log = None          # the checkpoints' process's CheckpointLog, once it has the key
        try:
            self._log = checkpoints.CheckpointLog(files.folder, self._key(console.say), clock)
        except seal.SealError:
            pass  # said by the first checkpoint, which tries again
        self._record_uncovered()
        self._server = None
        self._asked = False
        self._next = None         # when the next checkpoint is due (monotonic clock)
        self.program = None
        if settings.on_checkpoint:
            self.program = Program(settings.on_checkpoint, "on-checkpoint", console.warn, waiting="checkpoints")
        self._ask(every=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """The run's last checkpoint, after its last writes and its stop's audit record, also of
        a run that failed (waited for); then the process ended, and the on-checkpoint program
        given its time."""
        if self._asked:
            self._take()
        self._ask()
        self._take()
        if self._server is not None:
            self._server.close()
            self._server = None
        if self.program is not None:
            self.program.finish()

    def _key(self, say):
        key = seal.records_key(self._pki, say=say)
        seal.publish(key, self._files.folder)
        if inside(key.path, self._files.folder):
            self._console.warn(f"warning: the records key {key.path} lies in the data folder and is copied with it: "
                               f"whoever has a copy can sign checkpoints of changed files; move it to a folder outside "
                               f"and name that folder in the key pki")
        return key

    def _record_uncovered(self):
        """Appends an audit record for each file's bytes past the last checkpoint, which the
        first checkpoint now covers; none while another logger writes into the folder (the bytes
        since its last checkpoint are its own, covered by its next)."""
        if run_ids.running(self._files.folder):
            return
        try:
            found = checkpoints.uncovered(self._files.folder, self._files.checkpointed())
        except OSError as error:
            self._console.warn(f"warning: cannot read {self.path} for the bytes its last checkpoint left out: "
                               f"{error.strerror}")
            return
        if not found:
            return
        records = [audit.Record("uncovered", item.name, old=str(item.start), new=str(item.end),
                                reason="bytes past what the folder's checkpoints covered (a logger stopped before "
                                       "its next checkpoint, or bytes written without one), covered by this run's "
                                       "first checkpoint")
                   for item in found]
        try:
            audit.append(self._files.folder, records)
        except audit.AuditError as error:
            self._console.warn(f"warning: {error}")
        for item in found:
            self._console.warn(f"warning: {item.name}: bytes {item.start} to {item.end} lay past what the folder's "
                               f"checkpoints covered (a logger stopped before its next one?): recorded in "
                               f"{audit.AUDIT_CSV}, covered by this run's first checkpoint")

    def _answer(self, request):
        """A checkpoint, in the checkpoints' process."""
        try:
            if self._log is None:
                self._log = checkpoints.CheckpointLog(self._files.folder, self._key(self._console.say), self._clock)
            return {"line": self._log.append(self._files.checkpointed(), every=request["every"])}
        except seal.SealError as error:
            return {"problem": str(error)}
        except OSError as error:
            where = error.filename if isinstance(error.filename, str) else self.path
            return {"problem": f"cannot write a checkpoint ({where}: {error.strerror or error})"}

    def _ask(self, every=False):
        if self._server is None:
            self._server = ForkedServer(self._answer, PROCESS_NAME)
        self._server.ask({"every": every})
        self._asked = True
        now = self._clock()
        period = checkpoints.CHECKPOINT_EVERY
        self._next = self._monotonic() + (math.floor(now / period) + 1) * period - now

    def tick(self):
        """Takes in a checkpoint written, and asks for the next when it is due."""
        if self.program is not None:
            self.program.poll()
        if self._asked and self._server.answered():
            self._take()
        if not self._asked and self._monotonic() >= self._next:
            self._ask()

    def _take(self):
        self._asked = False
        try:
            answer = self._server.answer()
        except ChildProcessError as error:
            self._server = None  # the next checkpoint starts a new process
            answer = {"problem": f"its process {error}"}
        problem = answer.get("problem")
        if problem is not None:
            if problem != self._problem:
                self._console.warn(f"warning: no checkpoint written to {self.path}: {problem}; the readings go on, "
                                   f"and a checkpoint is tried again each minute")
            self._problem = problem
            return
        if self._problem is not None:
            self._console.say(f"checkpoints are written to {self.path} again")
            self._problem = None
        line = answer["line"]
        if line is not None and self.program is not None:
            self.program.ask(Request(line, {ENV_LINE: line.rstrip("\n"), ENV_FILE: os.path.abspath(self.path)},
                                     f"checkpoint {checkpoints.parse(line).seq}"))
