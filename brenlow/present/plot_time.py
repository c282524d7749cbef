"""The plot's time axis: wall-clock ticks at round local (or UTC) times, their labels, and the
name of the zone they are in."""
import datetime
import math

# Tick steps in seconds; the one giving nearest to TICKS ticks (and at most MAX_TICKS) is taken.
STEPS = (0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
         86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400)
TICKS, MAX_TICKS = 6, 9


class Clock:
    """Times as the plot shows them: local time (the zone named), or UTC."""

    def __init__(self, utc=False):
        self.utc = utc

    def moment(self, t):
        return datetime.datetime.fromtimestamp(t, datetime.UTC if self.utc else None).astimezone(
            datetime.UTC if self.utc else None)

    def zone(self, t):
        """'UTC', or the local zone's name with its offset, e.g. 'CET, UTC+01:00'."""
        moment = self.moment(t)
        offset = moment.utcoffset() or datetime.timedelta(0)
        name = moment.tzname() or ""
        if self.utc or (offset == datetime.timedelta(0) and name in ("UTC", "GMT", "")):
            return "UTC"
        sign = "+" if offset >= datetime.timedelta(0) else "-"
        minutes = abs(int(offset.total_seconds())) // 60
        return f"{name}, UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"

    def ticks(self, low, high):
        """(tick times, step) at round clock times covering [low, high]."""
        span = max(high - low, 1e-3)
        fitting = [step for step in STEPS if span / step <= MAX_TICKS] or [STEPS[-1]]
        step = min(fitting, key=lambda step: abs(span / step - TICKS))
        offset = (self.moment(low).utcoffset() or datetime.timedelta(0)).total_seconds()
        first = math.ceil((low + offset) / step - 1e-9) * step - offset
        count = int((high - first) / step + 1e-9) + 1
        return [first + i * step for i in range(max(count, 0))], step

    def label(self, t, step, with_day):
        moment = self.moment(t)
        if step >= 86400:
            return moment.strftime("%b %d")
        text = moment.strftime("%H:%M" if step >= 60 else "%H:%M:%S")
        if step < 1:
            text += f".{moment.microsecond // 100000}"
        return moment.strftime("%b %d ") + text if with_day else text

    def spans_days(self, low, high):
        return self.moment(low).date() != self.moment(high).date()

    def day(self, t):
        return self.moment(t).strftime("%Y-%m-%d")


def duration_text(seconds):
    """'13 s', '4.5 min', '2.1 h', '3.0 days'."""
    if seconds < 90:
        return f"{seconds:.0f} s"
    if seconds < 5400:
        return f"{seconds / 60:.1f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} h"
    return f"{seconds / 86400:.1f} days"
