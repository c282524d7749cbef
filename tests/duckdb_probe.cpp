// Test-only module: reads DuckDB files for the Python tests, independently of the ops.
#include <stdexcept>
#include <string>

#include <duckdb.hpp>
#include <pybind11/pybind11.h>

#include "brenlow/native/duckdb_rows.hpp"

namespace py = pybind11;

namespace {

// The rows of one query as a list of tuples. Read-only by default, so that a missing file
// stays missing and raises; tests that prepare a file pass read_only=False.
py::list query(const std::string &path, const std::string &sql, bool read_only) {
    duckdb::DBConfig config;
    config.options.access_mode = read_only ? duckdb::AccessMode::READ_ONLY : duckdb::AccessMode::READ_WRITE;
    duckdb::DuckDB database(path, &config);
    duckdb::Connection connection(database);
    const auto result = connection.Query(sql);
    if (result->HasError()) {
        throw std::runtime_error(result->GetError());
    }
    return brenlow_native::rows_to_python(*result);
}

} // namespace

PYBIND11_MODULE(_duckdb_probe, module) {
    module.def("query", &query, "Rows of a query on a DuckDB file.", py::arg("path"), py::arg("sql"),
               py::arg("read_only") = true);
}
