// Op "duckdb_sql_cpp": runs the payload's SQL with "{in_table}" and "{out_table}" filled in,
// then points "data_table" at "out_table". The SQL is the caller's and runs as given: the
// table names are inserted verbatim, neither quoted nor cleaned.
#include <memory>
#include <stdexcept>
#include <string>

#include <duckdb.hpp>

#include "frame/payload.hpp"
#include "ledgerkeep/ops.hpp"

namespace py = pybind11;

namespace {

// Replaces every occurrence of the placeholder, left to right; the inserted text is never
// searched again, so a replacement holding the placeholder is inserted once.
void replace_all(std::string &text, const std::string &placeholder, const std::string &replacement) {
    std::string::size_type at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), replacement);
        at += replacement.size();
    }
}

// A present key's string value. All four texts end up in DuckDB's parser or file layer, which
// would stop at a NUL, so a NUL inside is refused.
std::string text_of(const py::dict &payload, const char *key) {
    std::string text = payload[key].cast<std::string>();
    frame::refuse_embedded_nul(text, key);
    return text;
}

void duckdb_sql_cpp(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        if (!payload.contains(key)) {
            throw std::runtime_error(std::string("duckdb_sql_cpp requires payload['") + key + "']");
        }
    }
    const std::string path = text_of(payload, "duckdb_path");
    const std::string in_table = text_of(payload, "data_table");
    std::string sql = text_of(payload, "sql");
    const std::string out_table = text_of(payload, "out_table");

    // Made before the SQL runs, so that an out_table that is not UTF-8 fails with nothing done.
    const py::str new_data_table(out_table);

    replace_all(sql, "{in_table}", in_table);
    replace_all(sql, "{out_table}", out_table);

    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
    payload["data_table"] = new_data_table;
}

} // namespace

const frame::OpEntry ledgerkeep::duckdb_sql_cpp_entry{"duckdb_sql_cpp", &duckdb_sql_cpp};
