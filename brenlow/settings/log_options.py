"""Every option of `brenlow log`, declared once: its key (the TOML key, and the option without
its dashes), the values it takes, its default, its check and its help. The argument parser, the
config file's keys and the run's settings are all made from OPTIONS; the keys of a meter's alarms,
which only a config file holds, from METER_OPTIONS, and the lab's own keys a config file holds
from LAB_OPTIONS. An option with `in_table` may also be set in a `[[meter]]` table of the config
file, under that key."""
import dataclasses
import datetime
import json
import math
import os
import re
import shutil
from urllib.parse import urlsplit

from brenlow.core.errors import UsageError
from brenlow.core.meter_defaults import DEFAULT_ENDPOINT, DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE
from brenlow.settings import flush_rule

METHODS = ("arithmetic", "harmonic", "geometric")
RUN_ID_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")
DEFAULT_METER = "meter-1"
ALARM_ON = ("mean", "reading")
MIN_PERIOD = 0.001
MAX_PERIOD = 86400.0               # a day
MAX_DURATION = 10 * 366 * 86400.0  # ten years
MAX_COUNT = 10**9                  # readings, window
MAX_SIMULATED = 99                 # the meters one virtual meter serves (its --meters)
MAX_KEEP_DAYS = 3660               # ten years of CSV files
SECURITY_MODES = ("None", "Sign", "SignAndEncrypt")
POLICY_PATTERN = re.compile(r"[A-Za-z0-9_]{1,64}")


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
    in_table: str | None = None   # its key in a [[meter]] table; None: not a meter's own setting
    meters_upto: int | None = None  # a switch that may also take a count of meters, from 1 to this
    kind: str | None = None       # what its value is, in words, when more than its types say ("a number of seconds")

    @property
    def field(self):
        return self.key.replace("-", "_")

    @property
    def what(self):
        """What the option's value is, in words, for a value of another type."""
        return self.kind or _KINDS[self.types]


_KINDS = {str: "text", bool: "true or false", int: "a whole number", (int, float): "a number", list: "a list"}
_SECONDS = "a number of seconds"


def _between(low, high):
    return lambda value: math.isfinite(value) and low <= value <= high


def _count(value):
    return 1 <= value <= MAX_COUNT


def _text(value):
    return value.strip() != ""


def _run_id(value):
    return RUN_ID_PATTERN.fullmatch(value) is not None


def _name(value):
    return RUN_ID_PATTERN.fullmatch(value) is not None


def _limits(value):
    """[low, high]: two finite numbers, low below high."""
    return (isinstance(value, list) and len(value) == 2
            and all(isinstance(limit, (int, float)) and not isinstance(limit, bool) and math.isfinite(limit)
                    for limit in value)
            and value[0] < value[1])


def _program(value):
    """[program, argument, ...]: texts; the program found on the PATH or an executable file. A
    program that is not there is said so."""
    if not value or not all(isinstance(part, str) and "\0" not in part for part in value) or not value[0]:
        return False
    program = value[0]
    if os.sep in program:
        if not os.path.exists(program):
            return f"{program} not found"
        return os.path.isfile(program) and os.access(program, os.X_OK) or f"{program} is not an executable file"
    return shutil.which(program) is not None or f"{program} not found on the PATH (give its path)"


def _endpoint(value):
    """An opc.tcp URL whose host a resolver can be asked for (no empty label, none over 63
    characters) and whose port is a number."""
    try:
        parts = urlsplit(value)
        if parts.scheme != "opc.tcp" or not parts.hostname:
            return False
        parts.port
        parts.hostname.encode("idna")
    except (ValueError, UnicodeError):
        return False
    return True


def _file(value):
    """A file that exists and can be read."""
    if not os.path.isfile(value):
        return f"no file {value}"
    return os.access(value, os.R_OK) or f"{value} cannot be read"


def _file_or_folder(value):
    if os.path.isdir(value):
        return os.access(value, os.R_OK | os.X_OK) or f"{value} cannot be read"
    return _file(value)


