// _brenlow_query: the application's read-only look into a DuckDB file. Each call opens the
// file read-only, runs one query and closes it again, so that a running logger is kept from
// its database for as short a time as possible. Unless files are allowed, the query can reach
// no other file either (no COPY ... TO, ATTACH, INSTALL or reading of other files): read-only
// must hold for everything, not only for the database. A query's rows come back all at once
// (`query`) or chunk by chunk as DuckDB makes them (`Rows`), for answers larger than memory.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <duckdb.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "brenlow/native/duckdb_rows.hpp"

namespace py = pybind11;

namespace {

// What one query may take: DuckDB's default is every core and 80% of the machine's memory for
// each, also for a page's history in a server serving many. Past the limit a sort or a join
// spills to the database's temporary folder.
constexpr duckdb::idx_t MEMORY_LIMIT = 128ULL << 20;
constexpr unsigned MAX_THREADS = 4;

// The result of `sql` with its `?` parameters bound to `params` (text), on the file opened
// read-only: materialized, or streamed (made as it is fetched); the database stays open with it.
struct Answer {
    duckdb::unique_ptr<duckdb::DuckDB> database;
    duckdb::unique_ptr<duckdb::Connection> connection;
    duckdb::unique_ptr<duckdb::QueryResult> result;
};

Answer run(const std::string &path, const std::string &sql, const std::vector<std::string> &params,
           bool allow_files, bool streamed) {
    duckdb::DBConfig config;
    config.options.access_mode = duckdb::AccessMode::READ_ONLY;
    config.options.enable_external_access = allow_files;
    config.options.maximum_memory = MEMORY_LIMIT;
    config.options.maximum_threads = std::max(1U, std::min(MAX_THREADS, std::thread::hardware_concurrency()));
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
    answer.result = statement->Execute(values, streamed);
    if (answer.result->HasError()) {
        throw std::runtime_error(answer.result->GetError());
    }
    return answer;
}

py::list column_names(const duckdb::QueryResult &result) {
    py::list columns;
    for (const auto &name : result.names) {
        columns.append(py::str(name));
    }
    return columns;
}

// DuckDB's exceptions carry a structured text; callers want the plain message.
std::runtime_error plain(const duckdb::Exception &error) {
    return std::runtime_error(duckdb::ErrorData(error).Message());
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
            answer = run(path, sql, params, allow_files, false);
        }
        auto &materialized = answer.result->Cast<duckdb::MaterializedQueryResult>();
        py::tuple found = py::make_tuple(column_names(materialized), brenlow_native::rows_to_python(materialized));
        {
            py::gil_scoped_release unlocked;
            answer = Answer();  // the file is closed without the lock too
        }
        return found;
    } catch (const duckdb::Exception &error) {
        throw plain(error);
    }
}

// A query's rows fetched chunk by chunk (about 2048 rows each) as DuckDB makes them, so that
// an answer of any size takes the memory of one chunk in Python. The file stays open until
// close() or the end of the rows.
class Rows {
public:
    Rows(const std::string &path, const std::string &sql, const std::vector<std::string> &params, bool allow_files) {
        try {
            py::gil_scoped_release unlocked;
            answer_ = run(path, sql, params, allow_files, true);
        } catch (const duckdb::Exception &error) {
            throw plain(error);
        }
        columns_ = column_names(*answer_.result);
    }

    py::list columns() const { return columns_; }

    // The next chunk's rows as tuples; an empty list once all are fetched (and the file closed).
    py::list fetch() {
        auto chunk = next_chunk();
        return chunk ? brenlow_native::rows_to_python(*chunk) : py::list();
    }

    // The next chunk's rows as CSV lines, as Python's csv module writes the rows fetch() gives;
    // "" once all are fetched.
    py::str fetch_csv() {
        auto chunk = next_chunk();
        if (!chunk) {
            return py::str("");
        }
        std::string lines;
        {
            py::gil_scoped_release unlocked;
            lines = brenlow_native::chunk_to_csv(*chunk);
        }
        return py::str(lines);
    }

    void close() {
        py::gil_scoped_release unlocked;
        answer_ = Answer();
    }

private:
    // The next chunk of rows; null at the end, when the file is closed.
    duckdb::unique_ptr<duckdb::DataChunk> next_chunk() {
        duckdb::unique_ptr<duckdb::DataChunk> chunk;
        try {
            py::gil_scoped_release unlocked;
            if (answer_.result) {
                chunk = answer_.result->Fetch();
                if (answer_.result->HasError()) {
                    throw std::runtime_error(answer_.result->GetError());
                }
            }
        } catch (const duckdb::Exception &error) {
            throw plain(error);
        }
        if (!chunk || chunk->size() == 0) {
            close();
            return nullptr;
        }
        return chunk;
    }

    Answer answer_;
    py::list columns_;
};

} // namespace

PYBIND11_MODULE(_brenlow_query, module) {
    module.doc() = "Read-only queries on a DuckDB file for the brenlow application.";
    module.def("query", &query,
               "Runs one query on a DuckDB file opened read-only; returns (column names, rows).",
               py::arg("path"), py::arg("sql"), py::arg("params") = std::vector<std::string>{},
               py::arg("allow_files") = false);
    py::class_<Rows>(module, "Rows", "One query's rows, fetched chunk by chunk from a DuckDB file opened read-only.")
        .def(py::init<const std::string &, const std::string &, const std::vector<std::string> &, bool>(),
             py::arg("path"), py::arg("sql"), py::arg("params") = std::vector<std::string>{},
             py::arg("allow_files") = false)
        .def_property_readonly("columns", &Rows::columns, "The column names.")
        .def("fetch", &Rows::fetch, "The next chunk's rows as tuples; [] once all are fetched.")
        .def("fetch_csv", &Rows::fetch_csv, "The next chunk's rows as CSV lines; '' once all are fetched.")
        .def("close", &Rows::close, "Closes the file (before the last row, too).");
}
