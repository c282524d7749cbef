// A DuckDB query result as Python rows; shared by the application's query helper and the
// tests' DuckDB reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <duckdb.hpp>
#include <duckdb/common/types/time.hpp>
#include <pybind11/pybind11.h>

namespace brenlow_native {

// A TIMESTAMP as the application prints times: ISO 8601 in UTC with milliseconds.
inline std::string iso_utc(duckdb::timestamp_t timestamp) {
    duckdb::date_t date;
    duckdb::dtime_t time;
    duckdb::Timestamp::Convert(timestamp, date, time);
    int32_t hour, minute, second, micros;
    duckdb::Time::Convert(time, hour, minute, second, micros);
    char clock[24];
    std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d.%03dZ", hour, minute, second, micros / 1000);
    return duckdb::Date::ToString(date) + clock;
}

// Numbers and text keep their type (decimals become floats); NULL is None; a TIMESTAMP is its
// ISO 8601 UTC text; every other type (lists, dates, ...) comes back as DuckDB's own text for it.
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
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT:
        return py::int_(value.GetValue<uint64_t>());
    case duckdb::LogicalTypeId::HUGEINT:
    case duckdb::LogicalTypeId::UHUGEINT: { // sum() of BIGINT: beyond 64 bits, through its decimal text
        PyObject *number = PyLong_FromString(value.ToString().c_str(), nullptr, 10);
        if (number == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(number);
    }
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE:
    case duckdb::LogicalTypeId::DECIMAL:
        return py::float_(value.GetValue<double>());
    case duckdb::LogicalTypeId::VARCHAR:
        return py::str(duckdb::StringValue::Get(value));
    case duckdb::LogicalTypeId::TIMESTAMP: {
        const auto timestamp = value.GetValue<duckdb::timestamp_t>();
        return py::str(duckdb::Timestamp::IsFinite(timestamp) ? iso_utc(timestamp) : value.ToString());
    }
    default:
        return py::str(value.ToString());
    }
}

// The rows of a result or of one chunk of it as a list of tuples.
template <typename Rows>
pybind11::list rows_of(Rows &result, duckdb::idx_t count) {
    namespace py = pybind11;
    py::list rows;
    for (duckdb::idx_t row = 0; row < count; ++row) {
        py::tuple values(result.ColumnCount());
        for (duckdb::idx_t column = 0; column < result.ColumnCount(); ++column) {
            values[column] = value_to_python(result.GetValue(column, row));
        }
        rows.append(values);
    }
    return rows;
}

inline pybind11::list rows_to_python(duckdb::MaterializedQueryResult &result) {
    return rows_of(result, result.RowCount());
}

inline pybind11::list rows_to_python(duckdb::DataChunk &chunk) {
    return rows_of(chunk, chunk.size());
}

} // namespace brenlow_native
