"""Settings of `brenlow log`: the options' defaults, then a TOML file (--config), then the
command line."""
import hashlib
import tomllib

from brenlow.core.errors import UsageError
from brenlow.settings.log_options import BY_KEY, LogSettings, check_value


def read_config_file(path):
    """The top-level keys of a TOML config file, checked, its [[meter]] tables as read (None
    when it has none; brenlow.settings.lab_config checks them), and the SHA-256 (hex) of the
    bytes read, for the audit trail to say which file a run was started with."""
    try:
        with open(path, "rb") as file:
            data = file.read()
        document = tomllib.loads(data.decode("utf-8"))
    except OSError as error:
        raise UsageError(f"cannot read config file {path}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise UsageError(f"config file {path} is not valid TOML: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as error:
        raise UsageError(f"config file {path} is not valid TOML: {error}") from None
    except RecursionError:
        raise UsageError(f"config file {path}: its tables or arrays are nested too deeply to be a config") from None
    values, tables = {}, None
    for key, value in document.items():
        if key == "meter" and isinstance(value, list):
            if not all(isinstance(table, dict) for table in value):
                raise UsageError(f"config file {path}: meter must be a name or [[meter]] tables")
            tables = value
            continue
        if key not in BY_KEY:
            raise UsageError(f"config file {path}: unknown key '{key}' (known keys: {', '.join(BY_KEY)})")
        values[key] = check_value(key, value, f"config file {path}")
    return values, tables, hashlib.sha256(data).hexdigest()


def settings_from(file_values, option_values):
    """Settings from the file's keys overridden by the command line's (both {key: value})."""
    if option_values.get("simulate") and "endpoint" in option_values:
        raise UsageError("--simulate reads its own meter: leave out --endpoint")
    merged = dict(file_values)
    # An endpoint on the command line means a real meter, whatever the file says, and
    # --simulate on the command line beats an endpoint from the file.
    if "endpoint" in option_values:
        merged.pop("simulate", None)
    if option_values.get("simulate"):
        merged.pop("endpoint", None)
    # Likewise a run length on the command line replaces the file's, whichever kind.
    for option in BY_KEY.values():
        if option.exclusive and option.key in option_values:
            for other in BY_KEY.values():
                if other.exclusive == option.exclusive:
                    merged.pop(other.key, None)
    merged.update(option_values)
    if merged.get("simulate") and "endpoint" in merged:
        raise UsageError("simulate reads its own meter: leave out endpoint")
    if "readings" in merged and "duration" in merged:
        raise UsageError("give readings or duration, not both")
    return LogSettings(**{BY_KEY[key].field: value for key, value in merged.items()})
