"""`brenlow note METER "text" [--at TIME | --from TIME --to TIME] --user NAME`: an operator's note
on a meter, an audit record of kind "note" (the text its `what`, the time or span it is about in
`old` and `new`). Like every command that appends to the trail, it leaves the database's copy to
the logger's next write or `brenlow repair`: audit.csv is the record."""
from brenlow.core.errors import UsageError
from brenlow.core.records import epoch_of_moment, iso_utc, moment_of
from brenlow.records import acting
from brenlow.trail import audit


def span(at, since, until, prefix="--"):
    """(from, to) of a note as ISO texts, both "" when it names no time: of `at` (a moment), or of
    `since` and `until` (a span), ISO 8601 times. `prefix` of the fields' names in a message: the
    command's options' ("--at"), or a form's fields' ("" for serve's)."""
    if at is not None:
        if until is not None:
            raise UsageError(f"{prefix}to ends the span {prefix}from begins: leave it out with {prefix}at TIME")
        moment = iso_utc(epoch_of_moment(moment_of(at, prefix + "at")))
        return moment, moment
    if (since is None) != (until is None):
        raise UsageError(f"{prefix}from and {prefix}to name a span together: give both, or {prefix}at TIME for a "
                         f"moment")
    if since is None:
        return "", ""
    start, end = epoch_of_moment(moment_of(since, prefix + "from")), epoch_of_moment(moment_of(until, prefix + "to"))
    if end < start:
        raise UsageError(f"{prefix}to {until} is before {prefix}from {since}")
    return iso_utc(start), iso_utc(end)


def _check(meter, text):
    if not meter.strip():
        raise UsageError("a note needs a meter's name")
    if not text.strip():
        raise UsageError("an empty note is not taken")


def append_note(folder, user, meter, text, start="", end=""):
    """Appends the note of `user` (a trail.users.User whose login and role were checked) on the
    meter to the folder's audit trail, about `start` to `end` (span's); returns its record."""
    _check(meter, text)
    record, = audit.append(folder, [audit.Record(kind="note", who=user.name, meter=meter, what=text, old=start,
                                                 new=end)])
    return record


def run_note(folder, meter, text, at, since, until, name, password_file):
    _check(meter, text)  # before a password is asked for
    start, end = span(at, since, until)
    user = acting.signed_in(folder, name, password_file, needed="operator", act="a note")
    record = append_note(folder, user, meter, text, start, end)
    print(f"note {record.seq} on {meter} recorded in {audit.path_in(folder)}")
    return 0
