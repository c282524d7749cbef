"""One reading from the meter through the op "opcua_ph_source", and why a failed one failed."""
import math
import time

from brenlow.meter import diagnose


class Sample:
    """What one attempt gave: pH and temperature (NaN when missing) and, when the meter could
    not be reached, the reason (`failure`), or when the pH is NaN, why (`ph_problem`, a
    diagnose.NodeProblem)."""

    def __init__(self, ph, temperature, failure=None, ph_problem=None):
        self.ph = ph
        self.temperature = temperature
        self.failure = failure
        self.ph_problem = ph_problem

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

    @property
    def ph_node_fault(self):
        """True when the pH is missing for a reason only a change of the node id or of the
        server mends."""
        return self.ph_problem is not None and self.ph_problem.must_fix


class MeterReader:
    """Reads the meter with the op, one session per reading. A failure is diagnosed when it
    starts; the following readings that fail the same way keep that diagnosis, so a meter that
    fails slowly is not asked again each time."""

    def __init__(self, host, endpoint, ph_node, temperature_node, security=None):
        """`security`: the op's security keys (brenlow.meter.security.op_keys), none for a plain
        meter."""
        self._host = host
        self._security = security or {}
        self._request = {"endpoint": endpoint, "phNode": ph_node, "temperatureNode": temperature_node,
                         **self._security}
        self.endpoint = endpoint
        self.ph_node = ph_node
        self._session_problem = None
        self._ph_problem = None

    def read(self):
        payload = dict(self._request, values=[])
        start = time.monotonic()
        try:
            self._host.run_op("opcua_ph_source", payload)
        except self._host.OpError:
            self._ph_problem = None
            return Sample(math.nan, math.nan, failure=self._connect_problem(time.monotonic() - start))
        self._session_problem = None
        sample = payload["opcua_sample"]
        if not math.isnan(sample["pH"]):
            self._ph_problem = None
        elif self._ph_problem is None:
            self._ph_problem = diagnose.node_problem(self.endpoint, self.ph_node, self._security)
        return Sample(sample["pH"], sample["temperature"], ph_problem=self._ph_problem)

    def _connect_problem(self, took):
        # The TCP-level check is cheap and runs each time, so a change of cause shows; asking
        # the server for its session's status may take the client's whole time-out.
        problem = diagnose.tcp_problem(self.endpoint)
        if problem is not None:
            self._session_problem = None
            return problem
        if self._session_problem is None:
            self._session_problem = diagnose.session_problem(self.endpoint, took, self._security)
        return self._session_problem
