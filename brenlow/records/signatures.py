"""Electronic signatures of a run: a supervisor's or an admin's statement that the run's record was
reviewed or approved, kept in the audit trail as a record of kind "signature" that holds the
signer's user name (`who`), printed name (`what`: "signed by FULL NAME"), the meaning (`reason`:
one of MEANINGS), the time in UTC, and the SHA-256 of exactly the records signed with how many of
each there were (`new`: "sha256=HEX readings=N events=M audit=K").

The records signed are the run's, in a text an inspector makes again with DuckDB and standard
tools (docs/USAGE.md, "Checking a signature"), in this order:
1. its readings: what DuckDB's COPY writes of storage.ledger.SIGNED_READINGS, a header and a line
   per reading;
2. its alarm event rows: the lines of events.csv after the header whose first field is the run
   id (`grep "^RUN,"`), in file order;
3. its audit records but signatures: the lines of audit.csv after the header whose sixth field is
   the run id and fourth is not "signature" (`awk -F, '$6 "" == run && $4 != "signature"'`), in
   file order.
Each line is taken as it is in the file, ended with a newline if it is not yet (as grep and awk
write it). Run ids, meter names, user names and kinds hold no comma, so the fields those rules
count are the records' own.

A signature holds while the text hashes the same. Records added to the run later (readings a
repair put in, a note) make it cover an earlier version: its counts tell which. Records changed or
removed make it not hold. The runs listing compares the counts only, which costs no hashing."""
import collections
import dataclasses
import hashlib
import re

from brenlow.core.errors import UsageError
from brenlow.core.records import counted, iso_utc
from brenlow.storage import ledger, run_ids
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit

MEANINGS = ("reviewed", "approved")
SIGNER_ROLE = "supervisor"  # and every role above it
KIND = "signature"
_SIGNED_BY = "signed by "
_HASHED = re.compile(r"sha256=([0-9a-f]{64}) readings=(\d+) events=(\d+) audit=(\d+)")
EARLIER = "covers an earlier version"


@dataclasses.dataclass(frozen=True)
class Counts:
    """How many records of each part a run's signed text has."""
    readings: int
    events: int
    audit: int

    PARTS = (("readings", "reading"), ("events", "event row"), ("audit", "audit record"))

    def changes(self, now):
        """'5 readings then, 7 now; ...' for each part that differs in `now`."""
        return "; ".join(f"{counted(getattr(self, part), noun)} then, {getattr(now, part)} now"
                         for part, noun in self.PARTS if getattr(self, part) != getattr(now, part))

    def grown_into(self, now):
        """True when `now` has more records and no part fewer: records were added since."""
        pairs = [(getattr(self, part), getattr(now, part)) for part, _ in self.PARTS]
        return all(then <= later for then, later in pairs) and any(then < later for then, later in pairs)


@dataclasses.dataclass(frozen=True)
class Signed:
    """What a signature record says: its meaning, the printed name, the hash and counts."""
    record: audit.Record
    meaning: str
    name: str
    sha256: str
    counts: Counts

    def line(self, holds):
        """'approved by Alice Example (alice) at TIME: holds'."""
        return (f"{self.meaning} by {self.name} ({self.record.who}) at {iso_utc(self.record.time)}: "
                f"{state_words(holds)}")


def parsed(record):
    """The Signed of a signature record; None for one that is not as brenlow writes them."""
    match = _HASHED.fullmatch(record.new)
    if record.kind != KIND or match is None or not record.what.startswith(_SIGNED_BY):
        return None
    return Signed(record, record.reason, record.what[len(_SIGNED_BY):], match.group(1),
                  Counts(*(int(group) for group in match.groups()[1:])))


def state_words(holds):
    """A signature's state (of_run's `holds`) in words."""
    if holds is True:
        return "holds"
    if holds is False:
        return "does not hold: the records it signed have changed"
    return holds


# The lines of each part: the run of a line (its body, without the newline), or None.

def _event_run(body):
    fields = body.split(b",", 1)
    return fields[0] if len(fields) == 2 else None


def _audit_run(body):
    fields = body.split(b",", 6)
    return fields[5] if len(fields) >= 6 and fields[3] != KIND.encode() else None


def _lines(path):
    """(line, its body) of every line of the file after its first (the header), in file order,
    each line ending in a newline; none for a missing file."""
    try:
        with open(path, "rb") as file:
            file.readline()
            for line in file:
                if line.endswith(b"\n"):
                    yield line, line[:-1]
                else:
                    yield line + b"\n", line
    except FileNotFoundError:
        return


def _run_lines(path, run_of, run_id):
    wanted = run_id.encode()
    return (line for line, body in _lines(path) if run_of(body) == wanted)