def _policy(value):
    return POLICY_PATTERN.fullmatch(value) is not None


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
    Option("endpoint", str, DEFAULT_ENDPOINT, _endpoint,
           "an opc.tcp URL such as opc.tcp://HOST:4840/PATH (a host of labels of 1 to 63 characters, a port "
           "from 0 to 65535)",
           "OPC UA endpoint of the meter", "URL", in_table="endpoint"),
    Option("ph-node", str, DEFAULT_PH_NODE, _text, "a node id such as ns=2;s=Meter.pH", "pH node id", "NODE", in_table="ph-node"),
    Option("temperature-node", str, DEFAULT_TEMPERATURE_NODE, _text, "a node id such as ns=2;s=Meter.temperature",
           "temperature node id", "NODE", in_table="temperature-node"),
    Option("period", (int, float), 1.0, _between(MIN_PERIOD, MAX_PERIOD),
           f"seconds, from {MIN_PERIOD:g} to {MAX_PERIOD:g}", "seconds between readings", "S", _number,
           in_table="period", kind=_SECONDS),
    Option("readings", int, None, _count, f"a whole number from 1 to {MAX_COUNT}",
           "stop after N scheduled readings, taken or missed", "N", _whole, exclusive="length",
           default_text="until stopped", kind="a whole number of readings"),
    Option("duration", (int, float), None, _between(MIN_PERIOD, MAX_DURATION),
           f"seconds, above 0 and at most {MAX_DURATION:g} (ten years)", "stop after S seconds", "S", _number,
           exclusive="length", default_text="until stopped", kind=_SECONDS),
    Option("window", int, 60, _count, f"a whole number from 1 to {MAX_COUNT}", "readings in the moving window",
           "N", _whole, in_table="window", kind="a whole number of readings"),
    Option("method", str, "arithmetic", lambda value: value in METHODS, "one of " + ", ".join(METHODS),
           "mean of the window", choices=METHODS, metavar="METHOD", in_table="method"),
    Option("meter", str, DEFAULT_METER, _name, "1 to 64 letters, digits, '_' or '-', starting with a letter or digit",
           "name of the meter (in a [[meter]] table of the config file: name)", "NAME", in_table="name"),
    Option("out", str, "brenlow-data", _text, "a folder", "folder with the readings' CSV files and brenlow.duckdb",
           "DIR", kind="a folder's path (text)"),
    Option("run-id", str, None, _run_id, "1 to 64 letters, digits, '_' or '-', starting with a letter or digit",
           "name of the run", "ID", default_text="its UTC start time"),
    Option("simulate", bool, False, lambda value: True, "true or false",
           f"start the virtual pH meter on a free loopback port and read it; with N (1 to {MAX_SIMULATED}), a lab "
           f"of N simulated meters named sim-01 ... sim-NN, all served by one virtual meter", "N",
           default_text="off", meters_upto=MAX_SIMULATED),
    Option("security-mode", str, "None", lambda value: value in SECURITY_MODES, "one of " + ", ".join(SECURITY_MODES),
           "OPC UA security of the meter's session: " + ", ".join(SECURITY_MODES), choices=SECURITY_MODES,
           metavar="MODE",
           in_table="security-mode"),
    Option("security-policy", str, None, _policy, "a policy name such as Basic256Sha256",
           "OPC UA security policy", "NAME", default_text="Basic256Sha256 with a mode other than None",
           in_table="security-policy"),
    Option("certificate", str, None, _file, "a certificate file (DER or PEM)",
           "brenlow's client certificate, with --private-key", "FILE",
           default_text="its own, made once in the pki folder", in_table="certificate"),
    Option("private-key", str, None, _file, "a private key file (DER or PEM, without a passphrase)",
           "the client certificate's private key", "FILE", default_text="that of brenlow's own certificate",
           in_table="private-key"),
    Option("pki", str, None, _text, "a folder",
           "folder of brenlow's own client certificate and its key, made there the first time a meter with "
           "security needs them (a service's: outside its data folder)", "DIR",
           default_text="$BRENLOW_PKI, else ~/.config/brenlow/pki"),
    Option("trust", str, None, _file_or_folder, "a certificate file or a folder of them",
           "the meter's server certificate to trust (a file, or a folder of them)", "FILE_OR_DIR",
           default_text="none", in_table="trust"),
    Option("trust-any-server", bool, False, lambda value: True, "true or false",
           "accept any server certificate unchecked (a meter whose certificate cannot be had; anyone on the "
           "way to it can then read and change its readings)", default_text="off", in_table="trust-any-server"),
    Option("user", str, None, _text, "a user name", "log in to the meter as this user", "NAME",
           default_text="anonymous", in_table="user"),
    Option("password-file", str, None, _file, "a readable file", "the user's password: the file's first line",
           "FILE", default_text="none", in_table="password-file"),
    Option("flush-every", (int, str), flush_rule.FlushRule(count=10), _flush,
           "a count of readings such as 10, or seconds such as 2s",
           "DuckDB writes: every N readings (at most one write a second) or every S seconds (Ss); the CSV "
           "file gets every reading at once", "N|Ss", str,
           kind='a whole number of readings (10) or a text of seconds ("2s")'),
    Option("keep-csv-days", int, None, lambda value: 1 <= value <= MAX_KEEP_DAYS,
           f"a whole number of days from 1 to {MAX_KEEP_DAYS}",
           "remove the CSV file of a UTC day older than N days (today's not counted) once the database holds "
           "every reading of it, at the start and after each UTC midnight", "N", _whole,
           default_text="keep every file", kind="a whole number of days"),
)

