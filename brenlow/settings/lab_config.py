"""A lab: the meters a config file's [[meter]] tables name, each with its own settings, the
file's top-level keys (and the command line) giving their defaults. Without [[meter]] tables the
lab is one meter, set up as `brenlow log` always was, named by --meter (default "meter-1")."""
import dataclasses

from brenlow.core.errors import UsageError
from brenlow.core.records import folded
from brenlow.settings import config
from brenlow.settings.log_options import BY_KEY, IN_TABLE, PAIRED_LIMITS, LogSettings, MeterSettings, check_value

# Keys a meter of several must have, from its table or the file's top level: the defaults name
# the virtual meter, never a meter of a lab.
REQUIRED = ("name", "endpoint", "ph-node", "temperature-node")
# Meters one logger reads: each has a worker process of its own, and the first write records each
# meter's settings. 99 meters at a 1 s period took every slot on two cores; a larger lab is split
# over several loggers.
MAX_METERS = 100
# Options that name one meter: on the command line they cannot apply to [[meter]] tables.
ONE_METER = ("meter", "endpoint", "ph-node", "temperature-node", "simulate")


@dataclasses.dataclass(frozen=True)
class Lab:
    settings: LogSettings  # the run's settings (folder, run id, length, writes)
    meters: tuple          # MeterSettings, in the file's order
    config: str | None = None         # the config file's path, None for options only
    config_sha256: str | None = None  # the SHA-256 (hex) of the config file as read
    simulated: bool = False           # its meters are the virtual meter brenlow started (their endpoint its own)


def _meter(values):
    return MeterSettings(**{key.replace("-", "_"): values[key] for key in IN_TABLE})


def _defaults(settings):
    return {key: getattr(settings, option.field) for key, option in IN_TABLE.items()}


def _check_limits(meter, where):
    """Limits that cannot work together: alarm limits inside the warning limits, a deadband so
    wide that an alarm could never close, or an offline-after that a meter read as planned
    would reach between two readings. `where(keys)` names the source of the keys at fault."""
    if meter.offline_after is not None and meter.offline_after <= meter.period:
        raise UsageError(f"{where(('offline-after', 'period'))}: offline-after {meter.offline_after:g} must be longer "
                         f"than the period ({meter.period:g} s), else the meter counts as offline between its readings")
    for warning_key, alarm_key in PAIRED_LIMITS:
        warning = getattr(meter, warning_key.replace("-", "_"))
        alarm = getattr(meter, alarm_key.replace("-", "_"))
        if warning is not None and alarm is not None and not (alarm[0] < warning[0] and warning[1] < alarm[1]):
            raise UsageError(f"{where((warning_key, alarm_key))}: {alarm_key} {list(alarm)} must lie outside "
                             f"{warning_key} {list(warning)}")
        for key, limits in ((warning_key, warning), (alarm_key, alarm)):
            if limits is not None and 2 * meter.deadband >= limits[1] - limits[0]:
                raise UsageError(f"{where((key, 'deadband'))}: deadband {meter.deadband:g} must be below half the "
                                 f"span of {key} {list(limits)}, else its alarm could never close")


# Security settings that need one another, or exclude one another: (key, key, what to say).
_SECURITY_PAIRS = (("certificate", "private-key", "go together: give both or neither"),
                   ("user", "password-file", "go together: give both or neither"))


def _check_security(meter, where):
    for first, second, rule in _SECURITY_PAIRS:
        if (getattr(meter, first.replace("-", "_")) is None) != (getattr(meter, second.replace("-", "_")) is None):
            raise UsageError(f"{where((first, second))}: {first} and {second} {rule}")
    if meter.security_policy is not None and meter.security_mode == "None":
        raise UsageError(f"{where(('security-policy', 'security-mode'))}: security-policy {meter.security_policy} "
                         f"needs security-mode Sign or SignAndEncrypt")
    if meter.trust_any_server and meter.trust is not None:
        raise UsageError(f"{where(('trust', 'trust-any-server'))}: trust and trust-any-server exclude each other")


def _table_meter(table, index, defaults, option_values, path):
    name = table.get("name")
    where = f"config file {path}: [[meter]] {index}" + (f" ({name})" if isinstance(name, str) else "")
    values = dict(defaults)
    for key, value in table.items():
        if key not in IN_TABLE:
            raise UsageError(f"{where}: unknown key '{key}' (keys of a [[meter]] table: {', '.join(IN_TABLE)})")
        values[key] = check_value(IN_TABLE[key].key, value, where, key)
    for key in REQUIRED:
        if key not in values:
            raise UsageError(f"{where}: no {key} (give it in the table, or {key} at the top of the file)"
                             if key != "name" else f"{where}: no name")
    # Options win over the file, also over a meter's own keys.
    values.update({IN_TABLE[key].in_table: value for key, value in option_values.items()
                   if key in BY_KEY and BY_KEY[key].in_table})
    meter = _meter(values)

    def source(keys):
        """The table when it or the command line holds one of the keys, else the file's top level."""
        if any(key in table or key in option_values for key in keys):
            return where
        return f"config file {path}: its top-level {' and '.join(keys)}, taken by [[meter]] {index}" + \
            (f" ({name})" if isinstance(name, str) else "")
    _check_limits(meter, source)
    _check_security(meter, source)
    return meter


def read_lab(config_path, option_values):
    """The lab from a config file (or none) and the command line's checked values {key: value}."""
    file_values, tables, sha256 = config.read_config_file(config_path) if config_path else ({}, None, None)
    settings = config.settings_from(file_values, option_values)
    if tables is None:
        meter = _meter(_defaults(settings))
        _check_limits(meter, lambda keys: f"config file {config_path}" if config_path else "options")
        _check_security(meter, lambda keys: f"config file {config_path}" if config_path else "options")
        return Lab(settings, (meter,), config_path, sha256)
    for key in ONE_METER:
        if key in option_values:
            raise UsageError(f"--{key} sets one meter: the config file {config_path} names its meters in [[meter]] "
                             f"tables")
    for key in ("meter", "simulate"):
        if key in file_values:
            raise UsageError(f"config file {config_path}: {key} sets one meter: leave it out of a file with [[meter]] "
                             f"tables")
    if not tables:
        raise UsageError(f"config file {config_path}: no meter in its [[meter]] tables")
    if len(tables) > MAX_METERS:
        raise UsageError(f"config file {config_path}: {len(tables)} [[meter]] tables; one logger reads at most "
                         f"{MAX_METERS} meters (each has a process of its own): split the lab over several config "
                         f"files and loggers")
    # Defaults for the tables: the file's top-level keys only; the run's defaults name no meter.
    defaults = {option.in_table: getattr(settings, option.field) for option in BY_KEY.values()
                if option.in_table and (option.key in file_values or option.in_table not in REQUIRED)}
    meters, names = [], {}
    for index, table in enumerate(tables, 1):
        meter = _table_meter(table, index, defaults, option_values, config_path)
        if folded(meter.name) in names:
            raise UsageError(f"config file {config_path}: [[meter]] {index} is named {meter.name!r}, as [[meter]] "
                             f"{names[folded(meter.name)]} is (names differing only in case or '-' against '_' "
                             f"are one name)")
        names[folded(meter.name)] = index
        meters.append(meter)
    return Lab(settings, tuple(meters), config_path, sha256)
