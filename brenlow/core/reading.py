"""A reading, declared once: its fields with their types, units and rounding, and their names in
the CSV file, in a batch's state row of the database, in the database's views and in the JSON
that `brenlow serve` answers. Every form of a reading (the worker's message, the CSV line, the
checkpoint payload, the views, the live and history answers, the page scripts) is made from
FIELDS; a new field is one line here and the code that measures it.

A value not read is NaN in memory (pH, temperature), None where a window has no mean yet, an
empty cell in the CSV file and NULL in the database."""
import dataclasses
import math

from brenlow.core.records import epoch_of, iso_utc, number_or_none

# The statuses of a reading, as the meter gave it.
OK = "ok"
TEMPERATURE_NAN = "temperature-nan"
PH_NAN = "ph-nan"
CONNECT_FAILED = "connect-failed"
WITHOUT_PH = (PH_NAN, CONNECT_FAILED)


@dataclasses.dataclass(frozen=True)
class Field:
    name: str            # the attribute of Reading, the key of the worker's message and of serve's JSON
    kind: str            # "int", "float" (NaN when not read), "optional" (None when not computed),
                         # "text" or "time" (UTC seconds since the epoch)
    csv: str             # the CSV file's column
    stored: str          # the key of its list in a batch's state row (the pH: the data table's values)
    column: str          # the column of the `readings` view
    json: str            # the key in serve's answers
    sql: str             # the column's DuckDB type
    unit: str = ""
    digits: int | None = None  # decimals a person is shown
    label: str = ""            # what a person reads it as

    def to_text(self, value):
        """The CSV cell: empty for a value not read."""
        if self.kind == "time":
            return iso_utc(value)
        if self.kind in ("float", "optional"):
            value = number_or_none(value)
            return "" if value is None else value
        return value

    def from_text(self, text):
        """The value of a CSV cell (as to_text wrote it)."""
        if self.kind == "time":
            return epoch_of(text)
        if self.kind == "float":
            return float(text) if text != "" else math.nan
        if self.kind == "optional":
            return float(text) if text != "" else None
        if self.kind == "int":
            return int(text) if text != "" else 0
        return text

    def to_stored(self, value):
        """The value in a state row's JSON list: null for a value not read."""
        if self.kind == "time":
            return iso_utc(value)
        if self.kind in ("float", "optional"):
            return number_or_none(value)
        return value

    def to_json(self, value):
        """The value in serve's answers: null for a value not read."""
        return number_or_none(value) if self.kind in ("float", "optional") else value


FIELDS = (
    #     name           kind        CSV               state row      view            JSON           SQL type
    Field("number",      "int",      "reading",        "reading",     "reading",      "reading",     "BIGINT",
          label="reading"),
    Field("time",        "time",     "time",           "time",        "time",         "time",        "TIMESTAMP",
          "UTC", label="time"),
    Field("ph",          "float",    "ph",             "values",      "ph",           "ph",          "DOUBLE",
          "pH", 4, "pH"),
    Field("temperature", "float",    "temperature_c",  "temperature", "temperature",  "temperature", "DOUBLE",
          "°C", 2, "temperature"),
    Field("mean",        "optional", "window_mean_ph", "mean",        "window_mean",  "mean",        "DOUBLE",
          "pH", 4, "window mean"),
    Field("se",          "optional", "window_se",      "se",          "window_se",    "se",          "DOUBLE",
          "pH", 4, "standard error"),
    Field("samples",     "int",      "window_samples", "samples",     "window_samples", "samples",   "BIGINT",
          "readings", label="window"),
    Field("status",      "text",     "status",         "status",      "status",       "status",      "VARCHAR",
          label="status"),
)
BY_NAME = {field.name: field for field in FIELDS}
PH = BY_NAME["ph"]
# What a CSV line holds besides the reading's fields: the run and the meter, after the time.
CONTEXT_COLUMNS = ("run_id", "meter")
CSV_COLUMNS = (BY_NAME["time"].csv, *CONTEXT_COLUMNS, *(field.csv for field in FIELDS if field.name != "time"))
# The columns of the first CSV files, before the meter was recorded.
FIRST_CSV_COLUMNS = tuple(column for column in CSV_COLUMNS if column != "meter")


