"""Every option of `brenlow log`, declared once: its key (the TOML key, and the option without
its dashes), the values it takes, its default, its check and its help. The argument parser, the
config file's keys and the run's settings are all made from OPTIONS."""
import dataclasses
import math
import re
from urllib.parse import urlsplit

from brenlow import flush_rule
from brenlow.errors import UsageError
from brenlow.meter_defaults import DEFAULT_ENDPOINT, DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE

METHODS = ("arithmetic", "harmonic", "geometric")
RUN_ID_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")
MIN_PERIOD = 0.001
MAX_PERIOD = 86400.0               # a day
MAX_DURATION = 10 * 366 * 86400.0  # ten years
MAX_COUNT = 10**9                  # readings, window


@dataclasses.dataclass(frozen=True)
class Option:
    key: str
    types: type | tuple          # what the config file may hold
    default: object
    check: object                # value -> bool
    hint: str                    # what a good value looks like, for the error
    help: str
    metavar: str | None = None   # None: a switch
    parse: object = str          # command-line text -> value (None when it is no such value)
    choices: tuple | None = None
    exclusive: str | None = None  # options of one group exclude each other
    default_text: str | None = None

    @property
    def field(self):
        return self.key.replace("-", "_")


def _between(low, high):
    return lambda value: math.isfinite(value) and low <= value <= high


def _count(value):
    return 1 <= value <= MAX_COUNT


def _text(value):
    return value.strip() != ""


def _run_id(value):
    return RUN_ID_PATTERN.fullmatch(value) is not None


def _endpoint(value):
    try:
        parts = urlsplit(value)
        return parts.scheme == "opc.tcp" and bool(parts.hostname)
    except ValueError:
        return False


def _flush(value):
    rule = flush_rule.parse(str(value))
    return rule is not None and flush_rule.acceptable(rule, MAX_DURATION)


def _number(text):
    try:
        return float(text)
    except ValueError:
        return None


def _whole(text):
    try:
        return int(text)
    except ValueError:
        return None


OPTIONS = (
    Option("endpoint", str, DEFAULT_ENDPOINT, _endpoint, "an opc.tcp URL such as opc.tcp://HOST:4840/PATH",
           "OPC UA endpoint of the meter", "URL"),
    Option("ph-node", str, DEFAULT_PH_NODE, _text, "a node id such as ns=2;s=Meter.pH", "pH node id", "NODE"),
    Option("temperature-node", str, DEFAULT_TEMPERATURE_NODE, _text, "a node id such as ns=2;s=Meter.temperature",
           "temperature node id", "NODE"),
    Option("period", (int, float), 1.0, _between(MIN_PERIOD, MAX_PERIOD),
           f"seconds, from {MIN_PERIOD:g} to {MAX_PERIOD:g}", "seconds between readings", "S", _number),
    Option("readings", int, None, _count, f"a whole number from 1 to {MAX_COUNT}",
           "stop after N scheduled readings, taken or missed", "N", _whole, exclusive="length",
           default_text="until stopped"),
    Option("duration", (int, float), None, _between(MIN_PERIOD, MAX_DURATION),
           f"seconds, above 0 and at most {MAX_DURATION:g} (ten years)", "stop after S seconds", "S", _number,
           exclusive="length", default_text="until stopped"),
    Option("window", int, 60, _count, f"a whole number from 1 to {MAX_COUNT}", "readings in the moving window",
           "N", _whole),
    Option("method", str, "arithmetic", lambda value: value in METHODS, "one of " + ", ".join(METHODS),
           "mean of the window", choices=METHODS, metavar="METHOD"),
    Option("out", str, "brenlow-data", _text, "a folder", "folder with readings.csv and brenlow.duckdb", "DIR"),
    Option("run-id", str, None, _run_id, "1 to 64 letters, digits, '_' or '-', starting with a letter or digit",
           "name of the run", "ID", default_text="its UTC start time"),
    Option("simulate", bool, False, lambda value: True, "true or false",
           "start the virtual pH meter on a free loopback port and read it", default_text="off"),
    Option("flush-every", (int, str), flush_rule.FlushRule(count=10), _flush,
           "a count of readings such as 10, or seconds such as 2s",
           "DuckDB writes: every N readings (at most one write a second) or every S seconds (Ss); the CSV "
           "file gets every reading at once", "N|Ss", str),
)
BY_KEY = {option.key: option for option in OPTIONS}


def _stored(option, value):
    """The checked value as the settings keep it."""
    if option.key == "flush-every":
        return flush_rule.parse(str(value))
    return float(value) if option.types == (int, float) else value


def check_value(key, value, where):
    """The value for `key`, checked; `where` names its source in the error."""
    option = BY_KEY[key]
    if isinstance(value, bool) and option.types is not bool:
        ok = False
    elif isinstance(value, str) and "\0" in value:
        raise UsageError(f"{where}: the value for {key} holds a NUL character")
    else:
        ok = isinstance(value, option.types) and option.check(value)
    if not ok:
        raise UsageError(f"{where}: bad value {value!r} for {key}: {option.hint}")
    return _stored(option, value)


def _planned_readings(self):
    """Scheduled readings of the run (taken or missed), or None to run until stopped."""
    if self.readings is not None:
        return self.readings
    if self.duration is not None:
        return max(1, math.ceil(self.duration / self.period - 1e-9))
    return None


LogSettings = dataclasses.make_dataclass(
    "LogSettings", [(option.field, object, dataclasses.field(default=option.default)) for option in OPTIONS],
    namespace={"planned_readings": _planned_readings, "__module__": __name__})
