// The libpq connection of PostgresStorage: connect, prepare, run, transact, reconnect.
#include "storage/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>


namespace norvex_core::pg {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr size_t kMaxIdentifier = 63;

// What the server or libpq said, on one line: libpq's texts run over several ("server closed
// the connection unexpectedly\n\tThis probably means ..."), and an error is one line wherever it
// is shown or logged. Each line is trimmed and the lines are joined with "; ".
std::string trimmed(const char* text) {
    std::string out;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        const size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

// "30", "0.5": the timeout as messages give it.
std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

bool is_connection_loss(PGconn* conn) { return conn == nullptr || PQstatus(conn) == CONNECTION_BAD; }

}  // namespace

bool is_url(std::string_view text) {
    for (std::string_view scheme : kSchemes)
        if (text.substr(0, scheme.size()) == scheme) return true;
    return false;
}

void check_schema_name(std::string_view schema) {
    bool ok = !schema.empty() && schema.size() <= kMaxIdentifier &&
              !(schema[0] >= '0' && schema[0] <= '9');
    for (char c : schema)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_');
    if (!ok)
        throw NorvexError::invalid_input(
            "schema must be 1 to 63 ASCII letters, digits or underscores, not starting with a "
            "digit");
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// ---- Result ----

Result::Result(pg_result* result) : result_(result) {}
Result::~Result() {
    if (result_) PQclear(result_);
}
Result::Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        if (result_) PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}
int Result::rows() const { return result_ ? PQntuples(result_) : 0; }
bool Result::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
std::string_view Result::text(int row, int column) const {
    return {PQgetvalue(result_, row, column),
            static_cast<size_t>(PQgetlength(result_, row, column))};
}
std::optional<std::string_view> Result::optional_text(int row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return text(row, column);
}
int64_t Result::int64(int row, int column) const {
    const std::string_view t = text(row, column);
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}
double Result::real(int row, int column) const {
    return std::strtod(PQgetvalue(result_, row, column), nullptr);
}
bool Result::boolean(int row, int column) const { return text(row, column) == "t"; }
uint64_t Result::affected() const {
    const char* n = result_ ? PQcmdTuples(result_) : "";
    return n && *n ? std::strtoull(n, nullptr, 10) : 0;
}

// ---- Params ----

Params& Params::text(std::string_view value) {
    values_.emplace_back(std::string(value));
    return *this;
}
Params& Params::null() {
    values_.emplace_back(std::nullopt);
    return *this;
}
Params& Params::optional_text(const std::optional<std::string>& value) {
    values_.push_back(value);
    return *this;
}
Params& Params::int64(int64_t value) {
    values_.emplace_back(std::to_string(value));
    return *this;
}
Params& Params::real(double value) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    values_.emplace_back(std::string(buf, ec == std::errc() ? end : buf));
    return *this;
}
Params& Params::boolean(bool value) {
    values_.emplace_back(value ? "true" : "false");
    return *this;
}
Params& Params::binary(std::string value) {
    binary_.push_back(static_cast<int>(values_.size()));
    values_.emplace_back(std::move(value));
    return *this;
}
Params& Params::bytes(const void* data, size_t size) {
    return binary(std::string(static_cast<const char*>(data), size));
}
Params& Params::float_vector(const std::vector<float>& values) {
    // pgvector's own limit (16,000) is far below the count's 16 bits; the server checks it.
    const auto count = static_cast<uint16_t>(values.size());
    std::string out(4 + 4 * values.size(), '\0');
    out[0] = static_cast<char>(count >> 8);
    out[1] = static_cast<char>(count & 0xff);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) out[4 + 4 * i + b] = static_cast<char>(bits >> (24 - 8 * b));
    }
    return binary(std::move(out));
}
Params& Params::text_array(const std::vector<std::string>& values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    values_.emplace_back(out + "}");
    return *this;
}
Params& Params::append(Params&& other) {
    for (int position : other.binary_) binary_.push_back(position + size());
    values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                   std::make_move_iterator(other.values_.end()));
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const auto& v : values_) out.push_back(v ? v->c_str() : nullptr);
    return out;
}
std::vector<int> Params::lengths() const {
    if (binary_.empty()) return {};
    std::vector<int> out(values_.size(), 0);
    for (int i : binary_) out[i] = static_cast<int>(values_[i]->size());
    return out;
}
std::vector<int> Params::formats() const {
    if (binary_.empty()) return {};
    std::vector<int> out(values_.size(), 0);
    for (int i : binary_) out[i] = 1;
    return out;
}

