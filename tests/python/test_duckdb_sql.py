"""The op "duckdb_sql_cpp" through the reference host; files read back with DuckDB itself."""
import copy
import os
import pathlib
import shutil
import tempfile
import unittest

import pipeline_backend
import _ledgerkeep  # noqa: F401  (registers the ops)
from _duckdb_probe import query

# Records the text that reached the database: the table it creates holds the substituted body.
RECORDING_SQL = "CREATE TABLE \"{{out_table}}\" AS SELECT '{body}' AS text"


def run(op, payload):
    return pipeline_backend.run_op(op, payload)


def tables(path):
    return [name for (name,) in query(path, "SELECT table_name FROM information_schema.tables ORDER BY 1")]


class SqlTransform(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.db = os.path.join(self.tmp, "run.duckdb")
        query(self.db, "CREATE TABLE src AS SELECT range AS x FROM range(4)", read_only=False)

    def payload(self, sql, out_table="dst", **keys):
        return {"duckdb_path": self.db, "data_table": "src", "sql": sql, "out_table": out_table, **keys}

    def test_missing_keys_are_reported_in_order_before_any_conversion(self):
        full = {"duckdb_path": None, "data_table": None, "sql": None, "out_table": None}
        cases = [
            ([], "duckdb_sql_cpp requires payload['duckdb_path']"),
            (["duckdb_path"], "duckdb_sql_cpp requires payload['data_table']"),
            (["duckdb_path", "data_table"], "duckdb_sql_cpp requires payload['sql']"),
            (["duckdb_path", "data_table", "out_table"], "duckdb_sql_cpp requires payload['sql']"),
            (["duckdb_path", "data_table", "sql"], "duckdb_sql_cpp requires payload['out_table']"),
            (["data_table", "sql", "out_table"], "duckdb_sql_cpp requires payload['duckdb_path']"),
        ]
        for present, message in cases:
            with self.subTest(present=present):
                payload = {key: full[key] for key in present}
                with self.assertRaises(pipeline_backend.OpError) as caught:
                    run("duckdb_sql_cpp", payload)
                self.assertEqual((caught.exception.cpp_type, str(caught.exception)),
                                 ("std::runtime_error", message))

    def test_a_value_that_is_not_text_fails_before_the_file_is_opened(self):
        missing = os.path.join(self.tmp, "missing.duckdb")
        for key in ["duckdb_path", "data_table", "sql", "out_table"]:
            for value in [None, 5, pathlib.Path(self.db)]:
                with self.subTest(key=key, value=value):
                    payload = self.payload("CREATE TABLE {out_table} AS SELECT 1", duckdb_path=missing)
                    payload[key] = value
                    before = copy.copy(payload)
                    with self.assertRaises(pipeline_backend.OpError) as caught:
                        run("duckdb_sql_cpp", payload)
                    self.assertEqual(caught.exception.cpp_type, "pybind11::cast_error")
                    self.assertEqual(payload, before)
                    self.assertFalse(os.path.exists(missing))

    def test_placeholders_are_filled_left_to_right_once(self):
        # (body of the recording SQL, data_table, out_table, text that reached the database)
        cases = [
            ("{in_table}|{in_table}|{out_table}", "src", "dst", "src|src|dst"),
            ("{in_table}{out_table}", "src", "dst", "srcdst"),
            ("{in_table}", "a{out_table}b", "dst", "adstb"),
            ("{out_table}", "src", "x{in_table}", "x{in_table}"),
            ("{out_table}|{out_table}", "src", "o{out_table}", "o{out_table}|o{out_table}"),
            ("{IN_TABLE} {Out_Table} { in_table } {in_table", "src", "dst",
             "{IN_TABLE} {Out_Table} { in_table } {in_table"),
        ]
        for body, in_table, out_table, text in cases:
            with self.subTest(body=body, in_table=in_table, out_table=out_table):
                query(self.db, f'DROP TABLE IF EXISTS "{out_table}"', read_only=False)
                payload = self.payload(RECORDING_SQL.format(body=body), out_table, data_table=in_table)
                run("duckdb_sql_cpp", payload)
                self.assertEqual(query(self.db, f'SELECT text FROM "{out_table}"'), [(text,)])
                self.assertEqual(payload, self.payload(RECORDING_SQL.format(body=body), out_table,
                                                       data_table=out_table))

    def test_data_table_follows_out_table_whatever_the_sql_made(self):
        cases = [
            ("no placeholders", "CREATE TABLE fixed AS SELECT 1 AS one", ["fixed", "src"]),
            ("a plain select", "SELECT * FROM {in_table}", ["src"]),
            ("two statements", "CREATE TABLE {out_table} (x BIGINT); INSERT INTO {out_table} SELECT x FROM {in_table}",
             ["never_made", "src"]),
        ]
        for label, sql, after in cases:
            with self.subTest(label):
                payload = self.payload(sql, "never_made")
                run("duckdb_sql_cpp", payload)
                self.assertEqual(payload["data_table"], "never_made")
                self.assertEqual(tables(self.db), after)
                query(self.db, "DROP TABLE IF EXISTS fixed; DROP TABLE IF EXISTS never_made", read_only=False)
        self.assertEqual(query(self.db, "SELECT count(*) FROM src"), [(4,)])

    def test_failing_query_keeps_data_table_and_closes_the_file(self):
        payload = self.payload("CREATE TABLE {out_table} AS SELECT * FROM missing_table")
        before = copy.copy(payload)
        for _ in range(2):  # the file is opened afresh each time
            with self.assertRaises(pipeline_backend.OpError) as caught:
                run("duckdb_sql_cpp", payload)
            self.assertEqual(caught.exception.cpp_type, "std::runtime_error")
            message = str(caught.exception)
            self.assertTrue(message.startswith("duckdb_sql_cpp failed: Catalog Error: "), message)
            self.assertIn("missing_table", message)
            self.assertEqual(payload, before)
        self.assertEqual(tables(self.db), ["src"])

    def test_out_table_that_is_not_utf8_fails_before_the_sql_runs(self):
        # The SQL would make a table; a retry of a call that failed after running it would fail again.
        payload = self.payload("CREATE TABLE made AS SELECT 1 AS a", out_table=b"\xff")
        before = copy.copy(payload)
        with self.assertRaises(UnicodeDecodeError):
            run("duckdb_sql_cpp", payload)
        self.assertEqual(payload, before)
        self.assertEqual(tables(self.db), ["src"])

    def test_unopenable_path_passes_the_database_error(self):
        payload = self.payload("SELECT 1", duckdb_path=self.tmp)
        before = copy.copy(payload)
        with self.assertRaises(pipeline_backend.OpError) as caught:
            run("duckdb_sql_cpp", payload)
        self.assertTrue(caught.exception.cpp_type.startswith("duckdb::"), caught.exception.cpp_type)
        self.assertEqual(payload, before)

    def test_checkpoint_then_two_transforms(self):
        payload = {"run_id": "R-7", "values": [1.0, 2.0, 3.0, 4.0], "sample_id": 3, "duckdb_path": self.db}
        run("duckdb_checkpoint_cpp", payload)
        payload.update(sql="CREATE TABLE {out_table} AS SELECT idx, value * 2 AS value FROM {in_table}",
                       out_table="doubled")
        run("duckdb_sql_cpp", payload)
        self.assertEqual(payload["data_table"], "doubled")
        payload.update(sql="CREATE TABLE {out_table} AS SELECT sum(value) AS total, count(*) AS n FROM {in_table}",
                       out_table="total")
        run("duckdb_sql_cpp", payload)
        self.assertEqual(payload["data_table"], "total")
        self.assertEqual(query(self.db, "SELECT * FROM doubled ORDER BY idx"),
                         [(0, 2.0), (1, 4.0), (2, 6.0), (3, 8.0)])
        self.assertEqual(query(self.db, "SELECT total, n FROM total"), [(20.0, 4)])


if __name__ == "__main__":
    unittest.main()