_LIMITS_HINT = "two numbers [low, high] with low below high"
_LIMITS_KIND = "a list of two numbers [low, high]"
METER_OPTIONS = (
    Option("ph-limits", list, None, _limits, _LIMITS_HINT, "pH warning limits [low, high]", in_table="ph-limits",
           kind=_LIMITS_KIND),
    Option("ph-alarm-limits", list, None, _limits, _LIMITS_HINT + ", outside ph-limits",
           "pH alarm limits [low-low, high-high]", in_table="ph-alarm-limits", kind=_LIMITS_KIND),
    Option("temperature-limits", list, None, _limits, _LIMITS_HINT, "temperature warning limits [low, high]",
           in_table="temperature-limits", kind=_LIMITS_KIND),
    Option("temperature-alarm-limits", list, None, _limits, _LIMITS_HINT + ", outside temperature-limits",
           "temperature alarm limits [low-low, high-high]", in_table="temperature-alarm-limits", kind=_LIMITS_KIND),
    Option("deadband", (int, float), 0.0, _between(0.0, math.inf), "a number of 0 or more",
           "how far back inside its limits a value must be for its alarm to close", in_table="deadband"),
    Option("offline-after", (int, float), None, _between(MIN_PERIOD, MAX_DURATION),
           f"seconds, from {MIN_PERIOD:g} to {MAX_DURATION:g}", "seconds without a reading that make a meter offline",
           in_table="offline-after", kind=_SECONDS),
    Option("alarm-on", str, "mean", lambda value: value in ALARM_ON, "one of " + ", ".join(ALARM_ON),
           "what a limit alarm judges: the window mean or each reading", in_table="alarm-on"),
    Option("on-alarm", list, None, _program,
           "[program, argument, ...] of texts, the program on the PATH or an executable file's path",
           "program run on each alarm event", in_table="on-alarm", kind="a list of texts [program, argument, ...]"),
    Option("on-alarm-timeout", (int, float), 30.0, _between(0.1, 3600.0), "seconds, from 0.1 to 3600",
           "seconds the on-alarm program may run before it is killed", in_table="on-alarm-timeout", kind=_SECONDS),
    # What `brenlow calibrate` passes (brenlow.records.calibration).
    Option("calibration-slope-min", (int, float), 95.0, _between(0.0, 200.0), "a percentage from 0 to 200",
           "the least slope of a passing calibration, in % of the Nernst slope", in_table="calibration-slope-min"),
    Option("calibration-slope-mv", list, (53.5, 62.0), _limits, _LIMITS_HINT,
           "the slope of a passing calibration as mV/pH at 25 °C [low, high]", in_table="calibration-slope-mv",
           kind=_LIMITS_KIND),
    Option("calibration-offset-max", (int, float), 30.0, _between(0.0, 2000.0), "mV, from 0 to 2000",
           "the largest offset (mV at pH 7, either sign) of a passing calibration", in_table="calibration-offset-max"),
)
LAB_OPTIONS = (
    Option("on-checkpoint", list, None, _program,
           "[program, argument, ...] of texts, the program on the PATH or an executable file's path",
           "program run after each checkpoint the logger writes", kind="a list of texts [program, argument, ...]"),
)
PAIRED_LIMITS = (("ph-limits", "ph-alarm-limits"), ("temperature-limits", "temperature-alarm-limits"))
BY_KEY = {option.key: option for option in OPTIONS + METER_OPTIONS + LAB_OPTIONS}
IN_TABLE = {option.in_table: option for option in OPTIONS + METER_OPTIONS if option.in_table}


