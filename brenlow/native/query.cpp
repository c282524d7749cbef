// _brenlow_query: the application's read-only look into a DuckDB file. Each call opens the
// file read-only, runs one query and closes it again, so that a running logger is kept from
// its database for as short a time as possible. Unless files are allowed, the query can reach
// no other file either (no COPY ... TO, ATTACH, INSTALL or reading of other files): read-only
// must hold for everything, not only for the database.
#include <stdexcept>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "brenlow/native/duckdb_rows.hpp"

namespace py = pybind11;

namespace {

// The materialized result of `sql` with its `?` parameters bound to `params` (text), on the file
// opened read-only; the database stays open with it until the rows are converted.
struct Answer {
    duckdb::unique_ptr<duckdb::DuckDB> database;
    duckdb::unique_ptr<duckdb::Connection> connection;
    duckdb::unique_ptr<duckdb::MaterializedQueryResult> result;
};

Answer run(const std::string &path, const std::string &sql, const std::vector<std::string> &params,
           bool allow_files) {
    duckdb::DBConfig config;
    config.options.access_mode = duckdb::AccessMode::READ_ONLY;
    config.options.enable_external_access = allow_files;
    Answer answer;
    answer.database = duckdb::make_uniq<duckdb::DuckDB>(path, &config);
    answer.connection = duckdb::make_uniq<duckdb::Connection>(*answer.database);
    auto statement = answer.connection->Prepare(sql);
    if (statement->HasError()) {
        throw std::runtime_error(statement->GetError());
    }
    duckdb::vector<duckdb::Value> values;
    for (const auto &param : params) {
        values.push_back(duckdb::Value(param));
    }
    auto pending = statement->Execute(values, false);
    if (pending->HasError()) {
        throw std::runtime_error(pending->GetError());
    }
    answer.result = duckdb::unique_ptr_cast<duckdb::QueryResult, duckdb::MaterializedQueryResult>(std::move(pending));
    return answer;
}

// (column names, rows as tuples) of the query. DuckDB works without the interpreter lock, so
// that a long query of one thread (a page's history) does not stall the process's other threads
// (the live answers); the lock is taken again to make the Python rows.
py::tuple query(const std::string &path, const std::string &sql, const std::vector<std::string> &params,
                bool allow_files) {
    try {
        Answer answer;
        {
            py::gil_scoped_release unlocked;
            answer = run(path, sql, params, allow_files);
        }
        py::list columns;
        for (const auto &name : answer.result->names) {
            columns.append(py::str(name));
        }
        py::tuple found = py::make_tuple(columns, brenlow_native::rows_to_python(*answer.result));
        {
            py::gil_scoped_release unlocked;
            answer = Answer();  // the file is closed without the lock too
        }
        return found;
    } catch (const duckdb::Exception &error) {
        // DuckDB's exceptions carry a structured text; callers want the plain message.
        throw std::runtime_error(duckdb::ErrorData(error).Message());
    }
}

} // namespace

PYBIND11_MODULE(_brenlow_query, module) {
    module.doc() = "Read-only queries on a DuckDB file for the brenlow application.";
    module.def("query", &query,
               "Runs one query on a DuckDB file opened read-only; returns (column names, rows).",
               py::arg("path"), py::arg("sql"), py::arg("params") = std::vector<std::string>{},
               py::arg("allow_files") = false);
}