@dataclasses.dataclass
class Reading:
    number: int          # the reading's slot in the schedule, from 1; skipped slots leave gaps
    time: float          # UTC, seconds since the epoch
    ph: float            # NaN when not read
    temperature: float   # degrees Celsius, NaN when not read
    mean: float | None   # the window's mean after this reading (None before any pH)
    se: float | None     # its standard error
    samples: int         # readings in the window
    status: str          # OK, TEMPERATURE_NAN, PH_NAN or CONNECT_FAILED

    @property
    def has_ph(self):
        return not math.isnan(self.ph)

    def csv_row(self, run_id, meter):
        """The row csv_sink writes (its keys are CSV_COLUMNS)."""
        row = {field.csv: field.to_text(getattr(self, field.name)) for field in FIELDS}
        row.update(run_id=run_id, meter=meter)
        return {column: row[column] for column in CSV_COLUMNS}

    @classmethod
    def from_csv(cls, row):
        """The reading of a CSV row (a dict by column); a column an older file lacks is a value
        not read. Raises KeyError, TypeError or ValueError for a row that is no whole reading."""
        values = {}
        for field in FIELDS:
            text = row.get(field.csv)
            if text is None and field.name in ("number", "time", "status"):
                raise KeyError(field.csv)
            values[field.name] = field.from_text(text or "")
        return cls(**values)

    def message(self):
        """The reading as a worker sends it (JSON): NaN as null."""
        return {field.name: field.to_stored(getattr(self, field.name)) if field.kind != "time"
                else getattr(self, field.name) for field in FIELDS}

    @classmethod
    def from_message(cls, message):
        values = {}
        for field in FIELDS:
            value = message[field.name]
            values[field.name] = math.nan if value is None and field.kind == "float" else value
        return cls(**values)


assert tuple(field.name for field in dataclasses.fields(Reading)) == tuple(field.name for field in FIELDS)


def stored_lists(batch):
    """{state row key: [value of each reading]} of a batch, every field but the pH, which goes to
    the data table."""
    return {field.stored: [field.to_stored(getattr(reading, field.name)) for reading in batch]
            for field in FIELDS if field is not PH}


def _stored_kind(field):
    """The SQL type of the field's values in a state row's lists (a time as its text)."""
    return "VARCHAR" if field.sql == "TIMESTAMP" else field.sql


def batch_columns():
    """SQL: a batch's state row's lists (its payload_json) as typed lists, one per field but the
    pH, each named as its view column."""
    return ",\n        ".join(f"CAST(payload_json::JSON->'$.{field.stored}' AS {_stored_kind(field)}[]) AS {field.column}"
                              for field in FIELDS if field is not PH)


def batch_lists():
    """{state row key: [SQL type]} of a batch's lists, one per field but the pH: the structure
    for DuckDB's json_transform, which reads the state row once for all of them."""
    return {field.stored: [_stored_kind(field)] for field in FIELDS if field is not PH}


def view_columns(batch, position, ph):
    """SQL: the `readings` view's columns of one reading, from the batch's lists (batch_columns,
    under the alias `batch`, at `position`) and the pH expression `ph`."""
    def column(field):
        if field is PH:
            return f"{ph} AS {field.column}"
        value = f"{batch}.{field.column}[{position}]"
        return f"CAST({value} AS TIMESTAMP) AS {field.column}" if field.sql == "TIMESTAMP" \
            else f"{value} AS {field.column}"
    return ",\n       ".join(column(field) for field in FIELDS)


def json_fields():
    """The fields as the pages get them: name, label, unit and decimals, in order."""
    return [{"name": field.json, "label": field.label, "unit": field.unit, "digits": field.digits}
            for field in FIELDS]
