"""The numbers that sum up a run: readings taken and missed, mean pH with its standard error
(arithmetic), extremes, temperature range; of a stored run's readings through the op "average",
or kept up to date reading by reading while the logger takes them."""
import dataclasses
import math

from brenlow.core.records import clean_se, counted, iso_utc, standard_error


@dataclasses.dataclass
class Summary:
    run_id: str
    taken: int
    missed: int
    started: float | None = None
    ended: float | None = None
    mean: float | None = None
    se: float | None = None
    min_ph: float | None = None
    max_ph: float | None = None
    min_temperature: float | None = None
    max_temperature: float | None = None

    def ph_text(self):
        if self.mean is None:
            return "no pH readings"
        se = f"{self.se:.4f}" if self.se == 0 or self.se >= 0.0001 else f"{self.se:.1e}"
        return f"mean pH {self.mean:.4f} ± {se} (SE), min {self.min_ph:.4f}, max {self.max_ph:.4f}"

    def temperature_text(self):
        if self.min_temperature is None:
            return "no temperature readings"
        return f"temperature {self.min_temperature:.2f} to {self.max_temperature:.2f} °C"

    def counts_text(self):
        return f"{counted(self.taken, 'reading')} taken, {self.missed} missed"

    def lines(self):
        span = ""
        if self.started is not None:
            span = f" from {iso_utc(self.started)} to {iso_utc(self.ended)}"
        return [f"run {self.run_id}: {self.counts_text()}{span}", "  " + self.ph_text(),
                "  " + self.temperature_text()]


def summarize(host, series):
    summary = Summary(series.run_id, series.taken, series.missed)
    if len(series.time):
        summary.started, summary.ended = series.time[0], series.time[-1]
    ph = series.valid_ph()
    if ph:
        stats = host.run_op("average", {"values": ph, "averageMethod": "arithmetic"})
        summary.mean, summary.se = stats["mean"], clean_se(stats["mean"], stats["se"])
        summary.min_ph, summary.max_ph = min(ph), max(ph)
    temperature = series.valid_temperature()
    if temperature:
        summary.min_temperature, summary.max_temperature = min(temperature), max(temperature)
    return summary


class RunningSummary:
    """A run's Summary kept up to date reading by reading in memory that does not grow with the
    run: the counts, the times of the first and last reading, the extremes, and the pH's mean
    with the sum of squared distances from it (Welford's update), so that the mean and its
    standard error are those of every reading, to rounding."""

    def __init__(self, run_id):
        self.run_id = run_id
        self.taken = 0
        self.missed = 0          # failed readings and skipped slots
        self.first = self.last = None
        self.mean = self.m2 = 0.0
        self.min_ph = self.max_ph = None
        self.min_temperature = self.max_temperature = None

    def add(self, reading):
        """Adds a reading (brenlow.core.reading.Reading); one without a pH counts as missed."""
        if self.first is None:
            self.first = reading.time
        self.last = reading.time
        ph, temperature = reading.ph, reading.temperature
        if math.isnan(ph):
            self.missed += 1
        else:
            self.taken += 1
            step = ph - self.mean
            self.mean += step / self.taken
            self.m2 += step * (ph - self.mean)
            self.min_ph, self.max_ph = _widened(self.min_ph, self.max_ph, ph)
        if not math.isnan(temperature):
            self.min_temperature, self.max_temperature = _widened(self.min_temperature, self.max_temperature,
                                                                  temperature)

    def skipped(self, slots):
        self.missed += slots

    def summary(self):
        found = Summary(self.run_id, self.taken, self.missed, self.first, self.last,
                        min_ph=self.min_ph, max_ph=self.max_ph, min_temperature=self.min_temperature,
                        max_temperature=self.max_temperature)
        if self.taken:
            found.mean, found.se = self.mean, standard_error(self.taken, self.mean, self.m2)
        return found


def _widened(low, high, value):
    """The range from `low` to `high` (None, None: no value yet) taking in `value`."""
    return (value, value) if low is None else (min(low, value), max(high, value))
