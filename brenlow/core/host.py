"""The pipeline host and the op modules, loaded once per process."""
from brenlow.core.errors import BrenlowError


def load_ops(opcua=True):
    """Imports the reference host and registers the ops (the OPC UA op only when asked, as it
    needs the open62541 library loaded first); returns the host module."""
    try:
        import pipeline_backend
        import _flowmill  # noqa: F401  (registers fifo_window_buffer, average, csv_sink)
        import _ledgerkeep  # noqa: F401  (registers duckdb_checkpoint_cpp, duckdb_sql_cpp)
        if opcua:
            pipeline_backend.load_open62541()
            import _fieldtap  # noqa: F401  (registers opcua_ph_source)
    except (ImportError, OSError) as error:
        raise BrenlowError(f"cannot load the pipeline modules: {error}") from None
    return pipeline_backend
