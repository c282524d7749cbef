"""When the logger writes its queued readings to DuckDB: after a count of readings or after a
time, as `--flush-every` says ("10" or "2s"). A write opens, writes and closes the file (tens
of milliseconds), so a count never makes more than one write a second."""
import dataclasses
import math
import re

MIN_INTERVAL = 1.0   # seconds between two writes triggered by the count
_TEXT = re.compile(r"(?P<count>[0-9]+)|(?P<seconds>[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)s")


@dataclasses.dataclass(frozen=True)
class FlushRule:
    count: int | None = None      # write once this many readings are queued ...
    seconds: float | None = None  # ... or once the oldest queued reading waited this long

    def __str__(self):
        return str(self.count) if self.count is not None else f"{self.seconds:g}s"

    def due(self, queued, oldest_age, since_last_write):
        """Whether to write now: `queued` readings waiting, the oldest for `oldest_age` seconds,
        `since_last_write` seconds after the previous write."""
        if not queued:
            return False
        if self.count is not None:
            return queued >= self.count and since_last_write >= MIN_INTERVAL
        return oldest_age >= self.seconds


def parse(text):
    """'10' -> 10 readings, '2s' / '0.5s' -> seconds; None when the text is neither."""
    match = _TEXT.fullmatch(text.strip())
    if match is None:
        return None
    if match["count"] is not None:
        return FlushRule(count=int(match["count"]))
    return FlushRule(seconds=float(match["seconds"]))


def acceptable(rule, max_seconds):
    """A rule a run can keep: at least one reading, or a positive finite time the clocks hold."""
    if rule.count is not None:
        return 1 <= rule.count <= 10**9
    return math.isfinite(rule.seconds) and 0 < rule.seconds <= max_seconds
