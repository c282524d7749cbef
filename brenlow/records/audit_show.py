"""`brenlow show --audit`: the folder's audit trail (audit.csv, the record itself, read as it is
streamed: its cost grows with the file alone) as an aligned table or as CSV, the records that
match every filter given."""
import itertools
import sys

from brenlow.core.errors import BrenlowError
from brenlow.core.records import epoch_of_moment, iso_utc, moment_of
from brenlow.present.show import print_rows
from brenlow.trail import audit


def _row(record):
    return (record.seq, iso_utc(record.time), record.who, record.kind, record.meter, record.run_id, record.what,
            record.old, record.new, record.reason, record.corrects)


def run_audit_show(folder, meter=None, who=None, kind=None, since=None, until=None, as_csv=False):
    since = epoch_of_moment(moment_of(since, "--since"))
    until = epoch_of_moment(moment_of(until, "--until"))
    path = audit.path_in(folder)
    try:
        open(path, "rb").close()
    except FileNotFoundError:
        raise BrenlowError(f"no audit trail in {folder} ({audit.AUDIT_CSV}): nothing was recorded there yet") from None
    except OSError as error:
        raise BrenlowError(f"cannot read the audit trail {path}: {error.strerror}") from None
    rows = (_row(record) for record in audit.read(folder, since=since, until=until, meter=meter, who=who, kind=kind))
    first = list(itertools.islice(rows, 1))
    if not first and not as_csv:
        print(f"brenlow: no audit records in {path} match", file=sys.stderr)
        return 0
    print_rows(audit.COLUMNS, itertools.chain(first, rows), as_csv)
    return 0
