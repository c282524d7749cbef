"""Settings of `brenlow log`: defaults, then a TOML file (--config), then the command line."""
import dataclasses
import math
import re
import tomllib
from urllib.parse import urlsplit

from brenlow.errors import UsageError

DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/VirtualPhServer"
DEFAULT_PH_NODE = "ns=2;s=VirtualPhMeter01.pH"
DEFAULT_TEMPERATURE_NODE = "ns=2;s=VirtualPhMeter01.temperature"
METHODS = ("arithmetic", "harmonic", "geometric")
RUN_ID_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")


@dataclasses.dataclass
class LogSettings:
    endpoint: str = DEFAULT_ENDPOINT
    ph_node: str = DEFAULT_PH_NODE
    temperature_node: str = DEFAULT_TEMPERATURE_NODE
    period: float = 1.0
    readings: int | None = None
    duration: float | None = None
    window: int = 60
    method: str = "arithmetic"
    out: str = "brenlow-data"
    run_id: str | None = None
    simulate: bool = False
    flush_every: int = 10

    def planned_readings(self):
        """Scheduled readings of the run (taken or missed), or None to run until stopped."""
        if self.readings is not None:
            return self.readings
        if self.duration is not None:
            return max(1, math.ceil(self.duration / self.period - 1e-9))
        return None


# Key (in the file, and the option without its dashes) -> (field, accepted types, check, hint).
def _positive_number(value):
    return math.isfinite(value) and value > 0


def _positive_integer(value):
    return value >= 1


def _text(value):
    return value.strip() != ""


def _method(value):
    return value in METHODS


def _run_id(value):
    return RUN_ID_PATTERN.fullmatch(value) is not None


def _endpoint(value):
    parts = urlsplit(value)
    return parts.scheme == "opc.tcp" and bool(parts.hostname)


KEYS = {
    "endpoint": ("endpoint", str, _endpoint, "an opc.tcp URL such as opc.tcp://HOST:4840/PATH"),
    "ph-node": ("ph_node", str, _text, "a node id such as ns=2;s=Meter.pH"),
    "temperature-node": ("temperature_node", str, _text, "a node id such as ns=2;s=Meter.temperature"),
    "period": ("period", (int, float), _positive_number, "seconds, a number above 0"),
    "readings": ("readings", int, _positive_integer, "a whole number of at least 1"),
    "duration": ("duration", (int, float), _positive_number, "seconds, a number above 0"),
    "window": ("window", int, _positive_integer, "a whole number of at least 1"),
    "method": ("method", str, _method, "one of " + ", ".join(METHODS)),
    "out": ("out", str, _text, "a folder"),
    "run-id": ("run_id", str, _run_id, "1 to 64 letters, digits, '_' or '-', starting with a letter or digit"),
    "simulate": ("simulate", bool, lambda value: True, "true or false"),
    "flush-every": ("flush_every", int, _positive_integer, "a whole number of at least 1"),
}


def check_value(key, value, where):
    """The value for `key`, checked; `where` names its source in the error."""
    _, types, check, hint = KEYS[key]
    if isinstance(value, bool) and types is not bool:
        ok = False
    else:
        ok = isinstance(value, types) and check(value)
    if not ok:
        raise UsageError(f"{where}: bad value {value!r} for {key}: {hint}")
    return float(value) if types == (int, float) else value


def read_config_file(path):
    """The keys of a TOML config file, checked."""
    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise UsageError(f"cannot read config file {path}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise UsageError(f"config file {path} is not valid TOML: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as error:
        raise UsageError(f"config file {path} is not valid TOML: {error}") from None
    values = {}
    for key, value in document.items():
        if key not in KEYS:
            raise UsageError(f"config file {path}: unknown key '{key}' (known keys: {', '.join(KEYS)})")
        values[key] = check_value(key, value, f"config file {path}")
    return values


def settings_from(file_values, option_values):
    """Settings from the file's keys overridden by the command line's (both {key: value})."""
    if "simulate" in option_values and option_values["simulate"] and "endpoint" in option_values:
        raise UsageError("--simulate reads its own meter: leave out --endpoint")
    merged = dict(file_values)
    # An endpoint on the command line means a real meter, whatever the file says, and
    # --simulate on the command line beats an endpoint from the file.
    if "endpoint" in option_values:
        merged.pop("simulate", None)
    if option_values.get("simulate"):
        merged.pop("endpoint", None)
    # Likewise a run length on the command line replaces the file's, whichever kind.
    if "readings" in option_values or "duration" in option_values:
        merged.pop("readings", None)
        merged.pop("duration", None)
    merged.update(option_values)
    if merged.get("simulate") and "endpoint" in merged:
        raise UsageError("simulate reads its own meter: leave out endpoint")
    if "readings" in merged and "duration" in merged:
        raise UsageError("give readings or duration, not both")
    return LogSettings(**{KEYS[key][0]: value for key, value in merged.items()})
