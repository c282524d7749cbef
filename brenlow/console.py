"""What a run prints: its lines on stdout, problems on stderr, and the readings as they come.

A closed pipe or a terminal gone only silences the stream it happened on: the run never ends
on its console. Above FAST readings a second a terminal would hold the logger back, so the
readings are then summed up in one line a second instead of one line each."""
import contextlib
import os
import sys
import time

from brenlow.records import iso_utc

FAST = 10.0         # readings a second above which lines are summed up
SUMMARY_EVERY = 1.0  # seconds between summing-up lines


class Console:
    def __init__(self, quiet=False, period=1.0, stdout=None, stderr=None, clock=time.monotonic):
        self._stdout = stdout or sys.stdout
        self._stderr = stderr or sys.stderr
        self._failed = set()
        self._quiet = quiet
        self._sum_up = 1.0 / period > FAST
        self._clock = clock
        self._since = 0           # readings since the last summing-up line
        self._next_line = None

    def _print(self, text, stream):
        if stream in self._failed:
            return
        try:
            print(text, file=stream, flush=True)
        except OSError:
            # Pointed at /dev/null, what is left in the stream's buffer cannot fail again at exit.
            self._failed.add(stream)
            with contextlib.suppress(OSError, ValueError), open(os.devnull, "w") as devnull:
                os.dup2(devnull.fileno(), stream.fileno())

    def say(self, text):
        self._print(text, self._stdout)

    def warn(self, text):
        self._print(f"brenlow: {text}", self._stderr)

    def reading(self, reading, meter=None):
        """A reading's line (of the named meter of a lab, if given)."""
        if self._quiet:
            return
        if not self._sum_up:
            self.say(_labelled(reading, meter))
            return
        self._since += 1
        now = self._clock()
        if self._next_line is None:
            self._next_line = now + SUMMARY_EVERY
        if now >= self._next_line:
            self.say(f"{self._since:>7} readings in the last {SUMMARY_EVERY + now - self._next_line:.1f} s; "
                     f"latest: {_labelled(reading, meter).strip()}")
            self._since = 0
            self._next_line = now + SUMMARY_EVERY


def _labelled(reading, meter):
    return _reading_line(reading) if meter is None else f"{meter:<12} {_reading_line(reading)}"


def _reading_line(reading):
    clock = iso_utc(reading.time)[11:24]
    if reading.status in ("ok", "temperature-nan"):
        window = (f"mean {reading.mean:.4f} ± {reading.se:.4f} (n {reading.samples})"
                  if reading.mean is not None else "")
        return f"{reading.number:>7}  {clock}  pH {reading.ph:.4f}  {reading.temperature:6.2f} °C  {window}"
    return f"{reading.number:>7}  {clock}  missed ({reading.status})"
