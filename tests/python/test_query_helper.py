"""The application's read-only query helper gives DuckDB's values as Python values."""
import os
import tempfile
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


if __name__ == "__main__":
    unittest.main()
