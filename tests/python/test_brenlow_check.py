"""`brenlow check`: every meter of a lab asked once, each told apart by what it gave: against the
virtual meter serving three meters, node-opcua's nodes of other types and statuses, a refused
port and a server that never answers."""
import os
import re
import shutil
import tempfile
import unittest

from brenlow_run import NodeOpcuaPeer, VirtualLab, brenlow, free_port
from fake_opcua import silent_server

NEEDS_NODE = unittest.skipUnless(os.environ.get("BRENLOW_NODE"), "Node.js not found at configure time: the "
                                                                 "node types and statuses are not checked")


def meter_table(name, endpoint, ph_node, temperature_node):
    return (f'[[meter]]\nname = "{name}"\nendpoint = "{endpoint}"\nph-node = "{ph_node}"\n'
            f'temperature-node = "{temperature_node}"\n')


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = VirtualLab(3)
        cls.folder = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()
        shutil.rmtree(cls.folder)

    def check(self, tables, *arguments):
        path = os.path.join(self.folder, "lab.toml")
        with open(path, "w") as file:
            file.write("".join(meter_table(*table) for table in tables))
        return brenlow("check", "--config", path, *arguments)

    def rows(self, result):
        """{meter: its table line}."""
        return {line.split()[0]: line for line in result.stdout.splitlines()[2:]}

    def test_a_working_lab(self):
        tables = [(f"tank-{n}", self.lab.endpoint, f"ns=2;s=VirtualPhMeter0{n}.pH",
                   f"ns=2;s=VirtualPhMeter0{n}.temperature") for n in (1, 2, 3)]
        result = self.check(tables)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.split()[:6], ["meter", "endpoint", "security", "reached", "ph", "temperature"])
        rows = self.rows(result)
        self.assertEqual(list(rows), ["tank-1", "tank-2", "tank-3"])
        for name, line in rows.items():
            with self.subTest(meter=name):
                self.assertRegex(line, rf"{re.escape(self.lab.endpoint)}\s+None\s+yes\s+\d\.\d{{4}} \(Double\)\s+"
                                       rf"\d+\.\d{{4}} \(Double\)$")
        self.assertEqual(result.stderr, "")

    def test_each_fault_told_apart(self):
        refused = f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"
        good_temperature = "ns=2;s=VirtualPhMeter02.temperature"
        with silent_server() as silent, silent_server() as silent_too:
            # (meter, endpoint, pH node, temperature node, text of its line, pH usable)
            cases = [
                ("good", self.lab.endpoint, "ns=2;s=VirtualPhMeter03.pH", "ns=2;s=TestNodes.Empty",
                 r"yes\s+\d\.\d{4} \(Double\)\s+node ns=2;s=TestNodes.Empty holds no value", True),
                ("float", self.lab.endpoint, "ns=2;s=TestNodes.Float", good_temperature, r"7\.2500 \(Float\)", True),
                ("unparsed", self.lab.endpoint, "Tank1.pH", good_temperature, r"yes\s+node id 'Tank1.pH' does not parse",
                 False),
                ("unknown", self.lab.endpoint, "ns=2;s=NoSuch.pH", good_temperature,
                 r"the server has no node ns=2;s=NoSuch.pH \(BadNodeIdUnknown\)", False),
                ("int32", self.lab.endpoint, "ns=2;s=TestNodes.Int32", good_temperature,
                 r"holds an Int32, not a Double or Float", False),
                ("boolean", self.lab.endpoint, "ns=2;s=TestNodes.Boolean", good_temperature,
                 r"holds a Boolean, not a Double or Float", False),
                ("array", self.lab.endpoint, "ns=2;s=TestNodes.DoubleArray", good_temperature,
                 r"holds an array of Double", False),
                ("refused", refused, "ns=2;s=VirtualPhMeter01.pH", good_temperature,
                 rf"connection refused by 127\.0\.0\.1:{refused.split(':')[2].split('/')[0]}", False),
                ("silent", silent.endpoint, "ns=2;s=VirtualPhMeter01.pH", good_temperature,
                 rf"no answer within 5 s from 127\.0\.0\.1:{silent.port}", False),
                ("silent-unparsed", silent_too.endpoint, "Tank1.pH", "Tank1.temperature",
                 r"no answer within 5 s.*node id 'Tank1.pH' does not parse",
                 False),
            ]
            result = self.check([case[:4] for case in cases])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        rows = self.rows(result)
        for name, _, _, _, expected, _ in cases:
            with self.subTest(meter=name):
                self.assertRegex(rows[name], expected)
        unusable = [name for name, *_, usable in cases if not usable]
        self.assertEqual(result.stderr.strip(), f"brenlow: no usable pH from {len(unusable)} of {len(cases)} meters: "
                                                f"{', '.join(unusable)}")

    def test_one_meter_from_the_options(self):
        # (arguments, exit status, text of the meter's line)
        cases = [(["--simulate"], 0, r"^meter-1 .* yes\s+\d\.\d{4} \(Double\)"),
                 (["--endpoint", self.lab.endpoint, "--ph-node", "ns=2;s=VirtualPhMeter02.pH", "--meter", "bench"], 0,
                  r"^bench .* yes\s+\d\.\d{4} \(Double\)"),
                 (["--endpoint", self.lab.endpoint, "--ph-node", "ns=2;s=TestNodes.Int32"], 1, r"holds an Int32")]
        for arguments, status, expected in cases:
            with self.subTest(arguments=arguments):
                result = brenlow("check", *arguments)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout.splitlines()[2], expected)


@NEEDS_NODE
class CheckNodeOpcua(unittest.TestCase):
    """Values of other types and statuses, from node-opcua."""

    def test_types_and_statuses(self):
        peer = NodeOpcuaPeer()
        self.addCleanup(peer.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # (meter, pH node, text of its line)
        cases = [("double", "ns=2;s=VirtualPhMeter01.pH", r"6\.8600 \(Double\)"),
                 ("string", "ns=2;s=Interop.String", r"holds a String, not a Double or Float"),
                 ("int32", "ns=2;s=Interop.Int32", r"holds an Int32"),
                 ("uncertain", "ns=2;s=Interop.Uncertain", r"has status UncertainInitialValue")]
        path = os.path.join(folder, "lab.toml")
        with open(path, "w") as file:
            file.write("".join(meter_table(name, peer.endpoint, node, "ns=2;s=VirtualPhMeter01.temperature")
                               for name, node, _ in cases))
        result = brenlow("check", "--config", path)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        rows = {line.split()[0]: line for line in result.stdout.splitlines()[2:]}
        for name, _, expected in cases:
            with self.subTest(meter=name):
                self.assertRegex(rows[name], expected)
                self.assertRegex(rows[name], r"21\.5000 \(Double\)$")


if __name__ == "__main__":
    unittest.main()
