"""The start check: a run whose first readings give no pH at all is stopped, as a wrong node id
is the usual cause and nobody should come back to hours of NaN."""
import math

READINGS = 3  # readings whose pH must not all be NaN at the start


class StartCheck:
    def __init__(self, endpoint, ph_node):
        self._endpoint = endpoint
        self._ph_node = ph_node
        self._checked = 0
        self._only_nan = True
        self.failure = None  # the reason to stop, once judged

    def add(self, ph):
        """Counts a reading from a reached meter (its pH may be NaN)."""
        if self._checked >= READINGS:
            return
        self._checked += 1
        self._only_nan &= math.isnan(ph)
        if self._checked == READINGS:
            self._judge()

    def end(self):
        """Judges a run that ended before READINGS readings were checked."""
        if self.failure is None and 0 < self._checked < READINGS:
            self._judge()

    def _judge(self):
        if self._only_nan:
            self.failure = (f"the first {self._checked} readings from {self._endpoint} gave only NaN for the "
                            f"pH node {self._ph_node} (--ph-node): check the node id (a wrong node id "
                            f"is the usual cause)")
