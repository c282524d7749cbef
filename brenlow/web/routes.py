"""What each address answers. A request's path must be one of the table's (or an asset's) exactly:
no path from a request is ever joined to a folder. Its query parameters are checked against
what the address takes (400 with one line saying what is wrong); run ids and meter names follow
the rule brenlow log gives them, and reach the database only as bound parameters (see
brenlow.storage.ledger)."""
import dataclasses
import json
import math
import re
import time
import urllib.parse

from brenlow.records import signatures
from brenlow.settings.log_options import RUN_ID_PATTERN
from brenlow.trail import audit
from brenlow.web.files import inside
from brenlow.web.history import Busy, Unavailable

MAX_QUERY = 512
RETRY_AFTER = "2"  # seconds, in a busy answer
# A meter page's ranges: the last hour is answered from memory, longer ones from the database.
LIVE_RANGES = {"10m": 600, "1h": 3600}
RANGES = (*LIVE_RANGES, "6h", "24h", "7d", "30d", "custom")
DEFAULT_RANGE = "1h"
MAX_TIME = 10 ** 11            # seconds since the epoch (the year 5138)
MAX_SPAN = 400 * 86400         # seconds of a history answer
AUDIT_LAST, AUDIT_MOST = 50, 500   # audit records an answer gives unless told, and at most
AUDIT_SPAN = 90 * 86400        # seconds back an audit answer looks unless told
_INTEGER = re.compile(r"0|[1-9][0-9]{0,14}")


@dataclasses.dataclass
class Answer:
    status: int
    body: bytes
    content_type: str = "text/plain; charset=utf-8"
    headers: dict = dataclasses.field(default_factory=dict)


class BadRequest(Exception):
    """A request this server does not take: 400 with the message."""


def no_run(run_id, meter=None):
    return f"no run {run_id}" + (f" of meter {meter}" if meter else "") + " in the database"


def text(status, message, headers=None):
    return Answer(status, (message + "\n").encode("utf-8"), headers=headers or {})


def json_answer(value):
    body = json.dumps(_clean(value), allow_nan=False, separators=(",", ":")).encode("utf-8")
    return Answer(200, body, "application/json", {"Cache-Control": "no-store"})


