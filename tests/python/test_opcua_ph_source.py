"""The op "opcua_ph_source" against the virtual pH meter, which each test class starts on a free
port and stops by its process id."""
import copy
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import pipeline_backend

pipeline_backend.load_open62541()  # _fieldtap takes the library's functions from the process
import _fieldtap  # noqa: E402,F401  (registers the op)
import _flowmill  # noqa: E402,F401  (the pipeline's later steps)

import support  # noqa: E402

METER = os.environ["BRENLOW_VIRTUAL_PH_METER"]
PH = 6.86
TEMPERATURE = 21.5
CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "


class Meter:
    """A running virtual pH meter; the endpoint comes from its ready line."""

    def __init__(self, *args, port=0):
        self.process = subprocess.Popen([METER, "--port", str(port), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.ready_line = self.process.stdout.readline()
        match = re.search(r"ready at (opc\.tcp://\S+)", self.ready_line)
        if match is None:
            self.process.kill()
            _, errors = self.process.communicate()
            raise RuntimeError(f"the virtual pH meter did not start: {self.ready_line!r} {errors!r}")
        self.endpoint = match.group(1)
        self.port = int(re.search(r":(\d+)/", self.endpoint).group(1))

    def stop(self, signum=signal.SIGTERM):
        """Signals the meter by its pid; returns its exit code and the rest of its output."""
        os.kill(self.process.pid, signum)
        rest, _ = self.process.communicate(timeout=60)
        return self.process.returncode, rest


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def open_sockets():
    """How many sockets this process holds open."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except FileNotFoundError:  # the descriptor listdir itself used
            pass
    return count


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


class MeterTestCase(unittest.TestCase):
    """Starts one meter (fixed readings, test nodes) for the class."""

    @classmethod
    def setUpClass(cls):
        cls.meter = Meter("--fixed-ph", str(PH), "--fixed-temperature", str(TEMPERATURE), "--test-nodes")

    @classmethod
    def tearDownClass(cls):
        cls.meter.stop()

    def run_op(self, **payload):
        payload.setdefault("endpoint", self.meter.endpoint)
        return pipeline_backend.run_op("opcua_ph_source", payload)

    def assertSameReading(self, actual, expected):
        if math.isnan(expected):
            self.assertTrue(math.isnan(actual), actual)
        else:
            self.assertEqual(actual, expected)


class Readings(MeterTestCase):
    def test_sample_record_and_values(self):
        payload = self.run_op()
        self.assertEqual(list(payload["opcua_sample"].items()),
                         [("pH", PH), ("temperature", TEMPERATURE), ("timestamp", None)])
        self.assertEqual(payload["values"], [PH])
        self.assertEqual(sorted(payload), ["endpoint", "opcua_sample", "values"])

    def test_prior_sample_list(self):
        # (sample keys before the call, expected "values" after it)
        cases = [
            ({"values": [7.0, 7.1], "sampleChunk": [1.0]}, [7.0, 7.1, PH]),
            ({"values": [1, 2]}, [1.0, 2.0, PH]),
            ({"values": (4, 5)}, [4.0, 5.0, PH]),
            ({"values": [True, 2.5]}, [1.0, 2.5, PH]),
            ({"values": []}, [PH]),
            ({"values": None, "sampleChunk": [1.0, 2.0]}, [1.0, 2.0, PH]),
            ({"values": "7.0", "sampleChunk": [1.0, 2.0]}, [1.0, 2.0, PH]),
            ({"values": [7.0, "x"], "sampleChunk": (3,)}, [3.0, PH]),
            ({"values": 7.5, "sampleChunk": [1.0]}, [1.0, PH]),
            ({"sampleChunk": [1.5]}, [1.5, PH]),
            ({"values": "7.0"}, [PH]),
            ({"values": b"ab", "sampleChunk": None}, [PH]),
            ({"values": {"a": 1}, "sampleChunk": "x"}, [PH]),
            ({}, [PH]),
            *(({"values": support.WrongLength([7.0], length)}, [7.0, PH]) for length in support.WRONG_LENGTHS),
        ]
        for samples, expected in cases:
            with self.subTest(samples=samples):
                chunk = samples.get("sampleChunk")
                payload = self.run_op(**copy.copy(samples))
                self.assertIs(type(payload["values"]), list)
                self.assertEqual(payload["values"], expected)
                self.assertTrue(all(type(v) is float for v in payload["values"]))
                if "sampleChunk" in samples:
                    self.assertIs(payload["sampleChunk"], chunk)
                    self.assertEqual(payload["sampleChunk"], samples["sampleChunk"])
                self.assertEqual(payload["opcua_sample"]["temperature"], TEMPERATURE)

    def test_node_readings(self):
        # (pH node text, expected pH reading); the temperature is read whatever the pH gives.
        cases = [
            ("ns=2;s=TestNodes.Float", 7.25),
            ("ns=2;s=TestNodes.Int32", math.nan),
            ("ns=2;s=TestNodes.Boolean", math.nan),
            ("ns=2;s=TestNodes.DoubleArray", math.nan),
            ("ns=2;s=TestNodes.Empty", math.nan),
            ("ns=2;s=VirtualPhMeter01.NoSuchNode", math.nan),
            ("ns=3;s=VirtualPhMeter01.pH", math.nan),
            ("not a node id", math.nan),
            ("", math.nan),
            ("ns=2;s=VirtualPhMeter01.temperature", TEMPERATURE),
            (b"ns=2;s=TestNodes.Float", 7.25),
        ]
        for node, expected in cases:
            with self.subTest(node=node):
                payload = self.run_op(phNode=node, values=[1.0])
                sample = payload["opcua_sample"]
                self.assertSameReading(sample["pH"], expected)
                self.assertEqual(sample["temperature"], TEMPERATURE)
                self.assertEqual(len(payload["values"]), 2)
                self.assertSameReading(payload["values"][1], expected)

    def test_temperature_node_failures_never_touch_values(self):
        for node in ["garbage", "ns=2;s=TestNodes.Int32", "ns=2;s=TestNodes.Float"]:
            with self.subTest(node=node):
                payload = self.run_op(temperatureNode=node)
                self.assertEqual(payload["opcua_sample"]["pH"], PH)
                self.assertSameReading(payload["opcua_sample"]["temperature"],
                                       7.25 if node.endswith("Float") else math.nan)
                self.assertEqual(payload["values"], [PH])

    def test_two_calls_in_a_row_each_close_their_session(self):
        payload = {"endpoint": self.meter.endpoint, "values": [7.0]}
        sockets = open_sockets()
        for expected in ([7.0, PH], [7.0, PH, PH]):
            pipeline_backend.run_op("opcua_ph_source", payload)
            self.assertEqual(payload["values"], expected)
            self.assertEqual(open_sockets(), sockets, "a connection outlived the call")


class Failures(MeterTestCase):
    def setUp(self):
        # A bound socket that never listens: connecting to its port is refused.
        self.closed = socket.socket()
        self.closed.bind(("127.0.0.1", 0))
        self.addCleanup(self.closed.close)
        self.dead_endpoint = f"opc.tcp://127.0.0.1:{self.closed.getsockname()[1]}/VirtualPhServer"

    def test_connect_failure_leaves_the_payload_untouched(self):
        cases = [
            self.dead_endpoint,
            self.dead_endpoint.removesuffix("/VirtualPhServer"),
            "not an endpoint",
            "",
            f"http://127.0.0.1:{self.meter.port}/VirtualPhServer",
        ]
        for endpoint in cases:
            with self.subTest(endpoint=endpoint):
                payload = {"endpoint": endpoint, "values": [7.0], "sampleChunk": [1.0]}
                before = copy.deepcopy(payload)
                with self.assertRaises(pipeline_backend.OpError) as raised:
                    pipeline_backend.run_op("opcua_ph_source", payload)
                self.assertEqual(str(raised.exception), CONNECT_FAILED + endpoint)
                self.assertEqual(raised.exception.cpp_type, "std::runtime_error")
                self.assertEqual(payload, before)

    def test_non_string_keys_fail_before_connecting(self):
        # The endpoint is dead: a connection attempted first would report a connect failure.
        for key in ["endpoint", "phNode", "temperatureNode"]:
            for value in [None, 5, 7.0, ["ns=2;s=VirtualPhMeter01.pH"]]:
                with self.subTest(key=key, value=value):
                    payload = {"endpoint": self.dead_endpoint, key: value, "values": [7.0]}
                    before = copy.deepcopy(payload)
                    with self.assertRaises(pipeline_backend.OpError) as raised:
                        pipeline_backend.run_op("opcua_ph_source", payload)
                    self.assertEqual(raised.exception.cpp_type, "pybind11::cast_error")
                    self.assertEqual(payload, before)


    def test_sample_list_that_raises_fails_before_connecting(self):
        # Iterating "values" raises: the call fails with that error before any client exists
        # (the endpoint is dead, so a connection tried first would report a connect failure).
        class Boom(Exception):
            pass

        class Exploding:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                raise Boom("sensor list gone")

        def exploding_generator():
            yield 1.0
            raise Boom("sensor list gone")

        for values in (Exploding(), exploding_generator()):
            with self.subTest(values=values):
                payload = {"endpoint": self.dead_endpoint, "values": values, "sampleChunk": [1.0]}
                before = dict(payload)
                with self.assertRaises(Boom):
                    pipeline_backend.run_op("opcua_ph_source", payload)
                self.assertEqual(payload, before)


class RepeatedCalls(MeterTestCase):
    def test_hundreds_of_calls_do_not_grow_the_process(self):
        # Every other call reads ordinary nodes; the rest use long node texts, which make every
        # leaked library string or node id cost about 100 kB, so that a leak on the success,
        # failed-read or failed-parse path shows in the resident size.
        payloads = [{}, {"phNode": "ns=2;s=" + "x" * 100_000, "temperatureNode": "x" * 100_000}]
        sockets = open_sockets()
        for call in range(1, 301):
            payload = self.run_op(**payloads[call % 2])
            self.assertEqual(len(payload["values"]), 1)
            if call == 50:
                baseline = rss_kib()
        grown = rss_kib() - baseline
        self.assertLess(grown, 4096, f"resident size grew by {grown} kB over 250 calls")
        self.assertEqual(open_sockets(), sockets)


class PipelineThroughHost(MeterTestCase):
    def test_meter_window_and_mean(self):
        for run in range(1, 6):
            payload = {"endpoint": self.meter.endpoint, "fifoId": "opcua-pipeline", "windowSize": 3}
            pipeline_backend.run_pipeline(["opcua_ph_source", "fifo_window_buffer", "average"], payload)
            self.assertEqual(payload["window"], [PH] * min(run, 3))
            self.assertAlmostEqual(payload["mean"], PH, places=12)
            self.assertAlmostEqual(payload["se"], 0.0, places=12)


class DefaultEndpoint(unittest.TestCase):
    def test_no_keys_reads_the_default_nodes_on_port_4840(self):
        if not port_is_free(4840):
            self.skipTest("port 4840 on 127.0.0.1 is taken, so the default endpoint cannot be served here")
        try:
            meter = Meter("--fixed-ph", str(PH), "--fixed-temperature", str(TEMPERATURE), port=4840)
        except RuntimeError as e:
            self.skipTest(f"the meter could not take port 4840: {e}")
        self.addCleanup(meter.stop)
        self.assertEqual(meter.endpoint, "opc.tcp://127.0.0.1:4840/VirtualPhServer")
        payload = pipeline_backend.run_op("opcua_ph_source", {})
        self.assertEqual(payload, {
            "opcua_sample": {"pH": PH, "temperature": TEMPERATURE, "timestamp": None},
            "values": [PH],
        })


class LoadingOpen62541(unittest.TestCase):
    """Each case is a fresh interpreter, so what is loaded is exactly what the case loads."""

    def import_fieldtap(self, prelude):
        return support.run_child_json(self, f"""
            import json, pipeline_backend
            {prelude}
            try:
                import _fieldtap
            except ImportError as e:
                print(json.dumps({{"error": str(e)}}))
            else:
                print(json.dumps({{"error": None, "ops": pipeline_backend.ops(), "doc": _fieldtap.__doc__}}))
        """)

    def test_import_needs_open62541_in_the_process(self):
        report = self.import_fieldtap("")
        self.assertRegex(report["error"], r"undefined symbol: UA_\w+")

    def test_import_after_loading(self):
        self.assertEqual(self.import_fieldtap("pipeline_backend.load_open62541()"), {
            "error": None,
            "ops": ["opcua_ph_source"],
            "doc": "C++ OPC UA pipeline_backend ops for brenlow (requires open62541)",
        })

    def test_op_runs_on_the_library_at_the_path_given(self):
        # A host bringing its own open62541: a copy of the bundled one, so that the library
        # mapped into the process tells which load took effect.
        meter = Meter("--fixed-ph", str(PH), "--fixed-temperature", str(TEMPERATURE))
        self.addCleanup(meter.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        library = os.path.join(folder, "libopen62541.so.1.4")
        shutil.copy(os.path.join(support.PYTHON_DIR, "brenlow.libs", "libopen62541.so.1.4"), library)
        report = support.run_child_json(self, f"""
            import json, pipeline_backend
            pipeline_backend.load_open62541({library!r})
            import _fieldtap
            payload = pipeline_backend.run_op("opcua_ph_source", {{"endpoint": {meter.endpoint!r}}})
            with open("/proc/self/maps") as maps:
                mapped = sorted({{line.split()[-1] for line in maps if "libopen62541" in line}})
            print(json.dumps({{"values": payload["values"], "mapped": mapped}}))
        """)
        self.assertEqual(report, {"values": [PH], "mapped": [library]})

    def test_a_library_built_without_encryption(self):
        # It loads, reads an unsecured meter, and names itself as the reason when a payload asks
        # for what only encryption gives.
        meter = Meter("--fixed-ph", str(PH), "--fixed-temperature", str(TEMPERATURE))
        self.addCleanup(meter.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in ("client.der", "client.key"):
            with open(os.path.join(folder, name), "wb") as file:
                file.write(b"not used")
        secured = {"certificate": os.path.join(folder, "client.der"), "privateKey": os.path.join(folder, "client.key")}
        cases = {"unsecured": {},
                 "a certificate": {**secured, "securityMode": "SignAndEncrypt"},
                 "a login checking the server": {"user": "lab", "password": "secret"},
                 "a login trusting any server": {"user": "lab", "password": "secret", "trustAnyServer": True}}
        report = support.run_child_json(self, f"""
            import json, pipeline_backend
            pipeline_backend.load_open62541({os.environ["BRENLOW_OPEN62541_PLAIN"]!r})
            import _fieldtap
            report = {{}}
            for name, keys in {cases!r}.items():
                try:
                    report[name] = pipeline_backend.run_op("opcua_ph_source", {{"endpoint": {meter.endpoint!r}, **keys}})["values"]
                except RuntimeError as error:
                    report[name] = str(error)
            print(json.dumps(report))
        """)
        without = ("opcua_ph_source_op: the open62541 library in this process is built without encryption "
                   "(UA_ENABLE_ENCRYPTION): ")
        self.assertEqual(report["unsecured"], [PH])
        self.assertEqual(report["a certificate"], without + "a certificate and privateKey cannot be used with it")
        self.assertEqual(report["a login checking the server"], without + "checking the server's certificate "
                         "(the default without trustAnyServer) cannot be used with it")
        # The meter takes anonymous sessions only: the login is refused by the server, not by the library.
        self.assertNotIn("without encryption", report["a login trusting any server"])

    def test_load_failure_is_an_os_error_with_the_loaders_message(self):
        for path in ["/nonexistent/libopen62541.so", __file__]:
            with self.subTest(path=path):
                with self.assertRaises(OSError) as raised:
                    pipeline_backend.load_open62541(path)
                self.assertIn(path, str(raised.exception))


class MeterProcess(unittest.TestCase):
    def test_stops_cleanly_on_signals(self):
        for signum in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=signum.name):
                meter = Meter()
                self.assertEqual(meter.stop(signum), (0, ""))

    def test_busy_port_is_refused(self):
        meter = Meter()
        self.addCleanup(meter.stop)
        second = subprocess.run([METER, "--port", str(meter.port)], capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, "")
        self.assertIn(f"cannot listen on {meter.endpoint}: Address already in use (another program listens there",
                      second.stderr)


class Lab(unittest.TestCase):
    """One meter process serving several meters."""

    @classmethod
    def setUpClass(cls):
        cls.meter = Meter("--meters", "3")

    @classmethod
    def tearDownClass(cls):
        cls.meter.stop()

    def read(self, meter):
        return pipeline_backend.run_op("opcua_ph_source", {
            "endpoint": self.meter.endpoint,
            "phNode": f"ns=2;s=VirtualPhMeter{meter}.pH",
            "temperatureNode": f"ns=2;s=VirtualPhMeter{meter}.temperature",
        })["opcua_sample"]

    def test_each_meter_has_its_own_nodes(self):
        # (meter, whether it exists)
        cases = [("01", True), ("02", True), ("03", True), ("04", False), ("00", False), ("1", False)]
        readings = {}
        for meter, exists in cases:
            with self.subTest(meter=meter):
                sample = self.read(meter)
                if exists:
                    self.assertIs(type(sample["pH"]), float)
                    self.assertTrue(6.0 < sample["pH"] < 8.0, sample)
                    self.assertTrue(20.0 < sample["temperature"] < 30.0, sample)
                    readings[meter] = (sample["pH"], sample["temperature"])
                else:
                    self.assertTrue(math.isnan(sample["pH"]), sample)
                    self.assertTrue(math.isnan(sample["temperature"]), sample)
        self.assertEqual(len(set(readings.values())), 3, f"meters share readings: {readings}")


class DriftOut(unittest.TestCase):
    def test_only_the_named_meter_drifts_out(self):
        meter = Meter("--meters", "3", "--drift-out", "02")
        self.addCleanup(meter.stop)

        def ph(number):
            return pipeline_backend.run_op("opcua_ph_source", {
                "endpoint": meter.endpoint, "phNode": f"ns=2;s=VirtualPhMeter{number}.pH"})["opcua_sample"]["pH"]

        # Meter 02 starts near 7.1 and rises past 7.8 within a few seconds; the others stay.
        for _ in range(240):
            if ph("02") > 7.8:
                break
            for steady in ("01", "03"):
                self.assertTrue(6.5 < ph(steady) < 7.5, steady)
            time.sleep(0.5)
        else:
            self.fail("meter 02 never drifted out")


class BadOptions(unittest.TestCase):
    def test_bad_values_are_one_line_and_status_2(self):
        # (arguments, the first line on stderr)
        cases = [
            (["--meters", "0"], "--meters needs a count from 1 to 99, not '0'"),
            (["--meters", "100"], "--meters needs a count from 1 to 99, not '100'"),
            (["--meters", "-3"], "--meters needs a count from 1 to 99, not '-3'"),
            (["--meters", "2.5"], "--meters needs a count from 1 to 99, not '2.5'"),
            (["--meters", "many"], "--meters needs a count from 1 to 99, not 'many'"),
            (["--meters", ""], "--meters needs a count from 1 to 99, not ''"),
            (["--meters"], "--meters needs a value"),
            (["--drift-out", "0"], "--drift-out needs a meter number from 1 to 99, not '0'"),
            (["--drift-out", "x"], "--drift-out needs a meter number from 1 to 99, not 'x'"),
            (["--drift-out", "2"], "--drift-out 2 names no meter: there is 1 (see --meters)"),
            (["--drift-out", "04", "--meters", "3"], "--drift-out 4 names no meter: there are 3 (see --meters)"),
            (["--drift-out", "1", "--fixed-ph", "7"],
             "--drift-out and --fixed-ph cannot be combined: a fixed pH does not drift"),
            (["--port", "65536"], "--port needs a port number from 0 to 65535, not '65536'"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([METER, "--port", "0", *arguments], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.splitlines()[0], "virtual_ph_meter: " + message)


if __name__ == "__main__":
    unittest.main()
