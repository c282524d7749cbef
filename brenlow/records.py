"""One reading as the run records it, and its forms in the CSV file and the database."""
import dataclasses
import datetime
import math


def iso_utc(epoch_seconds):
    """ISO 8601 UTC time with milliseconds, e.g. 2026-12-14T07:35:12.345Z."""
    moment = datetime.datetime.fromtimestamp(epoch_seconds, datetime.UTC)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def epoch_of(text):
    """Seconds since the epoch of an ISO 8601 time as iso_utc writes it."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def number_or_none(value):
    return None if value is None or math.isnan(value) else value


@dataclasses.dataclass
class Reading:
    number: int          # the reading's slot in the schedule, from 1; skipped slots leave gaps
    time: float          # UTC, seconds since the epoch
    ph: float            # NaN when not read
    temperature: float   # degrees Celsius, NaN when not read
    mean: float | None   # the window's mean after this reading (None before any pH)
    se: float | None     # its standard error
    samples: int         # readings in the window
    status: str          # ok, temperature-nan, ph-nan or connect-failed

    def csv_row(self, run_id, meter):
        """The row csv_sink writes (its keys are CSV_COLUMNS): empty cells for values not read."""
        def cell(value):
            value = number_or_none(value)
            return "" if value is None else value
        return {"time": iso_utc(self.time), "run_id": run_id, "meter": meter, "reading": self.number,
                "ph": cell(self.ph),
                "temperature_c": cell(self.temperature), "window_mean_ph": cell(self.mean),
                "window_se": cell(self.se), "window_samples": self.samples, "status": self.status}


CSV_COLUMNS = ("time", "run_id", "meter", "reading", "ph", "temperature_c", "window_mean_ph", "window_se",
               "window_samples", "status")

ROUNDING = 1e-12  # relative size below which a standard error is rounding noise


def clean_se(mean, se):
    """A standard error within rounding of zero (a constant meter's readings) as exactly 0."""
    if mean is None or se is None:
        return se
    return 0.0 if abs(se) <= ROUNDING * max(1.0, abs(mean)) else se


def counted(count, noun, plural=None):
    """'1 reading', '3 readings'."""
    return f"{count} {noun}" if count == 1 else f"{count} {plural or noun + 's'}"


def number_ranges(numbers):
    """'3-5, 9' for [3, 4, 5, 9]."""
    ranges = []
    for number in sorted(numbers):
        if ranges and number == ranges[-1][1] + 1:
            ranges[-1][1] = number
        else:
            ranges.append([number, number])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)
