// The libpq connection of PostgresStorage: connecting from a URL into one schema, parameterised
// statements (values never enter SQL text), transactions with retry, and reconnecting after
// the server went away. Every failure is a NorvexError::Storage naming the server and the
// database, never the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/error.h"

struct pg_conn;
struct pg_result;

namespace norvex_core::pg {

// True for a text that names a PostgreSQL server rather than a file: it starts with
// "postgresql://" or "postgres://" (the two URL schemes libpq reads).
bool is_url(std::string_view text);

// The schema of a store when none is named.
inline constexpr std::string_view kDefaultSchema = "norvex";

// A schema name is an SQL identifier the engine writes into statements, so it is checked
// rather than trusted: 1 to 63 characters (PostgreSQL's limit), ASCII letters, digits and
// underscores, not starting with a digit. Throws NorvexError::InvalidInput otherwise.
void check_schema_name(std::string_view schema);
// The identifier in double quotes (a checked name holds no quote to double).
std::string quote_identifier(std::string_view name);

// One result, freed with its owner.
class Result {
  public:
    explicit Result(pg_result* result = nullptr);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const;
    bool is_null(int row, int column) const;
    // The value as text (a bytea value in its hex form "\x..."); empty for NULL.
    std::string_view text(int row, int column) const;
    std::optional<std::string_view> optional_text(int row, int column) const;
    int64_t int64(int row, int column) const;
    double real(int row, int column) const;
    bool boolean(int row, int column) const;
    // The number of rows an INSERT, UPDATE or DELETE touched.
    uint64_t affected() const;

  private:
    pg_result* result_;
};

// The positional values of one statement ($1, $2, ...), sent as text except where a value
// says otherwise (binary values cost neither side a conversion to and from text).
class Params {
  public:
    Params& text(std::string_view value);
    Params& null();
    Params& optional_text(const std::optional<std::string>& value);
    Params& int64(int64_t value);
    Params& real(double value);
    Params& boolean(bool value);
    // Bytes for a bytea value, sent as they are.
    Params& bytes(const void* data, size_t size);
    // The values for a pgvector `vector` value (its binary form: the count and the values as
    // big-endian 32-bit floats); the statement must give the value that type ($n::vector).
    Params& float_vector(const std::vector<float>& values);
    // A text[] literal of the values, each quoted.
    Params& text_array(const std::vector<std::string>& values);
    // The values of `other` after these (for one statement of several rows).
    Params& append(Params&& other);

    int size() const { return static_cast<int>(values_.size()); }
    // What libpq's calls take: each value, its length and its format (1 for binary; empty
    // lengths and formats when every value is text).
    std::vector<const char*> pointers() const;
    std::vector<int> lengths() const;
    std::vector<int> formats() const;

  private:
    Params& binary(std::string value);

    std::vector<std::optional<std::string>> values_;
    // Positions of the binary values, in order.
    std::vector<int> binary_;
};

// SQLSTATE texts the callers act on.
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUniqueViolation = "23505";

// A failure the server reported, with its SQLSTATE (empty when the connection failed), for
// callers that act on the kind of failure. Everyone else sees the NorvexError::Storage it is.
class PgError : public NorvexError {
  public:
    PgError(std::string sqlstate, std::string message)
        : NorvexError(Kind::Storage, std::move(message)), sqlstate_(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return sqlstate_; }

  private:
    std::string sqlstate_;
};

class Connection {
  public:
    // Connects to the server of `url` and makes `schema` (checked, see check_schema_name) the
    // only schema the statements name (search_path, with the schema that holds the vector
    // extension after it). Fails with NorvexError::Storage "cannot connect to PostgreSQL at
    // {host}:{port}/{db}: {libpq's text}".
    // `session` (statements without values) runs after every connect, the reconnects too.
    // `timeout` bounds, in seconds, each wait for the server: a connect, a statement, a
    // settlement of the writes sent. Past it the connection is dropped (the server may be
    // frozen: nothing is asked of it) and the call fails with NorvexError::Storage
    // "PostgreSQL at {where} did not answer within {timeout} s (statement_timeout); ...", the
    // transaction in hand lost; the next call connects again. 0 waits for ever.
    Connection(std::string_view url, std::string_view schema, std::string session = {},
               double timeout = 0);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // "host:port/db" as messages name it: no user, no password.
    const std::string& where() const { return where_; }
    const std::string& schema() const { return schema_; }

    // Runs one statement with its values. Statements are prepared once per connection and
    // kept by their text. A connection found broken before the statement is made again
    // (outside a transaction; inside one the transaction is lost and the call fails). A
    // connection lost during the statement fails the call with "lost the connection to
    // PostgreSQL at {where}: ..."; the next call connects again. After writes sent without
    // waiting (send_write) it goes behind them, answered in the same round trip.
    Result exec(std::string_view sql, const Params& params = {});
    // Runs one statement as exec does, but planned for its values every time (never prepared):
    // for statements whose best plan depends on them, such as filters that leave ten rows or
    // all of them. A plan made once for any values cannot tell the two apart.
    Result exec_planned(std::string_view sql, const Params& params);
    // Runs statements without values (several separated by ';'), unprepared.
    void exec_script(std::string_view sql);