def _clean(value):
    """NaN and infinities as null, everywhere in a JSON answer."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _clean(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(item) for item in value]
    return value


def parameters(query, allowed, most=MAX_QUERY, what="query string"):
    """{name: value} of the query string (or form) of at most `most` characters; only the names
    of `allowed`, each at most once."""
    if len(query) > most:
        raise BadRequest(f"{what} too long")
    try:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=bool(query),
                                       max_num_fields=len(allowed) + 1, errors="strict")
    except (ValueError, UnicodeDecodeError):
        raise BadRequest(f"malformed {what}") from None
    found = {}
    for name, value in pairs:
        if name not in allowed:
            raise BadRequest(f"unknown parameter {_shown(name)} (this address takes: {', '.join(allowed) or 'none'})")
        if name in found:
            raise BadRequest(f"parameter {_shown(name)} given twice")
        found[name] = value
    return found


def _shown(value):
    """A value from a request as a message may quote it: short, printable ASCII only."""
    cut = "".join(c if 32 <= ord(c) < 127 else "?" for c in value[:40])
    return repr(cut + ("..." if len(value) > 40 else ""))


def name_of(found, key, required=True):
    value = found.get(key)
    if value is None:
        if required:
            raise BadRequest(f"parameter {key} is missing")
        return None
    if RUN_ID_PATTERN.fullmatch(value) is None:
        raise BadRequest(f"bad {key} {_shown(value)}: 1 to 64 letters, digits, '_' or '-', starting with a letter or digit")
    return value


def _whole(found, key, what, most, required=False):
    value = found.get(key)
    if value is None:
        if required:
            raise BadRequest(f"parameter {key} is missing")
        return None
    if _INTEGER.fullmatch(value) is None or int(value) > most:
        raise BadRequest(f"bad {key} {_shown(value)}: {what}")
    return int(value)


def local_target(value):
    """Whether `value` is a path and query of this server (where a login may go back to), not an
    address elsewhere."""
    return (value.startswith("/") and not value.startswith("//") and "\\" not in value
            and all(32 < ord(char) < 127 for char in value))


def _range(found, ranges):
    value = found.get("range", DEFAULT_RANGE)
    if value not in ranges:
        raise BadRequest(f"bad range {_shown(value)}: one of {', '.join(ranges)}")
    return value


def _span(found):
    start = _whole(found, "from", "UTC seconds since 1970", MAX_TIME, required=True)
    end = _whole(found, "to", "UTC seconds since 1970", MAX_TIME, required=True)
    if not 0 < end - start <= MAX_SPAN:
        raise BadRequest(f"bad span from {start} to {end}: to must be after from, by at most {MAX_SPAN // 86400} days")
    return start, end


class Routes:
    """The answers of one server to what reads: `live` (brenlow.web.live.LiveData), `history`
    (brenlow.web.history.History), `assets` ({path: (type, bytes)}), `summarize(series)`."""
    PAGES = ("/", "/meter", "/runs")  # the pages a login sends back to

    def __init__(self, live, history, assets, summarize):
        self.live, self.history, self.assets, self.summarize = live, history, assets, summarize
        self.folder = live.folder
        self._lab = (None, None)
        self.table = {
            "/": ((), self.lab_page), "/meter": (("meter", "range", "from", "to"), self.meter_page),
            "/runs": (("run",), self.runs_page), "/login": (("next",), self.login_page),
            "/api/audit": (("meter", "last", "from", "to"), self.audit),
            "/api/lab": ((), self.lab), "/api/meter": (("meter", "after", "range"), self.meter),
            "/api/history": (("meter", "from", "to"), self.meter_history),
            "/api/runs": ((), self.runs), "/api/run": (("run", "meter"), self.run),
            "/download/plot.svg": (("run", "meter"), self.plot), "/download/run.parquet": (("run",), self.parquet),
            "/api/signatures": (("run",), self.run_signatures), "/report": (("run", "meter"), self.report),
        }

    def answer(self, target):
        """The Answer to a GET of `target` (the request line's path and query)."""
        if not target.startswith("/") or target.startswith("//"):
            return text(404, "not found")
        path, _, query = target.partition("?")
        path, _, _ = path.partition("#")
        if path in self.assets:
            content_type, body = self.assets[path]
            if query:
                return text(400, "an asset takes no parameters")
            return Answer(200, body, content_type, {"Cache-Control": "max-age=300"})
        route = self.table.get(path)
        if route is None:
            return text(404, "not found")
        allowed, handler = route
        try:
            return handler(parameters(query, allowed))
        except BadRequest as error:
            return text(400, str(error))
        except Busy as error:
            return text(503, str(error), {"Retry-After": RETRY_AFTER})
        except Unavailable as error:
            return text(503, str(error))

    def _page(self, name):
        content_type, body = self.assets[f"/assets/{name}"]
        return Answer(200, body, content_type, {"Cache-Control": "no-cache"})

    def lab_page(self, found):
        return self._page("lab.html")

    def meter_page(self, found):
        name_of(found, "meter")
        _range(found, RANGES)
        if "from" in found or "to" in found:
            _span(found)
        return self._page("meter.html")

    def runs_page(self, found):
        name_of(found, "run", required=False)
        return self._page("runs.html")

    def login_page(self, found):
        if not local_target(found.get("next", "/")):
            raise BadRequest("bad next: a path of this server, as /meter?meter=tank-1")
        return self._page("login.html")

    def audit(self, found):
        """The newest audit records (of a meter), newest first: the last `last`, within the last
        AUDIT_SPAN seconds or from `from` to `to`."""
        meter = name_of(found, "meter", required=False)
        most = _whole(found, "last", f"a count from 1 to {AUDIT_MOST}", AUDIT_MOST) if "last" in found else AUDIT_LAST
        if not most:
            raise BadRequest(f"bad last 0: a count from 1 to {AUDIT_MOST}")
        since, until = _span(found) if "from" in found or "to" in found else (time.time() - AUDIT_SPAN, None)
        records = audit.newest(self.folder, most, since, until, meter) if inside(self.folder, audit.path_in(
            self.folder)) else []
        return json_answer({"records": [dataclasses.asdict(record) for record in records], "most": most})

    def lab(self, found):
        data = self.live.lab()
        if data is not self._lab[0]:  # encoded once for every page asking before the next read
            self._lab = (data, json_answer(data))
        return self._lab[1]

    def meter(self, found):
        name = name_of(found, "meter")
        after = _whole(found, "after", "a reading's time in milliseconds since 1970", MAX_TIME * 1000)
        seconds = LIVE_RANGES[_range(found, tuple(LIVE_RANGES))]
        data = self.live.meter(name, after, seconds)
        if data is None:
            return text(404, f"no meter {name} read in the last hour of the CSV files")
        return json_answer(data)

    def meter_history(self, found):
        name = name_of(found, "meter")
        start, end = _span(found)
        data = self.history.meter_history(name, start, end)  # kept for other pages: not changed
        return json_answer({**data, "events": self.live.meter_events(name, data["from"], data["to"])})

    def runs(self, found):
        rows = self.history.runs()
        running = self.live.running_runs({row["run_id"] for row in rows})
        return json_answer({"runs": [{**row, "running": row["run_id"] in running} for row in rows]})

    def run(self, found):
        run_id, meter = name_of(found, "run"), name_of(found, "meter", required=False)
        data = self.history.run(run_id, meter)
        if data is None:
            return text(404, no_run(run_id, meter))
        return json_answer(data)

    def plot(self, found):
        run_id, meter = name_of(found, "run"), name_of(found, "meter", required=False)
        svg = self.history.plot_svg(run_id, meter, self.summarize)
        if svg is None:
            return text(404, no_run(run_id, meter))
        name = f"{run_id}-{meter}.svg" if meter else f"{run_id}.svg"
        return Answer(200, svg.encode("utf-8"), "image/svg+xml",
                      {"Content-Disposition": f'attachment; filename="{name}"'})

    def parquet(self, found):
        run_id = name_of(found, "run")
        data = self.history.parquet(run_id)
        if data is None:
            return text(404, no_run(run_id))
        return Answer(200, data, "application/vnd.apache.parquet",
                      {"Content-Disposition": f'attachment; filename="{run_id}.parquet"'})

    def run_signatures(self, found):
        """The run's signatures, oldest first, each with whether it holds."""
        run_id = name_of(found, "run")
        shown = []
        for record, holds in self.history.signatures(run_id):
            signed = signatures.parsed(record)
            shown.append({"seq": record.seq, "time": record.time, "who": record.who,
                          "name": signed.name if signed else "", "meaning": signed.meaning if signed else "",
                          "holds": holds, "state": signatures.state_words(holds) if signed else
                          "not a signature record as brenlow writes one"})
        return json_answer({"run_id": run_id, "signatures": shown})

    def report(self, found):
        """The run's report (brenlow report's), a file to keep."""
        run_id, meter = name_of(found, "run"), name_of(found, "meter", required=False)
        html = self.history.report(run_id, meter)
        if html is None:
            return text(404, no_run(run_id, meter))
        name = f"{run_id}-{meter}.html" if meter else f"{run_id}.html"
        return Answer(200, html, "text/html; charset=utf-8",
                      {"Content-Disposition": f'attachment; filename="{name}"', "Cache-Control": "no-store"})
