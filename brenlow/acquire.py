"""One reading from the meter through the op "opcua_ph_source", and why a failed one failed."""
import math
import socket
from urllib.parse import urlsplit

OPCUA_DEFAULT_PORT = 4840
PROBE_TIMEOUT = 2.0


class Sample:
    """What one attempt gave: pH and temperature (NaN when missing) and, when the meter could
    not be reached, the reason."""

    def __init__(self, ph, temperature, failure=None):
        self.ph = ph
        self.temperature = temperature
        self.failure = failure

    @property
    def status(self):
        if self.failure is not None:
            return "connect-failed"
        if math.isnan(self.ph):
            return "ph-nan"
        if math.isnan(self.temperature):
            return "temperature-nan"
        return "ok"

    @property
    def has_ph(self):
        return not math.isnan(self.ph)


def connect_failure_reason(endpoint):
    """Finds out why a connect to `endpoint` failed, as far as the application can tell."""
    parts = urlsplit(endpoint)
    if parts.scheme != "opc.tcp" or not parts.hostname:
        return f"not an opc.tcp URL: {endpoint}"
    host, port = parts.hostname, parts.port or OPCUA_DEFAULT_PORT
    try:
        socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return f"unknown host {host}"
    try:
        with socket.create_connection((host, port), timeout=PROBE_TIMEOUT):
            pass
    except ConnectionRefusedError:
        return f"connection refused by {host}:{port} (is the meter's OPC UA server running?)"
    except TimeoutError:
        return f"no answer from {host}:{port} within {PROBE_TIMEOUT:g} s"
    except OSError as error:
        return f"cannot reach {host}:{port}: {error.strerror or error}"
    return f"{host}:{port} accepts connections but refused the OPC UA session (check the endpoint's path)"


class MeterReader:
    """Reads the meter with the op, one session per reading."""

    def __init__(self, host, endpoint, ph_node, temperature_node):
        self._host = host
        self._request = {"endpoint": endpoint, "phNode": ph_node, "temperatureNode": temperature_node}
        self.endpoint = endpoint

    def read(self):
        payload = dict(self._request, values=[])
        try:
            self._host.run_op("opcua_ph_source", payload)
        except self._host.OpError:
            return Sample(math.nan, math.nan, failure=connect_failure_reason(self.endpoint))
        sample = payload["opcua_sample"]
        return Sample(sample["pH"], sample["temperature"])
