// Test-only module: reads DuckDB files for the Python tests, independently of the ops.
#include <stdexcept>
#include <string>

#include <duckdb.hpp>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

py::object to_python(const duckdb::Value &value) {
    if (value.IsNull()) {
        return py::none();
    }
    switch (value.type().id()) {
    case duckdb::LogicalTypeId::BOOLEAN:
        return py::bool_(value.GetValue<bool>());
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT:
        return py::int_(value.GetValue<int64_t>());
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE:
        return py::float_(value.GetValue<double>());
    case duckdb::LogicalTypeId::VARCHAR:
        return py::str(duckdb::StringValue::Get(value));
    default:
        return py::str(value.ToString());
    }
}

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
    py::list rows;
    for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
        py::tuple values(result->ColumnCount());
        for (duckdb::idx_t column = 0; column < result->ColumnCount(); ++column) {
            values[column] = to_python(result->GetValue(column, row));
        }
        rows.append(values);
    }
    return rows;
}

} // namespace

PYBIND11_MODULE(_duckdb_probe, module) {
    module.def("query", &query, "Rows of a query on a DuckDB file.", py::arg("path"), py::arg("sql"),
               py::arg("read_only") = true);
}
