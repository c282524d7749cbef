"""`brenlow check`: asks every meter of a lab once for both its values and prints a table of
what each gave; status 0 only when every meter gives a usable pH.

The meters are asked at once, each from a thread of its own: the probe helper lets go of the
interpreter lock while it waits, so a lab with silent meters takes about one client time-out,
not one per silent meter."""
import concurrent.futures
import dataclasses
import math
import sys

from brenlow.core.errors import EXIT_FAILURE, EXIT_OK, UsageError
from brenlow.core.host import load_ops
from brenlow.meter import diagnose
from brenlow.meter.security import op_keys
from brenlow.present.show import format_table

MAX_THREADS = 64
COLUMNS = ("meter", "endpoint", "security", "reached", "ph", "temperature")


@dataclasses.dataclass
class MeterCheck:
    meter: str
    endpoint: str
    security: str      # the session's mode and policy, or what was asked for when none was had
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


def _channel(report):
    """The session's mode and policy from a read_node report: "SignAndEncrypt (Basic256Sha256)"."""
    if report is None or report["mode"] is None:
        return None
    return report["mode"] if report["policy"] == "None" else f"{report['mode']} ({report['policy']})"


def check_meter(probe, meter, security=None):
    """What the meter gave: its pH node read first, its temperature node only once the meter
    answered (a node id that does not parse is told without asking the meter). `security`: the
    op's security keys for the meter."""
    endpoint = meter.endpoint
    security = security or {}
    asked = f"asked {meter.security_mode}"

    def failed(reached, ph=""):
        return MeterCheck(meter.name, endpoint, asked, reached, ph, "", False)
    problem = diagnose.tcp_problem(endpoint)
    if problem is not None:
        return failed(problem)
    try:
        ph = probe.read_node(endpoint, meter.ph_node, security)
        temperature = None
        connect = ph["connect"]
        if connect is None or connect == "Good":
            temperature = probe.read_node(endpoint, meter.temperature_node, security)
            connect = connect or temperature["connect"] or probe.connect(endpoint, security)
    except RuntimeError as error:  # security settings that cannot be used
        return failed(diagnose.unusable_security(error))
    if connect != "Good":
        ph_text = _value(meter.ph_node, ph)[0] if not ph["parsed"] else ""
        return failed(diagnose.refused_session(probe, endpoint, connect, security), ph_text)
    ph_text, usable = _value(meter.ph_node, ph)
    return MeterCheck(meter.name, endpoint, _channel(ph) or _channel(temperature), "yes", ph_text,
                      _value(meter.temperature_node, temperature)[0], usable)


def _security(meter, settings):
    """The op's security keys for the meter, or the MeterCheck of a meter whose security cannot
    be set up (brenlow's certificate cannot be kept, say): that meter's failure, not the lab's,
    whose plain meters need none of it."""
    try:
        return op_keys(meter, settings)
    except UsageError as error:
        return MeterCheck(meter.name, meter.endpoint, f"asked {meter.security_mode}", str(error), "", "", False)


def check_lab(probe, meters, settings):
    """A MeterCheck per meter, in the meters' order, all asked at once; `settings`: the lab's
    (where brenlow's certificate lives)."""
    keys = [_security(meter, settings) for meter in meters]  # brenlow's certificate made once, before the threads

    def check(meter, security):
        return security if isinstance(security, MeterCheck) else check_meter(probe, meter, security)
    with concurrent.futures.ThreadPoolExecutor(min(MAX_THREADS, len(meters))) as pool:
        return list(pool.map(lambda pair: check(*pair), zip(meters, keys)))


def run_check(lab):
    load_ops()
    import _brenlow_probe
    checks = check_lab(_brenlow_probe, lab.meters, lab.settings)
    print(format_table(COLUMNS, [tuple(getattr(check, column) for column in COLUMNS) for check in checks]))
    unusable = [check.meter for check in checks if not check.usable]
    if unusable:
        print(f"brenlow: no usable pH from {len(unusable)} of {len(checks)} meters: {', '.join(unusable)}",
              file=sys.stderr)
        return EXIT_FAILURE
    return EXIT_OK
