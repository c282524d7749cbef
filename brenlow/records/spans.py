"""Where in a file the bytes differ: the checkpoints say only that a file's first LENGTH bytes
are no longer those signed, somewhere past the length of the mark before; the line there that
differs is found by holding the file's lines against what the database holds of the same
readings (a reading's CSV line is made again from its row), by their numbers (a reading's
number one more than the line before's of its run and meter), and for the records of audit.csv
by their seq. Only what differs is read again, so that a check that holds reads each file once."""
import csv
import dataclasses
import io
import os

from brenlow.core.reading import FIELDS, Reading
from brenlow.core.records import epoch_of, shown
from brenlow.storage import csv_files, database, schema
from brenlow.trail import audit

BLOCK = 8 << 20          # bytes read at a time
WINDOW = 20_000          # lines held against the database at a time
NEAR = 600.0             # seconds around a window's times within which the database's rows are read first
GAP_MOST = 10_000        # numbers between two lines of a meter looked up one by one
QUOTED = 100             # characters of a line quoted


@dataclasses.dataclass(frozen=True)
class Finding:
    """A place where a file differs: its byte offset, what is there (a record in words) and why."""
    offset: int
    record: str
    why: str


def lines_from(path, start, end=None):
    """(offset, line with its line end) of each whole line from byte `start` (the start of a
    line) to `end` (None: the file's end); a last line without a line end is left out."""
    with open(path, "rb") as file:
        file.seek(start)
        offset = start
        rest = b""
        while end is None or offset + len(rest) < end:
            block = file.read(BLOCK if end is None else min(BLOCK, end - offset - len(rest)))
            if not block:
                return
            lines = (rest + block).split(b"\n")
            rest = lines.pop()
            for line in lines:
                yield offset, line + b"\n"
                offset += len(line) + 1


def line_number(path, offset):
    """The number (from 1) of the line that holds byte `offset`."""
    count = 0
    with open(path, "rb") as file:
        done = 0
        while done < offset:
            block = file.read(min(BLOCK, offset - done))
            if not block:
                break
            count += block.count(b"\n")
            done += len(block)
    return count + 1


def cells(line):
    """The CSV cells of a line, None when it is no UTF-8 CSV line."""
    try:
        return next(csv.reader([line.decode("utf-8").rstrip("\r\n")]))
    except (UnicodeDecodeError, csv.Error, StopIteration):
        return None


def reading_of(line, columns):
    """(run id, meter, Reading) of a CSV line of the file's `columns`, None when it is no whole
    reading."""
    found = cells(line)
    if found is None or len(found) != len(columns):
        return None
    row = dict(zip(columns, found))
    try:
        reading = Reading.from_csv(row)
    except (KeyError, TypeError, ValueError):
        return None
    if not row.get("run_id") or not row.get("status"):
        return None
    return row["run_id"], row.get("meter") or None, reading


def record_of(path, columns, line):
    """A record of the file (its line; `columns` its header's cells) in words."""
    found = cells(line) or []
    name = os.path.basename(path)
    if name == audit.AUDIT_CSV and found:
        return f"audit record {found[0]}" + (f" ({found[3]})" if len(found) > 3 else "")
    reading = reading_of(line, columns)
    if reading is not None:
        run_id, meter, reading = reading
        return described(run_id, meter, reading.number)
    return shown(line.decode("utf-8", "replace").rstrip("\n"), QUOTED)


def last_record(path):
    """The file's last whole line but its header, as a record in words; None for none."""
    with open(path, "rb") as file:
        columns = cells(file.readline()) or []
        start = max(0, file.seek(0, os.SEEK_END) - BLOCK)
        file.seek(start)
        data = file.read()
    end = data.rfind(b"\n")
    begin = data.rfind(b"\n", 0, end) + 1
    if end < 0 or begin == 0:
        return None  # the header, or a line longer than a block
    return record_of(path, columns, data[begin:end + 1])


def described(run_id, meter, number):
    of_meter = f", meter {meter}" if meter is not None else ""
    return f"run {run_id}{of_meter}, reading {number}"


def csv_line(columns, run_id, meter, reading):
    """The line brenlow writes for the reading, in a file of `columns`."""
    row = reading.csv_row(run_id, meter)
    return (",".join(str(row[column]) if row[column] is not None else "" for column in columns) + "\n").encode()


_STORED_COLUMNS = ", ".join(["run_id", "meter", *(field.column for field in FIELDS)])


