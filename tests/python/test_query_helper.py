"""The application's read-only query helper gives DuckDB's values as Python values."""
import csv
import io
import os
import sys
import tempfile
import threading
import time
import unittest

import _brenlow_query
import _duckdb_probe


class QueryHelper(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.path = os.path.join(tmp.name, "q.duckdb")
        _duckdb_probe.query(self.path, "CREATE TABLE t (big BIGINT);", read_only=False)
        _duckdb_probe.query(self.path, "INSERT INTO t VALUES (9223372036854775807), (9223372036854775807);",
                            read_only=False)

    def test_values_keep_their_kind(self):
        # (expression, value expected)
        cases = [
            ("42::TINYINT", 42),
            ("18446744073709551615::UBIGINT", 18446744073709551615),
            ("(SELECT sum(big) FROM t)", 2 * 9223372036854775807),  # HUGEINT
            ("1.5", 1.5),  # DECIMAL
            ("0.25::DOUBLE", 0.25),
            ("true", True),
            ("'pH'", "pH"),
            ("NULL", None),
            ("DATE '2026-12-14'", "2026-12-14"),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                columns, rows = _brenlow_query.query(self.path, f"SELECT {expression} AS v", [])
                self.assertEqual(columns, ["v"])
                (value,) = rows[0]
                self.assertEqual(value, expected)
                self.assertIs(type(value), type(expected))

    def test_parameters_are_bound_not_spliced(self):
        columns, rows = _brenlow_query.query(self.path, "SELECT ? AS v", ["x'); DROP TABLE t; --"])
        self.assertEqual(rows, [("x'); DROP TABLE t; --",)])
        self.assertEqual(_brenlow_query.query(self.path, "SELECT count(*) AS n FROM t", [])[1], [(2,)])


class RowsInChunks(unittest.TestCase):
    """_brenlow_query.Rows: a query's rows fetched chunk by chunk."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.path = os.path.join(tmp.name, "q.duckdb")
        _duckdb_probe.query(self.path, "CREATE TABLE t AS SELECT i, i * 0.5 AS half, NULL AS nothing "
                                       "FROM range(10000) r(i);", read_only=False)

    def fetch_all(self, rows):
        chunks = []
        while chunk := rows.fetch():
            chunks.append(chunk)
        return chunks

    def test_the_chunks_hold_the_rows_of_the_whole_answer(self):
        sql = "SELECT i, half, nothing FROM t WHERE i >= ? ORDER BY i DESC"
        rows = _brenlow_query.Rows(self.path, sql, ["7"])
        self.assertEqual(rows.columns, ["i", "half", "nothing"])
        chunks = self.fetch_all(rows)
        self.assertGreater(len(chunks), 1)
        self.assertEqual([row for chunk in chunks for row in chunk], _brenlow_query.query(self.path, sql, ["7"])[1])
        self.assertEqual(rows.fetch(), [])  # and so on after the end

    def test_csv_lines_are_those_of_the_csv_module(self):
        # (SQL expression of a column of many kinds of value in their edge cases)
        columns = [
            "i * 1.1", "i::DOUBLE / 7", "(i % 50 - 25)::DOUBLE * pow(10, i % 47 - 23)", "(i - 1000)::DOUBLE",
            "[1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.0001234, -0.0, 'nan'::DOUBLE, 'inf'::DOUBLE, "
            "'-inf'::DOUBLE, 5e-324, 1.7976931348623157e308, 0.1, 1.5, 100.0][i % 15 + 1]",
            "(i * 0.25)::FLOAT", "(i / 8)::DECIMAL(9, 3)", "i - 5000", "(i * 12345)::UBIGINT", "i % 2 = 0",
            "(SELECT sum(9223372036854775807) FROM range(2)) + i",
            "['plain', 'a,b', 'say \"hi\"', 'two\nlines', 'cr\rhere', '', ' lead', 'élan'][i % 8 + 1]",
            "CASE WHEN i % 3 = 0 THEN NULL ELSE i END",
            "TIMESTAMP '2026-12-14 08:15:02.117' + to_seconds(i)", "DATE '2026-12-14' + (i % 30)::INTEGER", "[i, i + 1]",
        ]
        sql = "SELECT " + ", ".join(f"{column} AS c{n}" for n, column in enumerate(columns)) + " FROM range(5000) r(i)"
        for query in (sql, "SELECT NULL AS v FROM range(3)", "SELECT '' AS v", "SELECT 'x' AS v"):
            with self.subTest(query=query[:40]):
                expected = io.StringIO()
                csv.writer(expected, lineterminator="\n").writerows(_brenlow_query.query(self.path, query)[1])
                rows = _brenlow_query.Rows(self.path, query)
                lines = []
                while chunk := rows.fetch_csv():
                    lines.append(chunk)
                self.assertEqual("".join(lines), expected.getvalue())

    def test_closed_before_the_end_the_file_is_free_for_a_writer(self):
        rows = _brenlow_query.Rows(self.path, "SELECT * FROM t")
        rows.fetch()
        rows.close()
        _duckdb_probe.query(self.path, "INSERT INTO t VALUES (-1, 0, NULL);", read_only=False)
        self.assertEqual(rows.fetch(), [])

    def test_other_files_only_when_allowed(self):
        target = os.path.join(self.tmp, "copied.csv")
        for sql in (f"COPY t TO '{target}' (FORMAT csv)", f"SELECT * FROM read_csv('{target}')"):
            with self.subTest(sql=sql):
                with self.assertRaisesRegex(RuntimeError, "disabled"):
                    self.fetch_all(_brenlow_query.Rows(self.path, sql))
        self.assertFalse(os.path.exists(target))
        self.fetch_all(_brenlow_query.Rows(self.path, f"COPY t TO '{target}' (FORMAT csv)", allow_files=True))
        self.assertTrue(os.path.exists(target))


class OtherThreadsGoOn(unittest.TestCase):
    def test_a_long_query_lets_other_threads_run(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "q.duckdb")
        _duckdb_probe.query(path, "CREATE TABLE t (x BIGINT);", read_only=False)
        # No thread gives up the interpreter on its own: only a blocking call (or code that lets
        # it go) hands it over, so the count moves during the query only if the query let it go.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        self.addCleanup(sys.setswitchinterval, interval)
        steps = [0]
        seen = {}
        started = threading.Event()

        def long_query():
            seen["before"] = steps[0]
            started.set()
            _brenlow_query.query(path, "SELECT sum(i % 7) FROM range(100000000) r(i)", [])
            seen["after"] = steps[0]

        worker = threading.Thread(target=long_query)
        worker.start()
        started.wait()
        while worker.is_alive():
            steps[0] += 1
            time.sleep(0)  # lets the worker take the interpreter back once its query is done
        worker.join()
        self.assertGreater(seen["after"] - seen["before"], 0)


if __name__ == "__main__":
    unittest.main()
