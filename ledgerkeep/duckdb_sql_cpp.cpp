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

void duckdb_sql_cpp(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        if (!payload.contains(key)) {
            throw std::runtime_error(std::string("duckdb_sql_cpp requires payload['") + key + "']");
        }
    }
    const std::string path = payload["duckdb_path"].cast<std::string>();
    const std::string in_table = payload["data_table"].cast<std::string>();
    std::string sql = payload["sql"].cast<std::string>();
    const std::string out_table = payload["out_table"].cast<std::string>();

    replace_all(sql, "{in_table}", in_table);
    replace_all(sql, "{out_table}", out_table);

    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
    payload["data_table"] = py::str(out_table);
}

} // namespace

const frame::OpEntry ledgerkeep::duckdb_sql_cpp_entry{"duckdb_sql_cpp", &duckdb_sql_cpp};
