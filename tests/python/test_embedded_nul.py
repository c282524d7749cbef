"""A NUL inside a path, endpoint, node id or SQL text is refused before anything is done.

Those texts reach C interfaces that stop at the first NUL, so "f.csv\\0.txt" would otherwise write
f.csv and a node id with "\\0junk" appended would read the node before it.
"""
import copy
import os
import socket
import tempfile
import unittest

import pipeline_backend

pipeline_backend.load_open62541()
import _fieldtap  # noqa: E402,F401
import _flowmill  # noqa: E402,F401
import _ledgerkeep  # noqa: E402,F401


class EmbeddedNul(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        # A port where nothing listens: a connection tried before the check would fail otherwise.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        self.endpoint = f"opc.tcp://127.0.0.1:{closed.getsockname()[1]}/VirtualPhServer"

    def test_refused_with_value_error_naming_the_key(self):
        csv = os.path.join(self.tmp, "f.csv")
        db = os.path.join(self.tmp, "f.duckdb")
        sql = {"duckdb_path": db, "data_table": "t", "sql": "CREATE TABLE {out_table} AS SELECT 1 AS a;",
               "out_table": "o"}
        # (op, payload, key holding the NUL)
        cases = [
            ("csv_sink", {"csvPath": csv + "\0.txt", "stats": {"mean": 1.0}}, "csvPath"),
            ("csv_sink", {"csvPath": (csv + "\0.txt").encode(), "stats": {"mean": 1.0}}, "csvPath"),
            ("csv_sink", {"handle": "csv://" + csv + "\0", "stats": {"mean": 1.0}}, "handle"),
            ("csv_sink", {"handleUri": "csv://\0" + csv, "data": {"a": 1}}, "handleUri"),
            ("duckdb_checkpoint_cpp", {"run_id": "r", "duckdb_path": db + "\0.x", "values": [1.0]},
             "duckdb_path"),
            ("duckdb_sql_cpp", {**sql, "duckdb_path": db + "\0.x"}, "duckdb_path"),
            ("duckdb_sql_cpp", {**sql, "data_table": "t\0x"}, "data_table"),
            ("duckdb_sql_cpp", {**sql, "sql": sql["sql"] + "\0DROP TABLE o;"}, "sql"),
            ("duckdb_sql_cpp", {**sql, "out_table": "o\0"}, "out_table"),
            ("opcua_ph_source", {"endpoint": self.endpoint + "\0junk"}, "endpoint"),
            ("opcua_ph_source", {"endpoint": self.endpoint, "phNode": "ns=2;s=VirtualPhMeter01.pH\0no-such-node"},
             "phNode"),
            ("opcua_ph_source", {"endpoint": self.endpoint, "temperatureNode": b"\0"}, "temperatureNode"),
        ]
        for op, payload, key in cases:
            with self.subTest(op=op, key=key, value=payload[key]):
                before = copy.deepcopy(payload)
                with self.assertRaises(ValueError) as raised:
                    pipeline_backend.run_op(op, payload)
                self.assertEqual(str(raised.exception), f"embedded null character in {key}")
                self.assertEqual(payload, before)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_host_refuses_a_library_path_with_a_nul(self):
        # dlopen would load the file named before the NUL.
        with self.assertRaises(ValueError) as raised:
            pipeline_backend.load_open62541("libc.so.6\0-not-this")
        self.assertEqual(str(raised.exception), "embedded null character in path")

    def test_other_handles_and_texts_keep_their_nul(self):
        # A handle that names no file only comes back in "status"; FIFO ids are compared as bytes.
        payload = pipeline_backend.run_op("csv_sink", {"handleUri": "other://a\0b", "stats": {"mean": 1.0}})
        self.assertEqual(payload["status"], "handled via other://a\0b")
        for fifo in ("nul\0a", "nul\0b"):
            payload = pipeline_backend.run_op("fifo_window_buffer", {"fifoId": fifo, "values": [len(fifo)]})
            self.assertEqual(payload["window"], [5.0])


if __name__ == "__main__":
    unittest.main()
