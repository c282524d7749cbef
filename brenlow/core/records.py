"""Small forms shared by every part: ISO times (written, and read from an option), counts and
ranges in words, a standard error's rounding."""
import datetime
import math

from brenlow.core.errors import UsageError


def iso_utc(epoch_seconds):
    """ISO 8601 UTC time with milliseconds, e.g. 2026-12-14T07:35:12.345Z."""
    moment = datetime.datetime.fromtimestamp(epoch_seconds, datetime.UTC)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def epoch_of(text):
    """Seconds since the epoch of an ISO 8601 time as iso_utc writes it."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def moment_of(text, option):
    """The naive UTC datetime of an option's ISO 8601 time (a time without a zone is UTC); None
    for None. A bad time is a UsageError naming `option`."""
    if text is None:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise UsageError(f"{option}: bad time {text!r}: an ISO 8601 time such as 2026-12-14T08:00:00Z") from None
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.UTC).replace(tzinfo=None)
    return moment


def epoch_of_moment(moment):
    """Seconds since the epoch of a naive UTC datetime (moment_of's); None for None."""
    return None if moment is None else moment.replace(tzinfo=datetime.UTC).timestamp()


def number_or_none(value):
    return None if value is None or math.isnan(value) else value


def folded(name):
    """The form two run ids (or meter names) share a database table under: DuckDB ignores the
    case of table names, and the checkpoint op turns '-' into '_'."""
    return name.lower().replace("-", "_")


ROUNDING = 1e-12  # relative size below which a standard error is rounding noise


def clean_se(mean, se):
    """A standard error within rounding of zero (a constant meter's readings) as exactly 0."""
    if mean is None or se is None:
        return se
    return 0.0 if abs(se) <= ROUNDING * max(1.0, abs(mean)) else se


def standard_error(count, mean, m2):
    """The standard error of the mean of `count` values whose squared distances from it sum to
    `m2`: their population deviation over the root of the count, as the op "average" and the
    view `runs` give it; rounding noise as 0."""
    return clean_se(mean, math.sqrt(m2 / count) / math.sqrt(count))


def shown(text, most):
    """The text as a line may quote it: every character a terminal would act on (NUL, escape
    sequences, a byte that was no text) escaped, cut to `most` characters."""
    text = "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)
    return text if len(text) <= most else text[:most] + "…"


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
