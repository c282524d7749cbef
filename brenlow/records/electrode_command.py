"""`brenlow electrode METER`: every calibration of the meter (brenlow calibrate's audit records,
read from audit.csv) as a table, oldest first; an electrode's serial that differs from the
calibration before starts a history of its own, under a line naming it."""
import json
import sys

from brenlow.core.errors import BrenlowError
from brenlow.core.records import iso_utc
from brenlow.present.show import format_table
from brenlow.trail import audit

COLUMNS = ("seq", "time", "who", "slope_%", "slope_mv_ph_25c", "offset_mv", "result", "serial", "flag")


def _row(record):
    """The table's row of a calibration record; None for one whose JSON cannot be read."""
    try:
        values = json.loads(record.new)
    except ValueError:
        return None
    if not isinstance(values, dict):
        return None
    return (record.seq, iso_utc(record.time), record.who, values.get("slope"), values.get("slope_mv"),
            values.get("offset"), values.get("result"), values.get("serial") or "",
            "expired buffer" if values.get("expired") else "")


def histories(records):
    """[(serial, rows)] of the calibration records in order: a new serial starts a new history."""
    found = []
    for record in records:
        row = _row(record)
        if row is None:
            continue
        if not found or found[-1][0] != row[7]:
            found.append((row[7], []))
        found[-1][1].append(row)
    return found


def run_electrode(folder, meter):
    try:
        found = histories(audit.read(folder, meter=meter, kind="calibration"))
    except OSError as error:
        raise BrenlowError(f"cannot read the audit trail {audit.path_in(folder)}: {error.strerror}") from None
    if not found:
        print(f"brenlow: no calibration of {meter} in {audit.path_in(folder)}", file=sys.stderr)
        return 0
    for index, (serial, rows) in enumerate(found):
        if index:
            print()
        print(f"electrode {serial or '(no serial)'} of {meter}: {len(rows)} calibration{'s' if len(rows) > 1 else ''}")
        print(format_table(COLUMNS, rows))
    return 0
