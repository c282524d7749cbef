"""Faults injected around the ops: files locked by another process, a file-size limit, SIGKILL
in the middle of a checkpoint, and OPC UA servers that never answer, go away between calls or
close the connection themselves while the session ends.

Whatever the fault, a call fails with a clear error or succeeds, and every file reopens holding
whole calls and whole lines only.
"""
import copy
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

import pipeline_backend
import _ledgerkeep  # noqa: F401
import _flowmill  # noqa: F401
from _duckdb_probe import query

import support
import opcua_proxy
from test_opcua_ph_source import CONNECT_FAILED, Meter, open_sockets  # also loads open62541 and _fieldtap

# A checkpoint of this many samples spans many DuckDB blocks and takes a good part of a second.
LARGE = 100_000


def checkpoint_rows(db):
    """{sample_id: number of data rows} and the sample_ids of the state rows."""
    tables = query(db, "SELECT table_name FROM information_schema.tables")
    if not tables:  # no call committed
        return {}, []
    rows = dict(query(db, "SELECT sample_id, count(*) FROM data_run_C GROUP BY sample_id"))
    states = [json.loads(text)["sample_id"] for (text,) in query(db, "SELECT payload_json FROM pipeline_state")]
    return rows, states


class FaultTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.db = os.path.join(self.tmp, "run.duckdb")

    def assert_whole_checkpoints(self, sizes):
        """Every call's data rows and state row are both there or both absent; `sizes` maps the
        sample_id of each call that may have landed to its number of samples."""
        rows, states = checkpoint_rows(self.db)
        self.assertEqual(len(states), len(set(states)), "a state row recorded twice")
        self.assertEqual(sorted(rows), sorted(states), "data rows and state rows disagree")
        for sample_id, count in rows.items():
            self.assertEqual(count, sizes[sample_id], f"call {sample_id} landed in part")
        return rows


class LockedDuckDBFile(FaultTestCase):
    def test_both_duckdb_ops_fail_with_the_database_error_and_write_nothing(self):
        pipeline_backend.run_op("duckdb_checkpoint_cpp",
                                {"run_id": "run", "duckdb_path": self.db, "values": [1.0], "sample_id": 1})
        # The lock DuckDB itself takes on the file, held by another process.
        holder = support.start_child(f"""
            import fcntl, sys
            with open({self.db!r}, "r+b") as f:
                fcntl.lockf(f, fcntl.LOCK_EX)
                print("locked", flush=True)
                sys.stdin.read()
        """)
        self.addCleanup(holder.communicate)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "locked\n")
        payloads = [
            ("duckdb_checkpoint_cpp", {"run_id": "run", "duckdb_path": self.db, "values": [2.0], "sample_id": 2}),
            ("duckdb_sql_cpp", {"duckdb_path": self.db, "data_table": "data_run_C", "out_table": "copy",
                                "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}"}),
        ]
        for op, payload in payloads:
            with self.subTest(op=op):
                before = copy.copy(payload)
                with self.assertRaises(pipeline_backend.OpError) as raised:
                    pipeline_backend.run_op(op, payload)
                self.assertTrue(raised.exception.cpp_type.startswith("duckdb::"), raised.exception.cpp_type)
                self.assertIn("lock", str(raised.exception))
                self.assertEqual(payload, before)
        holder.communicate(timeout=60)
        self.assertEqual(checkpoint_rows(self.db), ({1: 1}, [1]))
        self.assertNotIn(("copy",), query(self.db, "SELECT table_name FROM information_schema.tables"))


