"""`brenlow note METER "text" [--at TIME | --from TIME --to TIME] --user NAME`: an operator's note
on a meter, an audit record of kind "note" (the text its `what`, the time or span it is about in
`old` and `new`). Like every command that appends to the trail, it leaves the database's copy to
the logger's next write or `brenlow repair`: audit.csv is the record."""
from brenlow.core.errors import UsageError
from brenlow.core.records import epoch_of_moment, iso_utc, moment_of
from brenlow.records import acting
from brenlow.trail import audit


def _span(at, since, until):
    """(from, to) of the note as ISO texts, both "" when it names no time."""
    if at is not None:
        if until is not None:
            raise UsageError("--to ends the span --from begins: leave it out with --at TIME")
        moment = iso_utc(epoch_of_moment(moment_of(at, "--at")))
        return moment, moment
    if (since is None) != (until is None):
        raise UsageError("--from and --to name a span together: give both, or --at TIME for a moment")
    if since is None:
        return "", ""
    start, end = epoch_of_moment(moment_of(since, "--from")), epoch_of_moment(moment_of(until, "--to"))
    if end < start:
        raise UsageError(f"--to {until} is before --from {since}")
    return iso_utc(start), iso_utc(end)


def run_note(folder, meter, text, at, since, until, name, password_file):
    if not meter.strip():
        raise UsageError("a note needs a meter's name")
    if not text.strip():
        raise UsageError("an empty note is not taken")
    start, end = _span(at, since, until)
    user = acting.signed_in(folder, name, password_file, needed="operator", act="a note")
    record, = audit.append(folder, [audit.Record(kind="note", who=user.name, meter=meter, what=text, old=start,
                                                 new=end)])
    print(f"note {record.seq} on {meter} recorded in {audit.path_in(folder)}")
    return 0
