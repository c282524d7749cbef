"""A run's readings in memory, column by column (NaN where a value is missing), for the
summary and the plot."""
import array
import math


class RunSeries:
    def __init__(self, run_id):
        self.run_id = run_id
        self.time = array.array("d")         # UTC seconds since the epoch
        self.ph = array.array("d")
        self.temperature = array.array("d")  # degrees Celsius
        self.mean = array.array("d")         # window mean after each reading
        self.se = array.array("d")           # its standard error
        self.missed = 0                      # failed readings and skipped slots

    def add(self, reading):
        """Adds a reading (brenlow.core.reading.Reading)."""
        def number(value):
            return math.nan if value is None else value
        self.time.append(reading.time)
        self.ph.append(number(reading.ph))
        self.temperature.append(number(reading.temperature))
        self.mean.append(number(reading.mean))
        self.se.append(number(reading.se))

    @property
    def taken(self):
        return sum(1 for value in self.ph if not math.isnan(value))

    def valid_ph(self):
        return [value for value in self.ph if not math.isnan(value)]

    def valid_temperature(self):
        return [value for value in self.temperature if not math.isnan(value)]
