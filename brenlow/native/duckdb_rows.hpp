// A DuckDB query result as Python rows; shared by the application's query helper and the
// tests' DuckDB reader.
#pragma once

#include <cstdint>

#include <duckdb.hpp>
#include <pybind11/pybind11.h>

namespace brenlow_native {

// Numbers and text keep their type; NULL is None; every other type (timestamps, lists, ...)
// comes back as DuckDB's own text for it.
inline pybind11::object value_to_python(const duckdb::Value &value) {
    namespace py = pybind11;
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

// The result's rows as a list of tuples.
inline pybind11::list rows_to_python(duckdb::MaterializedQueryResult &result) {
    namespace py = pybind11;
    py::list rows;
    for (duckdb::idx_t row = 0; row < result.RowCount(); ++row) {
        py::tuple values(result.ColumnCount());
        for (duckdb::idx_t column = 0; column < result.ColumnCount(); ++column) {
            values[column] = value_to_python(result.GetValue(column, row));
        }
        rows.append(values);
    }
    return rows;
}

} // namespace brenlow_native
