"""The op "average" through the reference host."""
import math
import unittest

import pipeline_backend
import _flowmill  # noqa: F401  (registers the ops)

import support


def run(payload):
    return pipeline_backend.run_op("average", payload)


SAMPLES = [1, 2, 4]
ARITHMETIC = 7 / 3
HARMONIC = 3 / (1 + 0.5 + 0.25)
GEOMETRIC = 2.0


class Average(unittest.TestCase):
    def test_writes_stats_then_mean_se_standard_error(self):
        payload = {"values": [1, 2, 3, 4], "other": "kept"}
        run(payload)
        se = 0.5590169943749475
        self.assertEqual(list(payload), ["values", "other", "stats", "mean", "se", "standardError"])
        self.assertEqual(list(payload["stats"].items()), [("mean", 2.5), ("se", se), ("standardError", se)])
        self.assertEqual((payload["mean"], payload["se"], payload["standardError"]), (2.5, se, se))
        self.assertEqual(payload["values"], [1, 2, 3, 4])
        self.assertEqual(payload["other"], "kept")
        for key in ("mean", "se", "standardError"):
            self.assertIs(type(payload[key]), float)

    def test_method_precedence_and_casing(self):
        cases = [
            ({}, ARITHMETIC),
            ({"averageMethod": "harmonic"}, HARMONIC),
            ({"averageMethod": "HARMONIC"}, HARMONIC),
            ({"mode": "Geometric"}, GEOMETRIC),
            ({"averageMethod": "geometric", "mode": "harmonic"}, GEOMETRIC),
            ({"averageMethod": "arithmetic", "mode": "harmonic"}, ARITHMETIC),
            ({"averageMethod": b"harmonic"}, HARMONIC),
            ({"mode": bytearray(b"harmonic")}, HARMONIC),
            ({"averageMethod": "weighted"}, ARITHMETIC),
            ({"averageMethod": " harmonic"}, ARITHMETIC),
            ({"mode": "harmonic\u00e9"}, ARITHMETIC),
            ({"mode": ""}, ARITHMETIC),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertAlmostEqual(run({"window": SAMPLES, **keys})["mean"], expected, places=15)

    def test_standard_error_is_about_the_chosen_mean(self):
        # Samples 0 and 2, harmonic: the zero is skipped in the reciprocals but counts in n.
        payload = run({"window": [0, 2], "averageMethod": "harmonic"})
        self.assertEqual((payload["mean"], payload["se"]), (4.0, math.sqrt(5.0)))

    def test_failures_leave_the_payload_unchanged(self):
        cases = [
            ({"averageMethod": None, "mode": "harmonic"}, "pybind11::cast_error", None),
            ({"averageMethod": 5}, "pybind11::cast_error", None),
            ({"mode": ["harmonic"]}, "pybind11::cast_error", None),
            ({"averageMethod": "\ud800"}, "pybind11::cast_error", None),
            ({"averageMethod": "geometric", "window": [1, 2, 0]}, "std::invalid_argument",
             "geometric mean is only defined for positive values"),
            ({"mode": "GEOMETRIC", "window": [-1]}, "std::invalid_argument",
             "geometric mean is only defined for positive values"),
        ]
        for keys, cpp_type, message in cases:
            with self.subTest(keys=keys):
                payload = {"window": [1, 2], "stats": "old", **keys}
                before = dict(payload)
                with self.assertRaises(pipeline_backend.OpError) as caught:
                    run(payload)
                self.assertEqual(caught.exception.cpp_type, cpp_type)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                self.assertEqual(payload, before)
                self.assertEqual(list(payload), list(before))

    def test_sample_sources(self):
        cases = [
            ({"values": [1, 2, 3]}, 2.0),
            ({"window": [2, 4], "values": [100], "data": [100]}, 3.0),
            ({"window": [], "values": [1, 2, 3]}, 0.0),
            ({"window": [], "values": [1, 2, 3], "data": [5, 7]}, 6.0),
            ({"window": None, "data": (5, 7)}, 6.0),
            ({"values": ["x", 1], "data": 9}, 9.0),
            ({"data": None}, 0.0),
            ({"data": "12"}, 0.0),
            ({"window": 4.5}, 4.5),
            *(({"window": support.WrongLength([2, 4], length)}, 3.0) for length in support.WRONG_LENGTHS),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(run(dict(keys))["mean"], expected)

    def test_no_samples_give_zeros_for_every_method(self):
        for method in ("arithmetic", "harmonic", "geometric", "weighted"):
            with self.subTest(method=method):
                payload = run({"averageMethod": method})
                self.assertEqual(payload["stats"], {"mean": 0.0, "se": 0.0, "standardError": 0.0})
                self.assertEqual((payload["mean"], payload["se"], payload["standardError"]), (0.0, 0.0, 0.0))

    def test_running_twice_replaces_stats(self):
        payload = {"window": [1, 2, 3, 4]}
        run(payload)
        first = payload["stats"]
        run(payload)
        self.assertIsNot(payload["stats"], first)
        self.assertEqual(payload["stats"], first)
        self.assertEqual(list(payload), ["window", "stats", "mean", "se", "standardError"])


if __name__ == "__main__":
    unittest.main()
