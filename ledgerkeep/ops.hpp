// The ops of _ledgerkeep, one file each; the module registers them in this order.
#pragma once

#include "frame/module_entry.hpp"

namespace ledgerkeep {

extern const frame::OpEntry duckdb_checkpoint_cpp_entry;
extern const frame::OpEntry duckdb_sql_cpp_entry;

} // namespace ledgerkeep
