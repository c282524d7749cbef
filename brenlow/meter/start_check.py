"""The start check: a run whose first readings give no pH because of the node itself (an id that
does not parse, a node the server lacks, a value of another type) is stopped, as nobody should
come back to hours of NaN; a pH missing for a passing cause is only reported."""

READINGS = 3  # readings whose pH must not all be NaN at the start


class StartCheck:
    def __init__(self, endpoint, ph_node, setting="--ph-node"):
        self._endpoint = endpoint
        self._ph_node = ph_node
        self._setting = setting
        self._checked = 0
        self._node_fault = True
        self._problem = None
        self.failure = None  # the reason to stop, once judged

    def add(self, sample):
        """Counts a reading from a reached meter (an acquire.Sample; its pH may be NaN)."""
        if self._checked >= READINGS:
            return
        self._checked += 1
        self._node_fault &= sample.ph_node_fault
        self._problem = sample.ph_problem
        if self._checked == READINGS:
            self._judge()

    def end(self):
        """Judges a run that ended before READINGS readings were checked."""
        if self.failure is None and 0 < self._checked < READINGS:
            self._judge()

    def _judge(self):
        if self._node_fault:
            self.failure = (f"the first {self._checked} readings from {self._endpoint} gave no pH value from "
                            f"node {self._ph_node} ({self._setting}): {self._problem}")
