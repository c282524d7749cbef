"""The op "opcua_ph_source" against node-opcua, an OPC UA server independent of open62541."""
import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import pipeline_backend

pipeline_backend.load_open62541()  # _fieldtap takes the library's functions from the process
import _fieldtap  # noqa: E402,F401  (registers the op)

PEER = os.environ["BRENLOW_NODE_OPCUA_PEER"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(os.environ.get("BRENLOW_NODE"), "Node.js not found at configure time: interoperability "
                                                     "with node-opcua not tested")
class NodeOpcuaServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp()
        env = dict(os.environ, NODE_PATH=os.environ["BRENLOW_NODE_OPCUA_MODULES"])
        cls.server = subprocess.Popen([os.environ["BRENLOW_NODE"], PEER, str(free_port()), cls.pki],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        # node-opcua prints notices of its own before the ready line.
        for line in cls.server.stdout:
            match = re.search(r"ready at (opc\.tcp://\S+)", line)
            if match:
                cls.endpoint = match.group(1)
                break
        else:
            cls.server.kill()
            errors = cls.server.communicate()[1]
            shutil.rmtree(cls.pki)
            raise RuntimeError(f"the node-opcua server did not start: {errors}")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.communicate(timeout=60)
        shutil.rmtree(cls.pki)

    def test_readings(self):
        # (keys, expected pH, expected temperature)
        cases = [
            ({}, 6.86, 21.5),
            ({"phNode": "ns=2;s=Interop.Float"}, 7.25, 21.5),
            ({"phNode": "ns=2;s=Interop.Int32"}, math.nan, 21.5),
            ({"phNode": "ns=2;s=NoSuchNode", "temperatureNode": "ns=2;s=Interop.Float"}, math.nan, 7.25),
        ]
        for keys, ph, temperature in cases:
            with self.subTest(keys=keys):
                payload = {"endpoint": self.endpoint, "values": [7.0], **keys}
                pipeline_backend.run_op("opcua_ph_source", payload)
                sample = payload["opcua_sample"]
                for actual, expected in ((sample["pH"], ph), (sample["temperature"], temperature)):
                    if math.isnan(expected):
                        self.assertTrue(math.isnan(actual), actual)
                    else:
                        self.assertEqual(actual, expected)
                self.assertEqual(payload["values"][0], 7.0)
                self.assertEqual(len(payload["values"]), 2)


if __name__ == "__main__":
    unittest.main()
