"""Work done in a child process of its own (os.fork), so that the caller goes on meanwhile.
The ops keep the interpreter lock for their whole run, so a thread would not let the caller
go on. The child ignores the stop signals (the parent decides when to stop and waits for it),
and hands its JSON-able results back through a pipe: ForkedCall for one call, ForkedServer for
a process that answers one request after another for as long as its caller runs."""
import ctypes
import json
import os
import select
import signal

from brenlow.core.stopping import STOP_SIGNALS

PR_SET_NAME = 15
_libc = ctypes.CDLL(None, use_errno=True)


def _leave_stopping_to_the_parent():
    signal.set_wakeup_fd(-1)
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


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
            _leave_stopping_to_the_parent()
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


class ForkedServer:
    """A child process that runs answer(request) for each request sent to it, one at a time, and
    sends back the result: a request and its answer are a JSON line each, through a pipe each way.
    It is named `name` (ps, top) and calls start() once before the first request. close() ends it
    and waits for it; once its caller is gone (the request pipe closed) it ends by itself, after
    the request under way."""

    def __init__(self, answer, name, start=lambda: None):
        requests, self._requests = os.pipe()
        self._answers, answers = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self._requests)
            os.close(self._answers)
            self._serve(answer, name, start, requests, answers)
        os.close(requests)
        os.close(answers)
        self._received = b""
        self._status = None

    @staticmethod
    def _serve(answer, name, start, requests, answers):
        status = 1
        try:
            _leave_stopping_to_the_parent()
            _libc.prctl(PR_SET_NAME, ctypes.c_char_p(name.encode()[:15]), 0, 0, 0)
            start()
            with os.fdopen(requests, "rb") as incoming, os.fdopen(answers, "wb") as outgoing:
                for line in incoming:
                    outgoing.write(json.dumps(answer(json.loads(line))).encode() + b"\n")
                    outgoing.flush()
            status = 0
        finally:
            os._exit(status)

    def ask(self, request):
        """Sends a request; its answer comes by answer(). A process that has ended reads none:
        answer() then says how it ended."""
        data = json.dumps(request).encode() + b"\n"
        try:
            while data:
                data = data[os.write(self._requests, data):]
        except BrokenPipeError:
            pass

    def answered(self):
        """The answer (or the process's end) is there to read: answer() does not wait for the work."""
        return bool(select.select([self._answers], [], [], 0)[0])

    def answer(self):
        """The answer to the request sent last, waiting for it; raises ChildProcessError when the
        process ended without one (it is waited for then)."""
        while not self._received.endswith(b"\n"):
            data = os.read(self._answers, 65536)
            if not data:
                raise ChildProcessError(f"ended without a result ({ending(self.close())})")
            self._received += data
        line, self._received = self._received, b""
        return json.loads(line)

    def close(self):
        """Ends the process (after the request under way) and waits for it; returns how it ended,
        as waitpid's status."""
        if self._status is None:
            os.close(self._requests)
            os.close(self._answers)
            _, self._status = os.waitpid(self.pid, 0)
        return self._status


def ending(status):
    """How a child process ended, from waitpid's status, in words."""
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exit status {os.waitstatus_to_exitcode(status)}"
