"""Orderly stop on SIGINT, SIGTERM and SIGHUP: the signal only sets a flag, and waits in the
logger wake up at once, so the current reading finishes and the run ends cleanly."""
import os
import select
import signal
import time

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class StopSignals:
    """Context manager installing the handlers; `requests` counts the signals received."""

    def __init__(self):
        self.requests = 0
        self.last = None

    def __enter__(self):
        self._read_end, self._write_end = os.pipe()
        os.set_blocking(self._write_end, False)
        self._previous_fd = signal.set_wakeup_fd(self._write_end, warn_on_full_buffer=False)
        self._previous = {number: signal.signal(number, self._handle) for number in STOP_SIGNALS}
        return self

    def __exit__(self, *exc):
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        signal.set_wakeup_fd(self._previous_fd)
        os.close(self._read_end)
        os.close(self._write_end)
        return False

    def _handle(self, number, frame):
        self.requests += 1
        self.last = signal.Signals(number).name

    @property
    def requested(self):
        return self.requests > 0

    def sleep_until(self, deadline, *, more_than=0):
        """Sleeps until the monotonic `deadline` or until more than `more_than` signals came."""
        while self.requests <= more_than:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            ready, _, _ = select.select([self._read_end], [], [], remaining)
            if ready:
                os.read(self._read_end, 512)
