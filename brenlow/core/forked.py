"""A call run in a child process of its own (os.fork), so that the caller goes on meanwhile.
The ops keep the interpreter lock for their whole run, so a thread would not let the caller
go on. The child ignores the stop signals (the parent decides when to stop and waits for it),
and hands its JSON-able result back through a pipe."""
import json
import os
import signal

from brenlow.core.stopping import STOP_SIGNALS


class ForkedCall:
    def __init__(self, call):
        read_end, write_end = os.pipe()
        self._pid = os.fork()
        if self._pid == 0:
            os.close(read_end)
            self._child(call, write_end)
        os.close(write_end)
        self._read_end = read_end
        self._status = None

    @staticmethod
    def _child(call, write_end):
        status = 1
        try:
            signal.set_wakeup_fd(-1)
            for number in STOP_SIGNALS:
                signal.signal(number, signal.SIG_IGN)
            data = json.dumps(call()).encode()
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(data)
            status = 0
        finally:
            os._exit(status)

    def finished(self):
        if self._status is None:
            pid, status = os.waitpid(self._pid, os.WNOHANG)
            if pid:
                self._status = status
        return self._status is not None

    def result(self):
        """The call's result, waiting for the child; raises ChildProcessError when it gave none."""
        with os.fdopen(self._read_end, "rb") as pipe:
            data = pipe.read()  # before waiting: a result larger than the pipe holds blocks the child
        if self._status is None:
            _, self._status = os.waitpid(self._pid, 0)
        if not data:
            raise ChildProcessError(f"the writing process ended without a result ({ending(self._status)})")
        return json.loads(data)


def ending(status):
    """How a child process ended, from waitpid's status, in words."""
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exit status {os.waitstatus_to_exitcode(status)}"
