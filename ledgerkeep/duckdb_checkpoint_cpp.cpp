// Op "duckdb_checkpoint_cpp": appends the payload's samples to the run's data table and
// records the payload in `pipeline_state`, then hands the database path and the table's name
// on to later steps in place of the samples.
//
// A call's database writes are one transaction: the data rows and the state row land
// together or not at all. Everything that can fail without the database (conversions, the
// JSON text) is done before the file is opened, and the payload is changed only once the
// transaction has committed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <duckdb.hpp>

#include "frame/payload.hpp"
#include "ledgerkeep/ops.hpp"

namespace py = pybind11;

namespace {

const char *const state_table_create =
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);";
const char *const state_insert =
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) VALUES (?, ?, ?, ?, ?);";

// Every byte outside [A-Za-z0-9_] becomes "_", so a multi-byte character becomes several.
std::string sanitize_identifier(const std::string &text) {
    static const std::regex unsafe("[^A-Za-z0-9_]", std::regex::ECMAScript);
    std::string result = std::regex_replace(text, unsafe, "_");
    return result.empty() ? "table" : result;
}

std::vector<double> samples_of(const py::dict &payload) {
    if (!payload.contains("values")) {
        return {};
    }
    const py::object values = payload["values"];
    if (values.is_none()) {
        return {};
    }
    try {
        return frame::cast_samples(values);
    } catch (const std::exception &e) {
        throw std::runtime_error(
            std::string("duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: ") + e.what());
    }
}

// The payload as it stands once the samples are dropped, serialised by json.dumps with its
// defaults; taken from a copy so that a payload JSON cannot represent stays untouched.
std::string payload_json(const py::dict &payload) {
    PyObject *copy = PyDict_Copy(payload.ptr());
    if (copy == nullptr) {
        throw py::error_already_set();
    }
    const py::dict record = py::reinterpret_steal<py::dict>(copy);
    record.attr("pop")("values", py::none());
    const py::module_ json = py::reinterpret_steal<py::module_>(PyImport_ImportModule("json"));
    if (!json) {
        throw py::error_already_set();
    }
    return json.attr("dumps")(record).cast<std::string>();
}

template <class Result>
void check(Result &result) {
    if (result.HasError()) {
        throw std::runtime_error("duckdb_checkpoint_cpp failed: " + result.GetError());
    }
}

void run(duckdb::Connection &connection, const std::string &statement) {
    check(*connection.Query(statement));
}

// An explicit transaction on the connection, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(duckdb::Connection &connection) : connection_(connection) {
        run(connection_, "BEGIN TRANSACTION");
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    ~Transaction() {
        if (open_) {
            try {
                connection_.Query("ROLLBACK");
            } catch (...) {
                // Closing the connection drops an uncommitted transaction anyway.
            }
        }
    }

    void commit() {
        run(connection_, "COMMIT");
        open_ = false;
    }

private:
    duckdb::Connection &connection_;
    bool open_ = true;
};

struct StateRow {
    std::string run_id;
    std::string step;
    std::string path;
    std::string data_table;
    std::string payload_json;
};

void append_samples(duckdb::Connection &connection, const std::string &table,
                    const std::vector<double> &samples, std::int64_t sample_id) {
    duckdb::Appender appender(connection, table);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        appender.BeginRow();
        appender.Append(static_cast<std::int64_t>(i));
        appender.Append(samples[i]);
        appender.Append(sample_id);
        appender.EndRow();
    }
    appender.Close();
}

void insert_state_row(duckdb::Connection &connection, const StateRow &row) {
    const std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(state_insert);
    check(*insert);
    // VARCHAR values: Value::CreateValue of a std::string would make BLOBs, which the TEXT
    // columns would receive \x-escaped (quotes included) and which refuse non-ASCII text.
    duckdb::vector<duckdb::Value> values{duckdb::Value(row.run_id), duckdb::Value(row.step),
                                         duckdb::Value(row.path), duckdb::Value(row.data_table),
                                         duckdb::Value(row.payload_json)};
    check(*insert->Execute(values, false));
}

void write_checkpoint(const StateRow &row, const std::vector<double> &samples, std::int64_t sample_id) {
    duckdb::DuckDB database(row.path, nullptr);
    duckdb::Connection connection(database);
    Transaction transaction(connection);
    run(connection, "CREATE TABLE IF NOT EXISTS " + row.data_table + " (idx BIGINT, value DOUBLE, sample_id BIGINT);");
    append_samples(connection, row.data_table, samples, sample_id);
    run(connection, state_table_create);
    insert_state_row(connection, row);
    transaction.commit();
}

void duckdb_checkpoint_cpp(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    if (!payload.contains("run_id")) {
        throw std::runtime_error("duckdb_checkpoint_cpp requires payload['run_id']");
    }
    StateRow row;
    row.run_id = payload["run_id"].cast<std::string>();
    row.step = frame::get_str_or(payload, "step", "C");
    row.path = frame::get_str_or(payload, "duckdb_path", "work.duckdb");
    frame::refuse_embedded_nul(row.path, "duckdb_path"); // DuckDB opens it as a C string
    const std::vector<double> samples = samples_of(payload);
    const std::int64_t sample_id = payload.contains("sample_id") ? payload["sample_id"].cast<std::int64_t>() : 0;
    row.data_table = "data_" + sanitize_identifier(row.run_id) + "_" + sanitize_identifier(row.step);
    row.payload_json = payload_json(payload);
    // The texts written back are made before the file is touched: a path that is not UTF-8
    // fails the call with nothing written.
    const py::str path_text(row.path);
    const py::str data_table_text(row.data_table);

    write_checkpoint(row, samples, sample_id);

    if (payload.contains("values")) {
        payload.attr("pop")("values", py::none());
    }
    payload["duckdb_path"] = path_text;
    payload["data_table"] = data_table_text;
}

} // namespace

const frame::OpEntry ledgerkeep::duckdb_checkpoint_cpp_entry{"duckdb_checkpoint_cpp", &duckdb_checkpoint_cpp};