// ---- Connection ----

Connection::Connection(std::string_view url, std::string_view schema, std::string session,
                       double timeout)
    : url_(url), schema_(schema), session_(std::move(session)), timeout_(timeout) {
    check_schema_name(schema);
    if (!(timeout >= 0) || !std::isfinite(timeout))
        throw NorvexError::invalid_input(
            "statement_timeout must be a finite number of seconds, 0 or more");
    // Name the server in messages from the parsed options, and remember the password only
    // to keep it out of any text a failure carries.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url_.c_str(), &parse_error);
    if (!options) {
        // libpq's parse error may quote the text it could not read: say only what failed.
        if (parse_error) PQfreemem(parse_error);
        throw NorvexError::storage("cannot read the PostgreSQL connection URL");
    }
    std::string host, port, db;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        std::string_view key = o->keyword;
        if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
        else if (key == "port") port = o->val;
        else if (key == "dbname") db = o->val;
        else if (key == "password") password_ = o->val;
    }
    PQconninfoFree(options);
    where_ = (host.empty() ? std::string("localhost") : host) + (port.empty() ? "" : ":" + port) +
             "/" + db;
    connect();
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

std::string Connection::scrub(std::string text) const {
    if (password_.empty()) return text;
    for (size_t at; (at = text.find(password_)) != std::string::npos;)
        text.replace(at, password_.size(), "***");
    return text;
}

Connection::Clock::time_point Connection::deadline() const {
    if (timeout_ <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeout_));
}

void Connection::time_out() {
    // Nothing is asked of a server that does not answer (a cancel request would wait for it
    // too): the socket is closed, which ends the transaction in hand once the server reads it.
    PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    unsettled_ = 0;
    throw PgError("", "PostgreSQL at " + where_ + " did not answer within " +
                          seconds_text(timeout_) +
                          " s (statement_timeout); the connection was dropped");
}

void Connection::await_socket(bool write, Clock::time_point until) {
    for (;;) {
        const int fd = PQsocket(conn_);
        if (fd < 0) return;  // broken: the libpq call that follows says so
        int wait_ms = -1;
        if (until != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() < 0) time_out();
            wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
        }
        pollfd p{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) return;  // the libpq call that follows reports the socket
    }
}

void Connection::flush(Clock::time_point until) {
    for (;;) {
        const int left = PQflush(conn_);
        if (left <= 0) return;  // sent, or failed: the caller's next read reports it
        await_socket(true, until);
        // The server may be waiting for its own answers to be read before it reads more.
        if (PQconsumeInput(conn_) != 1) return;
    }
}

pg_result* Connection::next_result(Clock::time_point until) {
    while (PQisBusy(conn_)) {
        await_socket(false, until);
        if (PQconsumeInput(conn_) != 1) break;  // PQgetResult gives the failure
    }
    return PQgetResult(conn_);
}

pg_result* Connection::collect(bool sent) {
    const Clock::time_point until = deadline();
    if (!sent) return nullptr;
    flush(until);
    PGresult* failed = nullptr;
    PGresult* last = nullptr;
    while (PGresult* r = next_result(until)) {
        const ExecStatusType status = PQresultStatus(r);
        if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) && !failed) {
            failed = r;
            continue;
        }
        if (last) PQclear(last);
        last = r;
        if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
    if (failed) {
        if (last) PQclear(last);
        return failed;
    }
    return last;
}

void Connection::hand_over_held() {
    if (!held_.send || sending_held_) return;
    sending_held_ = true;
    try {
        held_.send();
    } catch (...) {
        sending_held_ = false;
        throw;
    }
    sending_held_ = false;
}

void Connection::send_held() {
    hand_over_held();
    settle_writes(true);
}

void Connection::drop_held() {
    settle_writes(false);
    if (held_.drop) held_.drop();
}

pg_result* Connection::settle_writes(bool report, bool keep_last) {
    if (unsettled_ == 0) return nullptr;
    unsettled_ = 0;
    PGresult* failed = nullptr;
    PGresult* last = nullptr;
    const Clock::time_point until = deadline();
    bool lost = PQpipelineSync(conn_) != 1;
    if (!lost) flush(until);
    while (!lost) {
        PGresult* r = next_result(until);
        if (!r) {
            // Between two statements' results; a broken connection gives nothing more.
            lost = is_connection_loss(conn_);
            continue;
        }
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        }
        // After a failure the server skips the rest (PGRES_PIPELINE_ABORTED): the first
        // failure is the one to tell.
        if (status == PGRES_FATAL_ERROR && !failed) {
            failed = r;
            continue;
        }
        if (last) PQclear(last);
        last = r;
    }
    if (!lost) PQexitPipelineMode(conn_);
    if (failed || lost || !keep_last) {
        if (last) PQclear(last);
        last = nullptr;
    }
    if (!report) {
        if (failed) PQclear(failed);
        return nullptr;
    }
    if (failed || lost) fail("statement", failed);
    return last;
}