def _per_run(path, run_of):
    """{run id: how many of the file's lines are the run's}."""
    found = collections.Counter(run_of(body) for _, body in _lines(path))
    return {run.decode("utf-8", "replace"): count for run, count in found.items() if run is not None}


def digest(folder, run_id):
    """(the SHA-256 of the run's signed text as hex, its Counts); its cost grows with the run,
    whose readings come from DuckDB a chunk at a time."""
    files = OutputFiles(folder)
    sha = hashlib.sha256()
    readings = 0
    with ledger.signed_readings(files.duckdb, run_id) as (columns, chunks):
        sha.update((",".join(columns) + "\n").encode())
        for chunk in chunks:
            data = chunk.encode("utf-8")
            sha.update(data)
            readings += data.count(b"\n")
    counts = [readings]
    for path, run_of in ((files.events, _event_run), (audit.path_in(folder), _audit_run)):
        count = 0
        for line in _run_lines(path, run_of, run_id):
            sha.update(line)
            count += 1
        counts.append(count)
    return sha.hexdigest(), Counts(*counts)


def check_signable(folder, run_id):
    """Refuses a run that is not in the folder's database, or that a logger still writes."""
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    if not ledger.run_meters(path, run_id):
        raise ledger.UnknownRun(f"no run {run_id} in {path} (brenlow show lists the runs)")
    if run_ids.is_running(folder, run_id):
        raise UsageError(f"run {run_id} is being logged: sign it once it has ended")


def sign(folder, run_id, meaning, user):
    """Signs the recorded run `run_id` as `meaning` (one of MEANINGS) by `user` (a
    trail.users.User of a signer's role). The caller has checked the user's password for this
    very signing: a signature is never made on a login given before. Returns the signature's
    audit record."""
    if meaning not in MEANINGS:
        raise UsageError(f"bad meaning {meaning!r}: one of {', '.join(MEANINGS)}")
    if not user.may(SIGNER_ROLE):
        raise UsageError(f"the user {user.name} may not sign: a signature needs a {SIGNER_ROLE} or an admin "
                         f"({user.name} is {'disabled' if user.disabled else 'a ' + user.role})")
    check_signable(folder, run_id)
    sha256, counts = digest(folder, run_id)
    (record,) = audit.append(folder, [audit.Record(
        kind=KIND, who=user.name, run_id=run_id, what=_SIGNED_BY + user.full_name, reason=meaning,
        new=f"sha256={sha256} readings={counts.readings} events={counts.events} audit={counts.audit}")])
    return record


def _holds(signed, sha256, now):
    if signed is None:
        return False
    if signed.sha256 == sha256:
        return True
    if signed.counts.grown_into(now):
        return f"{EARLIER} ({signed.counts.changes(now)})"
    return False


def of_run(folder, run_id):
    """[(record, holds)] of the run's signatures, oldest first: holds is True while the records it
    signed are as they were, a text starting "covers an earlier version" with the counts then and
    now when records were added to the run since, else False. The run's text is hashed once
    whatever the number of signatures, and not at all for an unsigned run."""
    records = list(audit.read(folder, kind=KIND, run_id=run_id))
    if not records:
        return []
    sha256, now = digest(folder, run_id)
    return [(record, _holds(parsed(record), sha256, now)) for record in records]


def lines(folder, run_id):
    """What `show RUN` prints of the run's signatures: a line each, with whether it holds."""
    found = []
    for record, holds in of_run(folder, run_id):
        signed = parsed(record)
        found.append(signed.line(holds) if signed is not None
                     else f"signature record {record.seq} is not as brenlow writes one: {state_words(holds)}")
    return found


def marks(folder):
    """{run id: its signatures as the runs listing shows them ("reviewed, approved"; "approved
    (earlier version)" once records were added to the run, "(changed)" once some are gone)} of
    the signed runs, from the counts alone: nothing is hashed."""
    signatures = [parsed(record) for record in audit.read(folder, kind=KIND)]
    if not signatures:
        return {}
    files = OutputFiles(folder)
    readings = ledger.reading_counts(files.duckdb)
    event_rows = _per_run(files.events, _event_run)
    audit_records = _per_run(audit.path_in(folder), _audit_run)
    found = {}
    for signed in signatures:
        if signed is None:
            continue
        run_id = signed.record.run_id
        now = Counts(readings.get(run_id, 0), event_rows.get(run_id, 0), audit_records.get(run_id, 0))
        state = "" if now == signed.counts else " (earlier version)" if signed.counts.grown_into(now) else " (changed)"
        found[run_id] = f"{found[run_id]}, " if run_id in found else ""
        found[run_id] += signed.meaning + state
    return found
