"""The stores a run writes its readings to, in the order they are written: one line each."""
from brenlow.storage.csv_store import CsvStore
from brenlow.storage.duckdb_store import DuckdbStore

STORES = (CsvStore, DuckdbStore)


def open_stores(host, files, run_id, meters):
    """The run's stores, each told the run's `meters` (MeterSettings)."""
    stores = [kind(host, files, run_id) for kind in STORES]
    for store in stores:
        store.begin(meters)
    return stores