class FileSizeLimit(FaultTestCase):
    def test_large_checkpoint_over_the_limit_fails_and_leaves_whole_calls(self):
        pipeline_backend.run_op("duckdb_checkpoint_cpp",
                                {"run_id": "run", "duckdb_path": self.db, "values": [1.0] * 10, "sample_id": 1})
        report = support.run_child_json(self, f"""
            import json, os, random, resource, signal
            import pipeline_backend, _ledgerkeep
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            limit = os.path.getsize({self.db!r}) + 64 * 1024
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            outcomes = []
            for sample_id in (2, 3):
                payload = {{"run_id": "run", "duckdb_path": {self.db!r}, "sample_id": sample_id,
                           "values": [random.random() for _ in range({LARGE})]}}
                try:
                    pipeline_backend.run_op("duckdb_checkpoint_cpp", payload)
                    outcomes.append(["ok"])
                except pipeline_backend.OpError as e:
                    outcomes.append([e.cpp_type, str(e).splitlines()[0], "values" in payload])
            print(json.dumps(outcomes))
        """)
        for outcome in report:
            self.assertEqual(len(outcome), 3, report)  # every call failed
            cpp_type, message, kept_values = outcome
            self.assertTrue(cpp_type.startswith("duckdb::") or message.startswith("duckdb_checkpoint_cpp failed: "),
                            outcome)
            self.assertTrue(kept_values, "a failed call changed the payload")
        self.assert_whole_checkpoints({1: 10, 2: LARGE, 3: LARGE})
        # Without the limit the file takes checkpoints again.
        pipeline_backend.run_op("duckdb_checkpoint_cpp",
                                {"run_id": "run", "duckdb_path": self.db, "values": [4.0], "sample_id": 4})
        rows = self.assert_whole_checkpoints({1: 10, 2: LARGE, 3: LARGE, 4: 1})
        self.assertEqual(rows[4], 1)

    def test_csv_appends_over_the_limit_fail_and_leave_whole_lines(self):
        path = os.path.join(self.tmp, "stats.csv")
        report = support.run_child_json(self, f"""
            import json, resource, signal
            import pipeline_backend, _flowmill
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
            outcomes = []
            for call in range(200):
                payload = {{"csvPath": {path!r}, "data": {{"call": call, "mean": 1 / (call + 3)}}}}
                try:
                    pipeline_backend.run_op("csv_sink", payload)
                    outcomes.append("ok")
                except pipeline_backend.OpError as e:
                    outcomes.append(str(e))
            print(json.dumps(outcomes))
        """)
        succeeded = [call for call, outcome in enumerate(report) if outcome == "ok"]
        self.assertGreater(len(succeeded), 10)
        self.assertEqual(set(report) - {"ok"}, {"csv_sink_op: failed to write file: " + path})
        with open(path) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "call,mean")
        self.assertEqual(lines[-1], "")
        self.assertEqual(lines[1:-1], [f"{call},{1 / (call + 3)!r}" for call in succeeded])


class KilledInMidCheckpoint(FaultTestCase):
    ROUNDS = 6
    CALLS = 1000  # more than a writer finishes before its kill

    def test_every_call_lands_whole_or_not_at_all(self):
        # Each round's writer checkpoints call after call; once it has reported a random number
        # of calls done (0 to 2), it is killed at a random moment of the calls that follow.
        rng = random.Random(6)
        sizes = {}
        committed = []
        for round_ in range(self.ROUNDS):
            first = round_ * self.CALLS
            sizes.update((first + k, LARGE + k) for k in range(self.CALLS))
            writer = support.start_child(f"""
                import random, pipeline_backend, _ledgerkeep
                for k in range({self.CALLS}):
                    payload = {{"run_id": "run", "duckdb_path": {self.db!r}, "sample_id": {first} + k,
                               "values": [random.random() for _ in range({LARGE} + k)]}}
                    pipeline_backend.run_op("duckdb_checkpoint_cpp", payload)
                    print({first} + k, flush=True)
            """)
            for _ in range(rng.randrange(3)):
                committed.append(int(writer.stdout.readline()))
            time.sleep(rng.uniform(0.0, 0.6))
            os.kill(writer.pid, signal.SIGKILL)
            out, _ = writer.communicate(timeout=60)
            self.assertEqual(writer.returncode, -signal.SIGKILL)
            committed += [int(line) for line in out.split()]
        rows = self.assert_whole_checkpoints(sizes)
        # Every call reported as done before the kill is in the file.
        self.assertLessEqual(set(committed), set(rows))