def _stored(values):
    run_id, meter, *fields = values
    reading = {}
    for field, value in zip(FIELDS, fields):
        if field.kind == "time":
            value = epoch_of(value)
        elif field.kind == "float" and value is None:
            value = float("nan")
        reading[field.name] = value
    return (run_id, meter, reading["number"]), Reading(**reading)


def _around(times):
    """(start, end), UTC seconds, of the stretch a window's lines were taken in, a time changed
    far off left out; None for a window of a few lines."""
    if len(times) < 10:
        return None
    ordered = sorted(times)
    low, high = ordered[len(ordered) // 10], ordered[-1 - len(ordered) // 10]
    return low - (high - low) - NEAR, high + (high - low) + NEAR


def _stored_rows(duckdb_path, keys, times):
    """{key: Reading} of the database's readings of `keys` ((run id, meter, number)), read first
    around the `times` the lines give, then by key for those not found there."""
    found = {}
    stretch = _around(times)
    if stretch is not None:
        _, rows = database.query(duckdb_path, f"SELECT {_STORED_COLUMNS} FROM {schema.READINGS} "
                                              f"WHERE time >= to_timestamp(?::DOUBLE)::TIMESTAMP "
                                              f"AND time <= to_timestamp(?::DOUBLE)::TIMESTAMP", list(stretch))
        found.update(_stored(row) for row in rows)
    missing = {}
    for run_id, meter, number in keys:
        if (run_id, meter, number) not in found:
            missing.setdefault((run_id, meter), []).append(number)
    for (run_id, meter), numbers in missing.items():
        of_meter = "meter IS NULL" if meter is None else "meter = ?"
        _, rows = database.query(duckdb_path, f"SELECT {_STORED_COLUMNS} FROM {schema.READINGS} WHERE run_id = ? "
                                              f"AND {of_meter} AND reading = ANY(?::BIGINT[])",
                                 [run_id, *([] if meter is None else [meter]), f"[{','.join(map(str, numbers))}]"])
        found.update(_stored(row) for row in rows)
    return found


def _first_change(line, expected):
    """The index of the first byte where `line` and `expected` part."""
    for index, (a, b) in enumerate(zip(line, expected)):
        if a != b:
            return index
    return min(len(line), len(expected))


def _changed_column(columns, line, expected):
    found, wanted = cells(line) or [], cells(expected) or []
    for column, have, want in zip(columns, found, wanted):
        if have != want:
            return f"{column} {have or '(empty)'} in the file, {want or '(empty)'} in the database"
    return "its line differs from the database's reading"


def first_difference(path, columns, start, end, duckdb_path):
    """The Finding of the first line of the readings file from byte `start` to `end` that is not
    what the database holds (its values, a line the database does not hold, a line twice, lines
    out of order, lines left out that the database holds); None when every line there is."""
    last = {}  # (run id, meter) -> (number, offset) of the last line of it read
    window = []
    for offset, line in lines_from(path, start, end):
        if offset == 0:
            if csv_files.columns_of(path) is None:
                return Finding(0, record_of(path, columns, line), "not the header of brenlow's readings")
            continue
        window.append((offset, line))
        if len(window) == WINDOW:
            found = _window_difference(path, window, columns, last, duckdb_path)
            if found is not None:
                return found
            window = []
    return _window_difference(path, window, columns, last, duckdb_path) if window else None


def _window_difference(path, window, columns, last, duckdb_path):
    parsed = [(offset, line, reading_of(line, columns)) for offset, line in window]
    keys, times = set(), []
    previous = {key: number for key, (number, _) in last.items()}
    for _, _, found in parsed:
        if found is None:
            continue
        run_id, meter, reading = found
        keys.add((run_id, meter, reading.number))
        times.append(reading.time)
        before = previous.get((run_id, meter))
        if before is not None and 1 < reading.number - before <= GAP_MOST:
            keys.update((run_id, meter, number) for number in range(before + 1, reading.number))
        previous[(run_id, meter)] = reading.number
    stored = _stored_rows(duckdb_path, keys, times) if keys else {}
    later = {}  # key -> the offset of its line in the window
    for offset, _, found in parsed:
        if found is not None:
            later.setdefault((found[0], found[1], found[2].number), offset)
    seen = set()
    for index, (offset, line, found) in enumerate(parsed):
        if found is None:
            return Finding(offset, record_of(path, columns, line), "not a whole reading")
        run_id, meter, reading = found
        key = (run_id, meter, reading.number)
        record = described(*key)
        if key in seen:
            return Finding(offset, record, "the reading's line a second time")
        seen.add(key)
        have = stored.get(key)
        if have is None:
            return Finding(offset, record, "a reading the database does not hold")
        before = last.get((run_id, meter))
        if before is not None:
            if reading.number < before[0]:
                return Finding(before[1], described(run_id, meter, before[0]),
                               f"comes before reading {reading.number}, a later line: lines out of order")
            skipped = [number for number in range(before[0] + 1, reading.number) if (run_id, meter, number) in stored]
            moved = [number for number in skipped if later.get((run_id, meter, number), -1) > offset]
            if moved:
                return Finding(offset, record, f"comes before reading {moved[0]}, a later line: lines out of order")
            if skipped:
                missing = (run_id, meter, skipped[0])
                more = f", and those of the readings up to {skipped[-1]}" if len(skipped) > 1 else ""
                return Finding(_where_missing(parsed, index, before[1], stored[missing].time), described(*missing),
                               f"its line is missing here{more}; the database holds it")
        expected = csv_line(columns, run_id, meter, have)
        if line != expected:
            return Finding(offset + _first_change(line, expected), record, _changed_column(columns, line, expected))
        last[(run_id, meter)] = (reading.number, offset)
    return None


def _where_missing(parsed, index, after, taken):
    """Where the line of a reading taken at `taken` was, between the line at byte `after` and
    the window's line `index`: before the first line there taken after it."""
    for offset, _, found in parsed[:index]:
        if offset > after and found is not None and found[2].time > taken:
            return offset
    return parsed[index][0]


def find_reading(path, columns, key):
    """The offset of the line of the reading `key` (run id, meter, number) in the file, None
    when it has none: a search for its key's cells, which follow the time on each line."""
    run_id, meter, number = key
    key_cells = {"run_id": run_id, "meter": meter or "", "reading": str(number)}
    needle = ("," + ",".join(key_cells[column] for column in columns[1:] if column in key_cells) + ",").encode()
    begun = 0  # the offset of `data`, which begins with a line
    rest = b""
    with open(path, "rb") as file:
        while block := file.read(BLOCK):
            data = rest + block
            whole = data.rfind(b"\n") + 1
            at = data.find(needle, 0, whole)
            while at >= 0:
                begin = data.rfind(b"\n", 0, at) + 1
                found = reading_of(data[begin:data.find(b"\n", at) + 1], columns)
                if found is not None and (found[0], found[1], found[2].number) == key:
                    return begun + begin
                at = data.find(needle, at + 1, whole)
            rest = data[whole:]
            begun += whole
    return None


def _audit_copies(duckdb_path, first, last):
    """{seq: the line of the record as the database's copy of it (the view audit) makes it} of
    the records from seq `first` to `last`; none when the database holds no copy."""
    if duckdb_path is None or first is None:
        return {}
    try:
        _, rows = database.query(duckdb_path, f"SELECT {', '.join(audit.COLUMNS)} FROM audit "
                                              f"WHERE seq >= ? AND seq <= ?", [first, last])
    except database.DatabaseError:
        return {}
    copies = {}
    for row in rows:
        text = io.StringIO()
        csv.writer(text, lineterminator="\n").writerow(["" if value is None else value for value in row])
        copies[row[0]] = text.getvalue().encode("utf-8")
    return copies


def audit_difference(path, start, end, duckdb_path=None):
    """The Finding of the first record of audit.csv from byte `start` to `end` that is not as the
    database's copy of it, or whose seq does not follow the one before it (records taken out or
    put in); else of the first record there, one of those up to `end` having been changed (the
    database has no copy of them). None when there is no record there."""
    columns = list(audit.COLUMNS)
    records = []
    previous = None
    for offset, line in lines_from(path, 0, end):
        if offset == 0:
            continue  # the header
        found = cells(line)
        seq = int(found[0]) if found and found[0].isdigit() else None
        if offset >= start:
            records.append((offset, line, seq, previous))
        previous = seq
    seqs = [seq for _, _, seq, _ in records if seq is not None]
    copies = _audit_copies(duckdb_path, min(seqs, default=None), max(seqs, default=None))
    for offset, line, seq, before in records:
        record = record_of(path, columns, line)
        if seq is None:
            return Finding(offset, record, "no audit record")
        if before is not None and seq != before + 1:
            return Finding(offset, record, f"follows audit record {before}: records taken out or put in")
        copy = copies.get(seq)
        if copy is not None and copy != line:
            return Finding(offset + _first_change(line, copy), record,
                           _changed_column(columns, line, copy).replace("the database", "the database's copy"))
    if not records:
        return None
    offset, line, seq, _ = records[0]
    return Finding(offset, record_of(path, columns, line),
                   f"one of audit records {seq} to {records[-1][2]} (to byte {end:,}) was changed")