const std::string& Connection::prepared(std::string_view sql) {
    std::string key(sql);
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
        // Prepared outside pipeline mode, the writes before it settled.
        settle_writes(true);
        std::string name = "norvex_" + std::to_string(prepared_.size());
        PGresult* r = collect(PQsendPrepare(conn_, name.c_str(), key.c_str(), 0, nullptr) == 1);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("prepare", r);
        PQclear(r);
        found = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    return found->second;
}

void Connection::send_write(std::string_view sql, const Params& params) {
    if (depth_ == 0) {
        exec(sql, params);
        return;
    }
    ensure_connected();
    hand_over_held();  // what was held goes first: statements reach the server in call order
    send_pipelined(nullptr, prepared(sql).c_str(), params);
}

void Connection::send_pipelined(const char* sql, const char* prepared_name, const Params& params) {
    // Settled before, not after: the caller may want this statement's answer.
    if (unsettled_ >= kUnsettledMax) settle_writes(true);
    if (unsettled_ == 0 && PQenterPipelineMode(conn_) != 1) fail("statement", nullptr);
    const std::vector<const char*> values = params.pointers();
    const std::vector<int> lengths = params.lengths(), formats = params.formats();
    const int* length_data = lengths.empty() ? nullptr : lengths.data();
    const int* format_data = formats.empty() ? nullptr : formats.data();
    ++unsettled_;
    const int sent =
        prepared_name ? PQsendQueryPrepared(conn_, prepared_name, params.size(), values.data(),
                                            length_data, format_data, 0)
                      : PQsendQueryParams(conn_, sql, params.size(), nullptr, values.data(),
                                          length_data, format_data, 0);
    if (sent == 1) flush(deadline());
    if (sent != 1 || PQstatus(conn_) == CONNECTION_BAD) {
        settle_writes(true);
        fail("statement", nullptr);  // the statement itself was not sent: libpq's text
    }
}

void Connection::connect() {
    if (conn_) PQfinish(conn_);
    prepared_.clear();
    unsettled_ = 0;  // their results went with the connection
    drop_held();  // the transaction they were held in is gone
    depth_ = 0;
    // Connected without blocking, within the timeout: a server that accepts the socket and
    // then never answers (frozen) must not hold the caller for ever.
    const Clock::time_point until = deadline();
    conn_ = PQconnectStart(url_.c_str());
    for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;
         conn_ && PQstatus(conn_) != CONNECTION_BAD;) {
        if (step == PGRES_POLLING_OK || step == PGRES_POLLING_FAILED) break;
        try {
            await_socket(step == PGRES_POLLING_WRITING, until);
        } catch (const PgError&) {
            throw NorvexError::storage("cannot connect to PostgreSQL at " + where_ +
                                       ": no answer within " + seconds_text(timeout_) +
                                       " s (statement_timeout)");
        }
        step = PQconnectPoll(conn_);
    }
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQsetnonblocking(conn_, 1) != 0) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string why = scrub(trimmed(PQerrorMessage(conn_)));
        PQfinish(conn_);
        conn_ = nullptr;
        throw NorvexError::storage("cannot connect to PostgreSQL at " + where_ + ": " + why);
    }
    // Statements name tables without a schema: they resolve in the store's schema, and the
    // vector type and operators in the schema that holds the extension (found at open).
    PGresult* r = collect(PQsendQuery(conn_,
                                      "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n "
                                      "ON n.oid = e.extnamespace WHERE e.extname = 'vector'") == 1);
    std::string path = quote_identifier(schema_);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        path += ", " + quote_identifier(PQgetvalue(r, 0, 0));
    else
        path += ", public";
    PQclear(r);
    exec_script("SET search_path TO " + path + "; SET client_min_messages TO warning");
    if (!session_.empty()) exec_script(session_);
}

void Connection::ensure_connected() {
    if (!is_connection_loss(conn_)) return;
    if (depth_ > 0)
        throw NorvexError::storage("lost the connection to PostgreSQL at " + where_ +
                                   " inside a transaction");
    connect();
}