class SilentServer:
    """Accepts OPC UA connections and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.endpoint = f"opc.tcp://127.0.0.1:{self.listener.getsockname()[1]}/VirtualPhServer"
        self.accepted = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # closed
                return
            self.accepted.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


def restart_on(port, *args):
    """A meter on a port another one just left. The port was an ephemeral one, so until the old
    connections are gone another process's outgoing connection may hold it for a while."""
    deadline = time.monotonic() + 60
    while True:
        try:
            return Meter(*args, port=port)
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


class UnresponsiveOpcUaServers(unittest.TestCase):
    def test_server_that_accepts_and_never_answers_gives_the_connect_error(self):
        server = SilentServer()
        self.addCleanup(server.close)
        payload = {"endpoint": server.endpoint, "values": [7.0]}
        with self.assertRaises(pipeline_backend.OpError) as raised:
            pipeline_backend.run_op("opcua_ph_source", payload)
        self.assertEqual(str(raised.exception), CONNECT_FAILED + server.endpoint)
        self.assertEqual(payload, {"endpoint": server.endpoint, "values": [7.0]})
        self.assertGreaterEqual(len(server.accepted), 1)

    def test_server_stopped_and_restarted_between_calls(self):
        meter = Meter("--fixed-ph", "6.86")
        endpoint = meter.endpoint
        payload = {"endpoint": endpoint}
        pipeline_backend.run_op("opcua_ph_source", payload)
        self.assertEqual(payload["values"], [6.86])
        meter.stop()
        with self.assertRaises(pipeline_backend.OpError) as raised:
            pipeline_backend.run_op("opcua_ph_source", payload)
        self.assertEqual(str(raised.exception), CONNECT_FAILED + endpoint)
        self.assertEqual(payload["values"], [6.86])
        restarted = restart_on(meter.port, "--fixed-ph", "7.5")
        self.addCleanup(restarted.stop)
        self.assertEqual(restarted.endpoint, endpoint)
        pipeline_backend.run_op("opcua_ph_source", payload)
        self.assertEqual(payload["values"], [6.86, 7.5])



class ServerClosingTheConnection(unittest.TestCase):
    def test_op_returns_the_readings_when_the_server_drops_the_connection_at_the_end(self):
        meter = Meter("--fixed-ph", "6.86", "--fixed-temperature", "21.5")
        self.addCleanup(meter.stop)
        # Where the connection goes: (side, message, nth such message) as DroppingProxy takes it.
        cases = [
            ("right after the second read's answer", ("server", opcua_proxy.READ_RESPONSE, 2)),
            ("instead of answering CloseSession", ("client", opcua_proxy.CLOSE_SESSION_REQUEST, 1)),
            ("on the client's CloseSecureChannel", ("client", "CLO", 1)),
        ]
        for where, drop in cases:
            with self.subTest(where):
                sockets = open_sockets()
                proxy, port = opcua_proxy.start(meter.port, drop)
                self.addCleanup(proxy.kill)
                endpoint = f"opc.tcp://127.0.0.1:{port}/VirtualPhServer"
                payload = pipeline_backend.run_op("opcua_ph_source", {"endpoint": endpoint})
                output, _ = proxy.communicate(timeout=60)
                self.assertEqual(output, "dropped\n", "the proxy never saw that message")
                self.assertEqual(payload["values"], [6.86])
                self.assertEqual((payload["opcua_sample"]["pH"], payload["opcua_sample"]["temperature"]),
                                 (6.86, 21.5))
                self.assertEqual(open_sockets(), sockets, "the op left its socket open")


if __name__ == "__main__":
    unittest.main()
