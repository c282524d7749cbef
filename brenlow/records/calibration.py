"""A pH electrode's calibration, the arithmetic: buffers (pH, mV, °C) in, the electrode's slope
and offset out, judged against the meter's limits. Pure: no files, no clock.

The slope is the least-squares line of mV against pH (through both points for two buffers), as a
percentage of the Nernst slope ln(10)·R·T/F at the buffers' mean temperature; a glass electrode's
mV fall as the pH rises, so a slope of 100 % is a line falling by the Nernst slope per pH unit.
The same slope as mV per pH at 25 °C is its percentage of the Nernst slope at 25 °C. The offset
is the line's mV at pH 7. The figures are kept at DECIMALS, the declared decimals of the record."""
import dataclasses
import datetime
import json
import math

from brenlow.core.errors import UsageError

GAS_CONSTANT = 8.314462618     # J/(mol·K)
FARADAY = 96485.33212          # C/mol
ZERO_CELSIUS = 273.15          # K
NEUTRAL_PH = 7.0               # the offset is the line's mV here
REFERENCE_CELSIUS = 25.0       # the slope in mV/pH is told at this temperature
DECIMALS = {"slope": 1, "slope_mv": 2, "offset": 1}  # %, mV/pH at 25 °C, mV
PASS, FAIL = "pass", "fail"
# What a buffer's figures may be: (low, high) of pH, mV and °C.
BUFFER_RANGES = ((-2.0, 16.0), (-2000.0, 2000.0), (-10.0, 110.0))
BUFFER_FORM = "PH:MV:CELSIUS, e.g. 7.00:-2.1:25.0"


@dataclasses.dataclass(frozen=True)
class Buffer:
    ph: float
    mv: float
    celsius: float


@dataclasses.dataclass(frozen=True)
class Limits:
    """A calibration's limits, the meter's calibration-* keys (brenlow.settings.log_options)."""
    slope_min: float = 95.0                 # % of the Nernst slope, at least
    slope_mv: tuple = (53.5, 62.0)          # mV/pH at 25 °C, from, to
    offset_max: float = 30.0                # |mV| at pH 7, at most


@dataclasses.dataclass(frozen=True)
class Calibration:
    buffers: tuple
    slope: float        # % of the Nernst slope at the buffers' mean temperature
    slope_mv: float     # mV/pH at 25 °C
    offset: float       # mV at pH 7
    faults: tuple       # what is outside the limits, in words; none when it passes

    @property
    def result(self):
        return FAIL if self.faults else PASS


def nernst(celsius):
    """The Nernst slope in mV per pH unit at `celsius`."""
    return math.log(10) * GAS_CONSTANT * (celsius + ZERO_CELSIUS) / FARADAY * 1000.0


def buffer_of(text):
    """The Buffer of a --buffer PH:MV:CELSIUS text; a UsageError of one line for any other."""
    parts = text.split(":")
    try:
        if len(parts) != 3:
            raise ValueError
        values = [float(part) for part in parts]
    except ValueError:
        raise UsageError(f"--buffer {text!r}: give {BUFFER_FORM}") from None
    for value, (low, high), name in zip(values, BUFFER_RANGES, ("pH", "mV", "°C")):
        if not (math.isfinite(value) and low <= value <= high):
            raise UsageError(f"--buffer {text!r}: {name} {value:g} is outside {low:g} to {high:g}")
    return Buffer(*values)


def calibrated(buffers, limits=Limits()):
    """The Calibration of two or more buffers of different pH."""
    if len(buffers) < 2:
        raise UsageError("a calibration needs two buffers or more: give --buffer PH:MV:CELSIUS for each")
    count = len(buffers)
    mean_ph = sum(buffer.ph for buffer in buffers) / count
    mean_mv = sum(buffer.mv for buffer in buffers) / count
    spread = sum((buffer.ph - mean_ph) ** 2 for buffer in buffers)
    if spread < 1e-12:
        raise UsageError("the buffers' pH values are all the same: a calibration needs buffers of different pH")
    line = sum((buffer.ph - mean_ph) * (buffer.mv - mean_mv) for buffer in buffers) / spread
    celsius = sum(buffer.celsius for buffer in buffers) / count
    slope = round(-line / nernst(celsius) * 100.0, DECIMALS["slope"])
    slope_mv = round(-line / nernst(celsius) * nernst(REFERENCE_CELSIUS), DECIMALS["slope_mv"])
    offset = round(mean_mv + line * (NEUTRAL_PH - mean_ph), DECIMALS["offset"])
    faults = []
    if slope < limits.slope_min:
        faults.append(f"slope {slope:.1f} % below {limits.slope_min:g} %")
    if not limits.slope_mv[0] <= slope_mv <= limits.slope_mv[1]:
        faults.append(f"slope {slope_mv:.2f} mV/pH at 25 °C outside {limits.slope_mv[0]:g} to "
                      f"{limits.slope_mv[1]:g}")
    if abs(offset) > limits.offset_max:
        faults.append(f"offset {offset:+.1f} mV beyond ±{limits.offset_max:g} mV")
    return Calibration(tuple(buffers), slope, slope_mv, offset, tuple(faults))


def expired(expiry, day):
    """Whether a buffer lot whose --expiry is `expiry` (YYYY-MM-DD, or None) is past it on `day`
    (a datetime.date); a bad date is a UsageError."""
    if expiry is None:
        return False
    try:
        last = datetime.date.fromisoformat(expiry)
    except ValueError:
        raise UsageError(f"--expiry {expiry!r}: give the buffers' expiry date as YYYY-MM-DD") from None
    return day > last


def record_text(calibration, lot=None, expiry=None, is_expired=False, serial=None):
    """The calibration record's `new`: compact JSON of its buffers, figures and result, and the
    buffers' lot, expiry (and whether it had passed) and the electrode's serial."""
    return json.dumps({"buffers": [[buffer.ph, buffer.mv, buffer.celsius] for buffer in calibration.buffers],
                       "slope": calibration.slope, "slope_mv": calibration.slope_mv, "offset": calibration.offset,
                       "result": calibration.result, "faults": list(calibration.faults), "lot": lot,
                       "expiry": expiry, "expired": is_expired, "serial": serial},
                      separators=(",", ":"), ensure_ascii=False)
