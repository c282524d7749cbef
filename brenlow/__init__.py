"""brenlow: an unattended pH logger built on the pipeline ops.

`brenlow log` reads a pH meter over OPC UA on a fixed schedule and records every reading in a
CSV file and a DuckDB database; `show`, `plot` and `export` look at what was recorded.
"""
