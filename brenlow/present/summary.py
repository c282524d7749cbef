"""The numbers that sum up a run: readings taken and missed, mean pH with its standard error
(the op "average", arithmetic), extremes, temperature range."""
import dataclasses

from brenlow.core.records import clean_se, counted, iso_utc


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
