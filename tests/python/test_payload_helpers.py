"""The conversion rules of the payload helpers, called directly through a test-only module."""
import unittest

import _frame_probe as probe

import support

CANDIDATES = ["sampleChunk", "values", "data"]


class StringHelpers(unittest.TestCase):
    def test_values_and_fallback(self):
        cases = [
            ({}, b"fallback"),
            ({"k": "caf\u00e9"}, "caf\u00e9".encode()),
            ({"k": b"\xff\x00raw"}, b"\xff\x00raw"),
            ({"k": bytearray(b"ba")}, b"ba"),
            ({"k": ""}, b""),
        ]
        for helper in (probe.get_str_or, probe.str_or_default):
            for payload, expected in cases:
                with self.subTest(helper=helper.__name__, payload=payload):
                    self.assertEqual(helper(payload, "k", "fallback"), expected)

    def test_non_strings_are_refused(self):
        for value in (None, 5, 2.5, ["a"], "\ud800"):
            for helper in (probe.get_str_or, probe.str_or_default):
                with self.subTest(helper=helper.__name__, value=value):
                    with self.assertRaises((TypeError, RuntimeError)):
                        helper({"k": value}, "k", "fallback")


class SampleHelpers(unittest.TestCase):
    def test_to_double_list(self):
        cases = [
            (None, []),
            (3, [3.0]),
            (2.5, [2.5]),
            (True, [1.0]),
            ([1, 2.5, True], [1.0, 2.5, 1.0]),
            ((4, 5), [4.0, 5.0]),
            (range(3), [0.0, 1.0, 2.0]),
            ((x for x in (1, 2)), [1.0, 2.0]),
            ({"a": 1}.values(), [1.0]),
            ([], []),
            ("12", []),
            (b"12", []),
            ({"a": 1}, []),
            ([1, "2", 3], []),
            ([1, None], []),
            (object(), []),
            (2 ** 2000, []),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(probe.to_double_list(value), expected)

    def test_sequence_length_is_not_trusted(self):
        # The elements are what iterating the sequence gives, whatever its __len__ says.
        for length in support.WRONG_LENGTHS:
            with self.subTest(length=length):
                self.assertEqual(probe.to_double_list(support.WrongLength([1, 2.5], length)), [1.0, 2.5])

    def test_python_errors_while_iterating_pass_through(self):
        def failing():
            yield 1
            raise ZeroDivisionError("sensor gone")

        with self.assertRaises(ZeroDivisionError):
            probe.to_double_list(failing())

    def test_values_from_payload_takes_first_present_key_only(self):
        cases = [
            ({"values": [1, 2], "data": [3]}, [1.0, 2.0]),
            ({"sampleChunk": None, "values": [1]}, []),
            ({"sampleChunk": "bad", "values": [1]}, []),
            ({"data": 7}, [7.0]),
            ({"other": [1]}, []),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                self.assertEqual(probe.values_from_payload(payload, CANDIDATES), expected)


if __name__ == "__main__":
    unittest.main()
