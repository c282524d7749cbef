"""Where readings are kept: the store contract and its outbox, the CSV and DuckDB stores, the
stored format (ledger) and its queries, DuckDB's failures, the output folder's files, run ids,
and repair."""
