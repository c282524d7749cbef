// A DuckDB query result as Python rows; shared by the application's query helper and the
// tests' DuckDB reader.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The text of a value that is not a number: a TIMESTAMP's ISO 8601 UTC text, otherwise DuckDB's.
inline std::string text_of(const duckdb::Value &value) {
    if (value.type().id() == duckdb::LogicalTypeId::VARCHAR) {
        return duckdb::StringValue::Get(value);
    }
    if (value.type().id() == duckdb::LogicalTypeId::TIMESTAMP) {
        const auto timestamp = value.GetValue<duckdb::timestamp_t>();
        if (duckdb::Timestamp::IsFinite(timestamp)) {
            return iso_utc(timestamp);
        }
    }
    return value.ToString();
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
    default:
        return py::str(text_of(value));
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

// A double as Python's repr() writes it: the shortest digits that read back as the same double,
// in fixed notation for 1e-4 <= |value| < 1e16 (with ".0" when whole), else as 1.5e-05.
inline void append_python_float(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    std::string_view scientific(text, written - text);  // -d.ddde+XX, the shortest digits
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits(scientific.substr(0, e));
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the point
    }
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const int point = exponent + 1;  // digits before the point
    const int count = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(-point, '0');
            out += digits;
        } else if (point >= count) {
            out += digits;
            out.append(point - count, '0');
            out += ".0";
        } else {
            out.append(digits, 0, point);
            out += '.';
            out.append(digits, point);
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char power[8];
    std::snprintf(power, sizeof power, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += power;
}

// A value's CSV field as Python's csv module writes the value value_to_python gives for it.
inline void append_csv_text(std::string &out, const duckdb::Value &value) {
    if (value.IsNull()) {
        return;
    }
    switch (value.type().id()) {
    case duckdb::LogicalTypeId::BOOLEAN:
        out += value.GetValue<bool>() ? "True" : "False";
        return;
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT:
        out += std::to_string(value.GetValue<int64_t>());
        return;
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT:
        out += std::to_string(value.GetValue<uint64_t>());
        return;
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE:
    case duckdb::LogicalTypeId::DECIMAL:
        append_python_float(out, value.GetValue<double>());
        return;
    default:
        break;
    }
    // Text, quoted as the csv module quotes it: when it holds a comma, a quote or a line end.
    const std::string text = text_of(value);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        out.append(c == '"' ? 2 : 1, c);
    }
    out += '"';
}

// A chunk's rows as the CSV lines Python's csv module writes for its rows (lines end in "\n").
inline std::string chunk_to_csv(duckdb::DataChunk &chunk) {
    std::string out;
    for (duckdb::idx_t row = 0; row < chunk.size(); ++row) {
        const auto line = out.size();
        for (duckdb::idx_t column = 0; column < chunk.ColumnCount(); ++column) {
            if (column > 0) {
                out += ',';
            }
            append_csv_text(out, chunk.GetValue(column, row));
        }
        if (chunk.ColumnCount() == 1 && out.size() == line) {
            out += "\"\"";  // a line of one empty field is not an empty line
        }
        out += '\n';
    }
    return out;
}

} // namespace brenlow_native