void Connection::fail(std::string_view what, pg_result* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    // The server's own sentence ("duplicate key value violates ..."), without the severity
    // prefix and the statement excerpt libpq's full text adds.
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = scrub(trimmed(primary ? primary : nullptr));
    if (message.empty()) message = scrub(trimmed(PQerrorMessage(conn_)));
    if (result) PQclear(result);
    if (is_connection_loss(conn_))
        throw PgError(sqlstate, "lost the connection to PostgreSQL at " + where_ + " (" +
                                    std::string(what) + "): " + message);
    throw PgError(sqlstate, message + " (PostgreSQL at " + where_ + ")");
}

Result Connection::exec(std::string_view sql, const Params& params) {
    ensure_connected();
    hand_over_held();
    const std::string& name = prepared(sql);
    if (unsettled_ > 0) {
        // Behind the writes sent before it, answered with them: one round trip for all.
        send_pipelined(nullptr, name.c_str(), params);
        return Result(settle_writes(true, true));
    }
    const std::vector<const char*> values = params.pointers();
    const std::vector<int> lengths = params.lengths(), formats = params.formats();
    PGresult* r = collect(PQsendQueryPrepared(conn_, name.c_str(), params.size(), values.data(),
                                              lengths.empty() ? nullptr : lengths.data(),
                                              formats.empty() ? nullptr : formats.data(),
                                              0) == 1);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("statement", r);
    return Result(r);
}

Result Connection::exec_planned(std::string_view sql, const Params& params) {
    ensure_connected();
    hand_over_held();
    if (unsettled_ > 0) {
        send_pipelined(std::string(sql).c_str(), nullptr, params);
        return Result(settle_writes(true, true));
    }
    const std::vector<const char*> values = params.pointers();
    const std::vector<int> lengths = params.lengths(), formats = params.formats();
    PGresult* r = collect(PQsendQueryParams(conn_, std::string(sql).c_str(), params.size(),
                                            nullptr, values.data(),
                                            lengths.empty() ? nullptr : lengths.data(),
                                            formats.empty() ? nullptr : formats.data(), 0) == 1);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("statement", r);
    return Result(r);
}

void Connection::exec_script(std::string_view sql) {
    if (!conn_) ensure_connected();
    send_held();
    PGresult* r = collect(PQsendQuery(conn_, std::string(sql).c_str()) == 1);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("statement", r);
    PQclear(r);
}

void Connection::quietly(const std::string& sql) {
    // Undoing after a failure: the failure passes on, not a second one from the undo (a lost
    // connection undoes everything by itself).
    if (is_connection_loss(conn_)) return;
    try {
        exec_script(sql);
    } catch (const NorvexError&) {
    }
}

void Connection::snapshot(const std::function<void()>& work) {
    if (depth_ > 0) {
        work();
        return;
    }
    ensure_connected();
    exec_script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    depth_ = 1;
    try {
        work();
    } catch (...) {
        depth_ = 0;
        quietly("ROLLBACK");
        throw;
    }
    depth_ = 0;
    exec_script("COMMIT");
}

void Connection::transaction(const std::function<void()>& work, bool retry_failures) {
    if (depth_ > 0) {
        const std::string name = "norvex_scope_" + std::to_string(depth_);
        exec_script("SAVEPOINT " + name);
        ++depth_;
        try {
            work();
            // The scope's writes answer inside it: one the server refused undoes this scope
            // alone, as a write that waited for its answer would.
            send_held();
        } catch (...) {
            --depth_;
            drop_held();
            quietly("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
            throw;
        }
        --depth_;
        exec_script("RELEASE SAVEPOINT " + name);
        return;
    }
    for (int attempt = 1;; ++attempt) {
        ensure_connected();
        depth_ = 1;
        try {
            // Answered with the transaction's first statement: one round trip less.
            send_pipelined("BEGIN", nullptr, {});
            work();
            exec_script("COMMIT");
            depth_ = 0;
            return;
        } catch (const PgError& e) {
            depth_ = 0;
            drop_held();
            const bool retry = retry_failures && (e.sqlstate() == kSerializationFailure ||
                                e.sqlstate() == kDeadlockDetected) &&
                               attempt < kTransactionAttempts;
            quietly("ROLLBACK");
            if (!retry) throw;
        } catch (...) {
            depth_ = 0;
            drop_held();
            quietly("ROLLBACK");
            throw;
        }
    }
}

}  // namespace norvex_core::pg
