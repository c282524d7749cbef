// The _ledgerkeep module: DuckDB persistence ops for brenlow.
#include "ledgerkeep/ops.hpp"

PYBIND11_MODULE(_ledgerkeep, module) {
    frame::register_ops(module, "C++ DuckDB ops for brenlow (register_cpp_op via capsule)",
                        {ledgerkeep::duckdb_checkpoint_cpp_entry, ledgerkeep::duckdb_sql_cpp_entry});
}