    // Runs `work` in one transaction: committed when it returns, rolled back when it throws
    // (the exception passes on). Inside a transaction `work` becomes a savepoint, undone alone
    // when it throws. A top-level transaction that fails with a serialization failure or a
    // deadlock is run again from the start, up to kTransactionAttempts times, when `retry`:
    // `work` must then have no effect beyond its statements.
    void transaction(const std::function<void()>& work, bool retry = true);
    // Runs `work` in one read-only snapshot (a repeatable-read transaction); inside a
    // transaction it simply runs.
    void snapshot(const std::function<void()>& work);
    bool in_transaction() const { return depth_ > 0; }

    // For its lifetime the connection's waits are unbounded: for work that takes as long as
    // the store is large (building an index, upgrading the tables), not a frozen server.
    class Unbounded {
      public:
        explicit Unbounded(Connection& c) : c_(c), saved_(c.timeout_) { c_.timeout_ = 0; }
        ~Unbounded() { c_.timeout_ = saved_; }
        Unbounded(const Unbounded&) = delete;
        Unbounded& operator=(const Unbounded&) = delete;

      private:
        Connection& c_;
        double saved_;
    };

    // Writes a caller holds back inside a transaction, to send several as one statement:
    // `send` runs before any other statement of the connection (so every statement sees
    // them), before each savepoint, at the end of each scope and before the commit; `drop`
    // runs when the scope they were held in is rolled back (everything held then was held
    // inside it, the savepoint having sent what came before) or the connection is lost.
    // `send` throws as a statement does.
    struct HeldWrites {
        std::function<void()> send;
        std::function<void()> drop;
    };
    void hold_writes(HeldWrites held) { held_ = std::move(held); }

    // Sends one write of the open transaction (prepared, as exec) without waiting for it: the
    // server works on it while the caller goes on. The writes sent so far are settled (their
    // results read, in order) before any other statement, savepoint or commit and at the end
    // of each scope, so every statement sees them; the first that failed fails that call, as
    // the write would have failed its own. A rolled-back scope discards their results. Outside a
    // transaction it is exec.
    void send_write(std::string_view sql, const Params& params);

    static constexpr int kTransactionAttempts = 8;
    // Writes sent unsettled at most: the server's replies to them wait in the socket's buffer
    // meanwhile, which must not fill up while the server waits for it to drain.
    static constexpr int kUnsettledMax = 1000;

  private:
    using Clock = std::chrono::steady_clock;
    // When the wait starting now gives up (Clock::time_point::max() without a timeout).
    Clock::time_point deadline() const;
    // Waits until the socket can be read (or, with `write`, written too) or the deadline has
    // passed, which drops the connection and throws (see time_out).
    void await_socket(bool write, Clock::time_point until);
    // Sends what libpq holds in its buffer, within the deadline.
    void flush(Clock::time_point until);
    // The next result of the statement in hand, within the deadline (nullptr at its end).
    pg_result* next_result(Clock::time_point until);
    // Sends a statement (the `send` call made) and reads all its results within one deadline:
    // the first failure, or the last result.
    pg_result* collect(bool sent);
    [[noreturn]] void time_out();
    void connect();
    void ensure_connected();
    [[noreturn]] void fail(std::string_view what, pg_result* result);
    std::string scrub(std::string text) const;
    void quietly(const std::string& sql);
    void send_held();
    void drop_held();
    // The statement name `sql` is prepared under, preparing it first when it is new (after
    // settling the writes sent unanswered: preparing is outside pipeline mode).
    const std::string& prepared(std::string_view sql);
    // Sends one statement in pipeline mode (entered when needed), by its text or, when
    // `prepared_name` is given, as that prepared statement; its answer is read by settle_writes.
    void send_pipelined(const char* sql, const char* prepared_name, const Params& params);
    // Reads the results of the writes sent unsettled and leaves pipeline mode; the first
    // failure is thrown when `report`, else dropped. With `keep_last`, the last statement's
    // result is the caller's (nullptr when nothing was unsettled).
    pg_result* settle_writes(bool report, bool keep_last = false);
    // Sends what the caller holds back (HeldWrites::send), unanswered.
    void hand_over_held();

    std::string url_;
    std::string schema_;
    std::string where_;
    std::string password_;
    std::string session_;
    pg_conn* conn_ = nullptr;
    double timeout_ = 0;  // seconds; 0 waits for ever
    int depth_ = 0;
    HeldWrites held_;
    bool sending_held_ = false;
    int unsettled_ = 0;  // writes sent in pipeline mode, results not read yet
    std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

}  // namespace norvex_core::pg
