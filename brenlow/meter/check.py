"""`brenlow check`: asks every meter of a lab once for both its values and prints a table of
what each gave; status 0 only when every meter gives a usable pH.

The meters are asked at once, each from a thread of its own: the probe helper lets go of the
interpreter lock while it waits, so a lab with silent meters takes about one client time-out,
not one per silent meter."""
import concurrent.futures
import dataclasses
import math
import sys

from brenlow.core.errors import EXIT_FAILURE, EXIT_OK
from brenlow.core.host import load_ops
from brenlow.meter import diagnose
from brenlow.present.show import format_table

MAX_THREADS = 64
COLUMNS = ("meter", "endpoint", "reached", "ph", "temperature")


@dataclasses.dataclass
class MeterCheck:
    meter: str
    endpoint: str
    reached: str       # "yes", or why not
    ph: str            # the value and its type, or why none
    temperature: str
    usable: bool       # the pH is one the logger can record


def _value(node, report):
    """(the node's value and its type, or why it gives none; whether it is a usable value)."""
    good = (report["parsed"] and report["connect"] == "Good" and report["read"] == "Good"
            and report["status"] == "Good" and report["shape"] == "scalar")
    if good and report["type"] in diagnose.READABLE_TYPES:
        if math.isfinite(report["value"]):
            return f"{report['value']:.4f} ({report['type']})", True
        return f"{report['value']} ({report['type']}): not a number", False
    return diagnose.describe_read(node, report).text, False


def check_meter(probe, meter):
    """What the meter gave: its pH node read first, its temperature node only once the meter
    answered (a node id that does not parse is told without asking the meter)."""
    endpoint = meter.endpoint
    problem = diagnose.tcp_problem(endpoint)
    if problem is not None:
        return MeterCheck(meter.name, endpoint, problem, "", "", False)
    ph = probe.read_node(endpoint, meter.ph_node)
    temperature = None
    connect = ph["connect"]
    if connect is None or connect == "Good":
        temperature = probe.read_node(endpoint, meter.temperature_node)
        connect = connect or temperature["connect"] or probe.connect(endpoint)
    if connect != "Good":
        ph_text = _value(meter.ph_node, ph)[0] if not ph["parsed"] else ""
        return MeterCheck(meter.name, endpoint, diagnose.describe_session(endpoint, connect), ph_text, "", False)
    ph_text, usable = _value(meter.ph_node, ph)
    return MeterCheck(meter.name, endpoint, "yes", ph_text, _value(meter.temperature_node, temperature)[0], usable)


def check_lab(probe, meters):
    """A MeterCheck per meter, in the meters' order, all asked at once."""
    with concurrent.futures.ThreadPoolExecutor(min(MAX_THREADS, len(meters))) as pool:
        return list(pool.map(lambda meter: check_meter(probe, meter), meters))


def run_check(lab):
    load_ops()
    import _brenlow_probe
    checks = check_lab(_brenlow_probe, lab.meters)
    print(format_table(COLUMNS, [tuple(getattr(check, column) for column in COLUMNS) for check in checks]))
    unusable = [check.meter for check in checks if not check.usable]
    if unusable:
        print(f"brenlow: no usable pH from {len(unusable)} of {len(checks)} meters: {', '.join(unusable)}",
              file=sys.stderr)
        return EXIT_FAILURE
    return EXIT_OK
