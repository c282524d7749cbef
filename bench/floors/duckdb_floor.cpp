// The floors of the DuckDB ops: the same database work in bare C++, with nothing of Python.
//
// Usage, then call counts on stdin:
//   duckdb_floor checkpoint PATH TABLE ROWS PAYLOAD_JSON
//       per call: open, transaction, create the data table, ROWS appended rows (idx i, value
//       7.0 + (i % 1000) * 0.001, sample_id 0), create pipeline_state, the prepared insert of
//       one state row, commit, close; what duckdb_checkpoint_cpp does for run "bench", step "C"
//   duckdb_floor sql PATH SQL
//       per call: open, one query, close; what duckdb_sql_cpp does
//   duckdb_floor dump PATH SQL
//       prints the query's rows once (tab-separated, one line each) and exits: the driver's check
//       that op and floor left the same data
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <duckdb.hpp>

#include "bench/floors/floor_loop.hpp"

namespace {

void check(duckdb::BaseQueryResult &result) {
    if (result.HasError()) {
        throw std::runtime_error(result.GetError());
    }
}

void run(duckdb::Connection &connection, const std::string &sql) {
    check(*connection.Query(sql));
}

int checkpoint(const std::string &path, const std::string &table, std::int64_t rows, const std::string &json) {
    return floors::serve([&] {
        duckdb::DuckDB database(path, nullptr);
        duckdb::Connection connection(database);
        run(connection, "BEGIN TRANSACTION");
        run(connection, "CREATE TABLE IF NOT EXISTS " + table + " (idx BIGINT, value DOUBLE, sample_id BIGINT);");
        {
            duckdb::Appender appender(connection, table);
            for (std::int64_t i = 0; i < rows; ++i) {
                appender.BeginRow();
                appender.Append(i);
                appender.Append(7.0 + static_cast<double>(i % 1000) * 0.001);
                appender.Append(std::int64_t{0});
                appender.EndRow();
            }
            appender.Close();
        }
        run(connection, "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
                        "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);");
        const auto insert = connection.Prepare(
            "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) VALUES (?, ?, ?, ?, ?);");
        duckdb::vector<duckdb::Value> values{duckdb::Value("bench"), duckdb::Value("C"), duckdb::Value(path),
                                             duckdb::Value(table), duckdb::Value(json)};
        check(*insert->Execute(values, false));
        run(connection, "COMMIT");
        return std::string();
    });
}

int sql(const std::string &path, const std::string &text) {
    return floors::serve([&] {
        duckdb::DuckDB database(path, nullptr);
        duckdb::Connection connection(database);
        run(connection, text);
        return std::string();
    });
}

int dump(const std::string &path, const std::string &text) {
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    const auto result = connection.Query(text);
    check(*result);
    for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
        for (duckdb::idx_t column = 0; column < result->ColumnCount(); ++column) {
            std::printf("%s%s", column == 0 ? "" : "\t", result->GetValue(column, row).ToString().c_str());
        }
        std::printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "checkpoint" && argc == 6) {
            return checkpoint(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
        }
        if (command == "sql" && argc == 4) {
            return sql(argv[2], argv[3]);
        }
        if (command == "dump" && argc == 4) {
            return dump(argv[2], argv[3]);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "duckdb_floor: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: duckdb_floor checkpoint PATH TABLE ROWS JSON | sql PATH SQL | dump PATH SQL\n");
    return 2;
}
