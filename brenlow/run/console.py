"""What a run prints: its lines on stdout, problems on stderr, and the readings as they come.

A closed pipe or a terminal gone only silences the stream it happened on: the run never ends
on its console. Above FAST readings a second a terminal would hold the logger back, so the
readings are then summed up in one line a second instead of one line each.

A lab prints a status table instead (status_table): on a terminal it is redrawn in place (ANSI
cursor movement), the other lines printed above it; to a file or a pipe each table is plain
lines. Alarm lines are printed also with --quiet."""
import contextlib
import os
import shutil
import sys
import time

from brenlow.core.records import iso_utc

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
        self._table = []          # the status table's lines as last drawn in place
        self._drawn = 0           # lines of it on the terminal now
        self._in_place = _is_terminal(self._stdout)

    def _print(self, text, stream):
        if stream in self._failed:
            return
        if self._drawn:
            self._erase_table()
            self._write(text, stream)
            self._draw_table()
            return
        self._write(text, stream)

    def _write(self, text, stream):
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

    def alarm(self, text):
        """An alarm event's line: printed also with --quiet."""
        self.say(text)

    # The lab's status table -----------------------------------------------------------------

    def status_table(self, lines):
        """A new status table: in place of the last one on a terminal, else as plain lines."""
        if self._quiet:
            return
        if not self._in_place:
            for line in lines:
                self._write(line, self._stdout)
            return
        self._erase_table()
        width = shutil.get_terminal_size().columns
        self._table = [line[:max(width - 1, 20)] for line in lines]
        self._draw_table()

    def end_table(self):
        """Leaves the last table on the terminal as it is: lines after it follow it."""
        self._table = []
        self._drawn = 0

    def _erase_table(self):
        if self._drawn and self._stdout not in self._failed:
            with contextlib.suppress(OSError, ValueError):
                self._stdout.write(f"\x1b[{self._drawn}F\x1b[J")
        self._drawn = 0

    def _draw_table(self):
        if self._table and self._stdout not in self._failed:
            self._write("\n".join(self._table), self._stdout)
            self._drawn = len(self._table)

    def reading(self, reading):
        """A reading's line."""
        if self._quiet:
            return
        if not self._sum_up:
            self.say(_reading_line(reading))
            return
        self._since += 1
        now = self._clock()
        if self._next_line is None:
            self._next_line = now + SUMMARY_EVERY
        if now >= self._next_line:
            self.say(f"{self._since:>7} readings in the last {SUMMARY_EVERY + now - self._next_line:.1f} s; "
                     f"latest: {_reading_line(reading).strip()}")
            self._since = 0
            self._next_line = now + SUMMARY_EVERY


def _is_terminal(stream):
    try:
        return stream.isatty() and os.environ.get("TERM", "") not in ("", "dumb")
    except (AttributeError, ValueError, OSError):
        return False


def lab_status_lines(header, rows):
    """The lab's status table: a header line, then one line per meter. Each row is (meter, the
    latest Reading or None, status, alarms text)."""
    table = [("meter", "pH", "mean ± SE", "°C", "status", "alarms")]
    for meter, reading, status, alarms in rows:
        ph = mean = temperature = ""
        if reading is not None:
            if reading.ph == reading.ph:
                ph = f"{reading.ph:.4f}"
            if reading.mean is not None:
                mean = f"{reading.mean:.4f}" + (f" ± {reading.se:.4f}" if reading.se is not None else "")
            if reading.temperature == reading.temperature:
                temperature = f"{reading.temperature:.2f}"
        table.append((meter, ph, mean, temperature, status, alarms))
    widths = [max(len(row[column]) for row in table) for column in range(len(table[0]))]
    return [header] + ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in table]


def _reading_line(reading):
    clock = iso_utc(reading.time)[11:24]
    if reading.status in ("ok", "temperature-nan"):
        window = (f"mean {reading.mean:.4f} ± {reading.se:.4f} (n {reading.samples})"
                  if reading.mean is not None else "")
        return f"{reading.number:>7}  {clock}  pH {reading.ph:.4f}  {reading.temperature:6.2f} °C  {window}"
    return f"{reading.number:>7}  {clock}  missed ({reading.status})"