def _stored(option, value):
    """The checked value as the settings keep it."""
    if option.key == "flush-every":
        return flush_rule.parse(str(value))
    if option.types is list:
        return tuple(float(part) if option.check is _limits else part for part in value)
    return float(value) if option.types == (int, float) else value


def _toml(value):
    """A value as a TOML file spells it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(_toml(part) for part in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{key} = {_toml(part)}" for key, part in value.items()) + "}"
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return repr(value)


def _type_of(value):
    """What a config value is, in words: text, a whole number, ..."""
    for kind, words in ((bool, "a boolean"), (str, "text"), (int, "a whole number"), (float, "a decimal number"),
                        (list, "a list"), (dict, "a table"), (datetime.datetime, "a date and time"),
                        (datetime.date, "a date"), (datetime.time, "a time of day")):
        if isinstance(value, kind):
            return words
    return type(value).__name__


def check_value(key, value, where, shown=None):
    """The value for `key`, checked; `where` names its source in the error, and `shown` the key
    as the source spells it (the key itself by default). A value of another type is said so; a
    check may name what is wrong with a value instead of answering False."""
    option = BY_KEY[key]
    if (isinstance(value, bool) and option.types is not bool) or not isinstance(value, option.types):
        raise UsageError(f"{where}: {shown or key} must be {option.what}, not {_type_of(value)} ({_toml(value)})")
    if isinstance(value, str) and "\0" in value:
        raise UsageError(f"{where}: the value for {key} holds a NUL character")
    ok = option.check(value)
    if not ok or isinstance(ok, str):
        raise UsageError(f"{where}: bad value {value!r} for {shown or key}: {ok if isinstance(ok, str) else option.hint}")
    return _stored(option, value)


def _planned_readings(self, period=None):
    """Scheduled readings of the run (taken or missed) at `period` (default the run's), or None
    to run until stopped."""
    if self.readings is not None:
        return self.readings
    if self.duration is not None:
        return max(1, math.ceil(self.duration / (period or self.period) - 1e-9))
    return None


LogSettings = dataclasses.make_dataclass(
    "LogSettings", [(option.field, object, dataclasses.field(default=option.default))
                    for option in OPTIONS + METER_OPTIONS + LAB_OPTIONS],
    namespace={"planned_readings": _planned_readings, "__module__": __name__})

MeterSettings = dataclasses.make_dataclass(
    "MeterSettings", [(key.replace("-", "_"), object) for key in IN_TABLE], frozen=True,
    namespace={"__module__": __name__})
"""One meter of a lab: its name, where and how it is read, its alarms."""
