"""Why the meter gave no reading, in one short line for the user.

The op says only "connect failed" or NaN. The TCP-level causes are found here in plain Python;
what only the OPC UA server can tell comes from the helper module _brenlow_probe, which repeats
the connect or the read and may wait for the client's whole time-out: ask once per failing
stretch, not per reading."""
import socket
from urllib.parse import urlsplit

from brenlow.meter import session_security

OPCUA_DEFAULT_PORT = 4840
TCP_TIMEOUT = 2.0
CLIENT_TIMEOUT = 5  # seconds, open62541's default client time-out (the op's and the helper's)
TIMEOUT_SLACK = 0.5  # seconds short of it that a failed attempt still counts as timed out
READABLE_TYPES = ("Double", "Float")
PROBE_PREFIX = "_brenlow_probe: "

# What the server says about a node that waiting will not mend: the node id or the server's
# configuration has to change.
NODE_FAULTS = {
    "BadNodeIdUnknown": "the server has no node {node} (BadNodeIdUnknown)",
    "BadNodeIdInvalid": "the server rejects the node id {node} (BadNodeIdInvalid)",
    "BadAttributeIdInvalid": "node {node} has no value: it is not a variable (BadAttributeIdInvalid)",
    "BadNotReadable": "node {node} may not be read (BadNotReadable)",
    "BadUserAccessDenied": "node {node} may not be read by this client (BadUserAccessDenied)",
}


class NodeProblem:
    """Why a node gave no value: `text` for the user; `must_fix` when only a change of the node
    id or of the server helps (reading on is pointless), not when a later read may work."""

    def __init__(self, text, must_fix=False):
        self.text = text
        self.must_fix = must_fix

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"NodeProblem({self.text!r}, must_fix={self.must_fix})"


def _probe():
    import _brenlow_probe
    return _brenlow_probe


def _address(endpoint):
    """(host, port) of an opc.tcp URL; ValueError for a port that is not one."""
    parts = urlsplit(endpoint)
    return parts.hostname, parts.port or OPCUA_DEFAULT_PORT


def tcp_problem(endpoint):
    """Why `endpoint` cannot be reached over TCP, or None when it accepts connections. Cheap:
    a name lookup and a connect of at most TCP_TIMEOUT."""
    parts = urlsplit(endpoint)
    if parts.scheme != "opc.tcp" or not parts.hostname:
        return f"not an opc.tcp URL: {endpoint}"
    try:
        host, port = _address(endpoint)
    except ValueError:
        return f"not a port number (0 to 65535) in {endpoint}"
    try:
        socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return f"unknown host {host}"
    try:
        with socket.create_connection((host, port), timeout=TCP_TIMEOUT):
            pass
    except ConnectionRefusedError:
        return f"connection refused by {host}:{port} (is the meter's OPC UA server running?)"
    except TimeoutError:
        return f"no answer from {host}:{port} within {TCP_TIMEOUT:g} s"
    except OSError as error:
        return f"cannot reach {host}:{port}: {error.strerror or error}"
    return None


def session_problem(endpoint, took=None, security=None):
    """Why an OPC UA session with `endpoint`, which accepts TCP connections, failed after `took`
    seconds: asks the server again (up to CLIENT_TIMEOUT), secured by the op's `security` keys."""
    security = security or {}
    try:
        probe = _probe()
        status = probe.connect(endpoint, security)
    except ImportError as error:
        host, port = _address(endpoint)
        return f"{host}:{port} accepts connections but no OPC UA session (cannot load the probe helper: {error})"
    except RuntimeError as error:  # the security keys cannot be used: a file, a policy
        return unusable_security(error)
    return refused_session(probe, endpoint, status, security, took)


def unusable_security(error):
    """The probe's words on security settings it cannot use, without its name."""
    return str(error).removeprefix(PROBE_PREFIX)


def refused_session(probe, endpoint, status, security, took=None):
    """describe_session, unless the server refused the session for a reason of security."""
    if status not in ("Good", "BadTimeout"):
        problem = session_security.security_problem(probe, endpoint, security, status)
        if problem is not None:
            return problem
    return describe_session(endpoint, status, took)


def describe_session(endpoint, status, took=None):
    """Why a session with `endpoint`, which accepts TCP connections, ended with `status` (the
    connect's status code name) when asked again, after a first attempt that failed after `took`
    seconds (if known)."""
    host, port = _address(endpoint)
    if status == "BadTimeout":
        return f"no answer within {CLIENT_TIMEOUT} s from {host}:{port} (it accepts TCP connections but stays silent)"
    if status == "Good":
        if took is not None and took >= CLIENT_TIMEOUT - TIMEOUT_SLACK:
            return (f"no answer within {CLIENT_TIMEOUT} s from {host}:{port}, which answers again when asked (the "
                    f"server stalled for a while)")
        return f"{host}:{port} ended the session at once but accepts one when asked again (was it restarting?)"
    return f"{host}:{port} refused the OPC UA session ({status}; check the endpoint's path)"


def connect_problem(endpoint):
    """Why a connect to `endpoint` failed: the TCP-level cause, else what the server said."""
    return tcp_problem(endpoint) or session_problem(endpoint)


def _article(type_name):
    # "an Int32", "a String", "a UInt32" (said "you-int").
    return "an" if type_name[0] in "AEIO" else "a"


def describe_read(node, report):
    """The NodeProblem told by a `_brenlow_probe.read_node` report on `node`."""
    if not report["parsed"]:
        return NodeProblem(f"node id {node!r} does not parse", must_fix=True)
    if report["connect"] != "Good":
        return NodeProblem(f"the meter could not be asked why (a new session failed: {report['connect']})")
    status = report["read"] if report["read"] != "Good" else report["status"]
    if status == "BadTimeout":
        return NodeProblem(f"the read timed out after {CLIENT_TIMEOUT} s (BadTimeout)")
    if report["read"] != "Good":
        return NodeProblem(f"the read failed ({status})")
    if status in NODE_FAULTS:
        return NodeProblem(NODE_FAULTS[status].format(node=node), must_fix=True)
    if status != "Good":
        return NodeProblem(f"node {node} has status {status}")
    value_type, shape = report["type"], report["shape"]
    if shape == "empty":
        return NodeProblem(f"node {node} holds no value")
    if shape == "array":
        return NodeProblem(f"node {node} holds an array of {value_type}, not a Double or Float", must_fix=True)
    if value_type not in READABLE_TYPES:
        return NodeProblem(f"node {node} holds {_article(value_type)} {value_type}, not a Double or Float",
                           must_fix=True)
    return NodeProblem(f"node {node} gave a {value_type} when read again (the failure passed)")


def node_problem(endpoint, node, security=None):
    """Why `node` on `endpoint` gave no value: reads it again (up to CLIENT_TIMEOUT)."""
    try:
        report = _probe().read_node(endpoint, node, security or {})
    except ImportError as error:
        return NodeProblem(f"no diagnosis (cannot load the probe helper: {error})")
    except RuntimeError as error:
        return NodeProblem(unusable_security(error))
    return describe_read(node, report)
