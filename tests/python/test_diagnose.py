"""The logger's diagnoses of a failed connect and of a pH read without a value: what each kind
of server or node is told as, against node-opcua and against fake servers, and that a failing
stretch is diagnosed once, not per reading."""
import math
import os
import unittest
from unittest import mock

from brenlow.meter import diagnose
from brenlow.meter.acquire import MeterReader
from brenlow_run import NodeOpcuaPeer, free_port
from fake_opcua import refusing_server, silent_server

NEEDS_NODE = unittest.skipUnless(os.environ.get("BRENLOW_NODE"), "Node.js not found at configure time: the "
                                                                 "node diagnoses are not tested")


class ConnectProblems(unittest.TestCase):
    def test_causes(self):
        port = free_port()
        with silent_server() as silent, refusing_server() as refusing:
            # (endpoint, text of the reason, text it must not have)
            cases = [
                (f"opc.tcp://127.0.0.1:{port}/x", f"connection refused by 127.0.0.1:{port}", None),
                ("opc.tcp://no-such-host.invalid:4840/x", "unknown host no-such-host.invalid", None),
                ("http://127.0.0.1/x", "not an opc.tcp URL", None),
                ("opc.tcp://127.0.0.1:70000/x", "not a port number", None),
                (silent.endpoint, f"no answer within 5 s from 127.0.0.1:{silent.port}", "refused"),
                (refusing.endpoint, f"127.0.0.1:{refusing.port} refused the OPC UA session (BadTcpEndpointUrlInvalid",
                 None),
            ]
            for endpoint, expected, unexpected in cases:
                with self.subTest(endpoint=endpoint):
                    reason = diagnose.connect_problem(endpoint)
                    self.assertIn(expected, reason)
                    if unexpected:
                        self.assertNotIn(unexpected, reason)

    def test_a_session_that_works_when_asked_again(self):
        # (how long the failed attempt took, what it is told as): a stalled server is not a restart
        cases = [(5.0, "no answer within 5 s from meter:4840, which answers again when asked (the server stalled"),
                 (0.01, "meter:4840 ended the session at once but accepts one when asked again (was it restarting?)"),
                 (None, "meter:4840 ended the session at once")]
        for took, expected in cases:
            with self.subTest(took=took):
                self.assertIn(expected, diagnose.describe_session("opc.tcp://meter:4840/x", "Good", took))

    def test_node_of_a_meter_that_cannot_be_asked(self):
        with silent_server() as silent:
            problem = diagnose.node_problem(silent.endpoint, "ns=2;s=Meter.pH")
        self.assertIn("could not be asked why (a new session failed: BadTimeout)", problem.text)
        self.assertFalse(problem.must_fix)


@NEEDS_NODE
class NodeProblems(unittest.TestCase):
    """Each node the op reads as NaN, told apart."""

    @classmethod
    def setUpClass(cls):
        cls.peer = NodeOpcuaPeer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def test_reasons(self):
        # (node, text of the reason, whether reading on is pointless)
        cases = [
            ("x", "node id 'x' does not parse", True),
            ("ns=2;s=Interop.Int32\0", "does not parse", True),
            ("ns=2;s=NoSuch.pH", "the server has no node ns=2;s=NoSuch.pH (BadNodeIdUnknown)", True),
            ("ns=2;s=VirtualPhMeter01", "not a variable (BadAttributeIdInvalid)", True),
            ("ns=2;s=Interop.Int32", "node ns=2;s=Interop.Int32 holds an Int32, not a Double or Float", True),
            ("ns=2;s=Interop.String", "holds a String, not a Double or Float", True),
            ("ns=2;s=Interop.DoubleArray", "holds an array of Double, not a Double or Float", True),
            ("ns=2;s=Interop.WriteOnly", "may not be read (BadNotReadable)", True),
            ("ns=2;s=Interop.Empty", "node ns=2;s=Interop.Empty holds no value", False),
            ("ns=2;s=Interop.Uncertain", "node ns=2;s=Interop.Uncertain has status UncertainInitialValue", False),
            ("ns=2;s=Interop.Slow", "the read timed out after 5 s (BadTimeout)", False),
            ("ns=2;s=VirtualPhMeter01.pH", "gave a Double when read again", False),
        ]
        for node, expected, must_fix in cases:
            with self.subTest(node=node):
                problem = diagnose.node_problem(self.peer.endpoint, node)
                self.assertIn(expected, problem.text)
                self.assertEqual(problem.must_fix, must_fix)

    def test_a_working_server_is_not_told_as_refusing(self):
        self.assertIn("accepts one when asked again", diagnose.connect_problem(self.peer.endpoint))


class FakeHost:
    """Runs "opcua_ph_source" from a script: "fail" raises, a number is the pH read."""

    class OpError(Exception):
        pass

    def __init__(self, script):
        self._script = iter(script)

    def run_op(self, name, payload):
        step = next(self._script)
        if step == "fail":
            raise self.OpError("connect failed")
        payload["opcua_sample"] = {"pH": step, "temperature": 21.0}


class DiagnosedOncePerStretch(unittest.TestCase):
    """Asking the meter again can take the client's whole time-out: a failing stretch is
    diagnosed at its first reading, and again only after it ended."""

    def test_calls(self):
        nan = math.nan
        script = [nan, nan, 7.0, nan, "fail", "fail", nan, "fail", "fail"]
        # What tcp_problem finds at each "fail": TCP accepts twice, then twice refused.
        tcp_results = iter([None, None, "refused", "refused"])
        reader = MeterReader(FakeHost(script), "opc.tcp://meter:4840/x", "ns=2;s=pH", "ns=2;s=t")
        with mock.patch.object(diagnose, "node_problem", side_effect=lambda e, n, security=None: diagnose.NodeProblem("n")) as node, \
                mock.patch.object(diagnose, "session_problem", return_value="silent") as session, \
                mock.patch.object(diagnose, "tcp_problem", side_effect=lambda e: next(tcp_results)):
            samples = [reader.read() for _ in script]
        self.assertEqual(node.call_count, 3)  # readings 1, 4 and 7 start a NaN stretch
        self.assertEqual(session.call_count, 1)
        self.assertEqual([sample.failure for sample in samples if sample.failure],
                         ["silent", "silent", "refused", "refused"])
        self.assertEqual([sample.ph_problem is not None for sample in samples],
                         [True, True, False, True, False, False, True, False, False])


if __name__ == "__main__":
    unittest.main()
