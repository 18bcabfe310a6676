/*
 * Owns one SQLite connection and prepares statements on it. `open` rejects single-threaded SQLite
 * builds and unusable paths, then opens the handle with extended result codes and a busy timeout,
 * and creates the shared interrupt handle. `prepare` and `prepare_cached` accept exactly one
 * statement per SQL text, and `execute_batch` runs several statements in sequence. The handle,
 * interrupt handle and statement cache live together in `State`, so moving a connection moves all
 * three. A moved-from connection holds no state, and `handle` then returns null.
 */
#include "sqlite/sqlite_connection.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "sqlite/fork_safety.h"

namespace quorvel {

// Heap state behind the connection, so moves transfer it with one pointer.
struct SqliteConnection::State {
  sqlite3* db = nullptr;
  std::shared_ptr<InterruptHandle> interrupt;
  StatementCache cache;

  // Cached statements are cleared before the handle is closed. The interrupt handle is shared and
  // may outlive this state, so it is cleared first to stop it reaching the closed handle.
  // sqlite3_close_v2 accepts null.
  ~State() {
    cache.clear();
    if (interrupt) interrupt->clear();
    sqlite3_close_v2(db);
  }
};

namespace {

std::optional<std::size_t> nul_position(std::string_view text) noexcept {
  // memchr scans the full view, so a NUL anywhere is found, not only a terminating one.
  const void* nul = std::memchr(text.data(), 0, text.size());
  if (nul == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
}

// True when `tail` holds only whitespace, comments and empty statements.
bool is_empty_tail(std::string_view tail) noexcept {
  std::size_t i = 0;
  while (i < tail.size()) {
    const char c = tail[i];
    // A ';' counts like whitespace, so empty statements such as ";;" are allowed.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < tail.size() && tail[i + 1] == '-') {
      const std::size_t end = tail.find('\n', i + 2);
      // A "--" comment runs to the next newline. Without a newline it consumes the rest of the
      // tail.
      i = end == std::string_view::npos ? tail.size() : end + 1;
    } else if (c == '/' && i + 1 < tail.size() && tail[i + 1] == '*') {
      const std::size_t end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? tail.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// SQL text SQLite cannot take whole: a NUL byte would end it early, and its length
// must fit an int.
std::optional<EngineError> sql_text_error(std::string_view sql, SqlOrigin origin) {
  if (std::optional<std::size_t> nul = nul_position(sql)) {
    return classify_sqlite_error(SqliteAccessError::nul_in_data(*nul), origin);
  }
  // sqlite3_prepare_v3 takes the length as an int, so texts of INT_MAX bytes or more are reported
  // as SQLITE_TOOBIG before any cast.
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) {
    return classify_sqlite_error(SqliteAccessError::result_code(SQLITE_TOOBIG, std::nullopt), origin);
  }
  return std::nullopt;
}

EngineError prepare_error(sqlite3* db, int rc, std::string_view sql, SqlOrigin origin) {
  return classify_sqlite_error(SqliteAccessError::prepare_failure(db, rc, sql), origin);
}

}  // namespace

SqliteConnection::SqliteConnection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

SqliteConnection::~SqliteConnection() = default;

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept = default;

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // Assigning replaces the old state, and destroying that state closes the previous connection.
  state_ = std::move(other.state_);
  return *this;
}

Result<SqliteConnection> SqliteConnection::open(std::string_view path, int flags) {
  // sqlite3_threadsafe returns 0 for builds without mutexes, and such builds are refused.
  if (sqlite3_threadsafe() == 0) return classify_internal_sqlite_error(SqliteAccessError::single_threaded());
  hold_sqlite_locks_across_fork();
  // A NUL in the path would cut the C string short, so the path is rejected before it is opened.
  if (nul_position(path)) return classify_internal_sqlite_error(SqliteAccessError::invalid_path(std::string(path)));
  auto state = std::make_unique<State>();
  // SQLite is commonly built to read names starting "file:" as URIs even without
  // SQLITE_OPEN_URI; "./" keeps such a name a plain relative file name.
  const std::string path_text = path.starts_with("file:") ? "./" + std::string(path) : std::string(path);
  // SQLITE_OPEN_NOMUTEX selects multi-thread mode. The connection must then be used by one thread
  // at a time.
  const int rc = sqlite3_open_v2(path_text.c_str(), &state->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The state's destructor closes a handle that SQLite returned with the failure.
    return classify_internal_sqlite_error(SqliteAccessError::from_result_code(state->db, rc));
  }
  // With extended codes on, later failures carry extended result codes, which `code()` reports and
  // which are masked with 0xff where the primary code matters.
  sqlite3_extended_result_codes(state->db, 1);
  const int busy_rc = sqlite3_busy_timeout(state->db, kDefaultBusyTimeoutMs);
  if (busy_rc != SQLITE_OK) {
    return classify_internal_sqlite_error(SqliteAccessError::from_result_code(state->db, busy_rc));
  }
  // Created only after the connection opened successfully, so failed opens never hand out an
  // interrupt handle.
  state->interrupt = std::make_shared<InterruptHandle>(state->db);
  return SqliteConnection(std::move(state));
}

sqlite3* SqliteConnection::handle() const noexcept { return state_ ? state_->db : nullptr; }

const std::shared_ptr<InterruptHandle>& SqliteConnection::interrupt_handle() const noexcept {
  // Requires a connection that still owns its state, because it dereferences `state_` without
  // checking.
  return state_->interrupt;
}

EngineError SqliteConnection::fail_code(int code, SqlOrigin origin) const {
  return classify_sqlite_error(SqliteAccessError::from_result_code(handle(), code), origin);
}

Result<SqliteStatement> SqliteConnection::prepare_one(std::string_view sql, unsigned flags, SqlOrigin origin) {
  if (std::optional<EngineError> error = sql_text_error(sql, origin)) return std::move(*error);
  sqlite3* db = state_->db;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The int cast cannot exceed INT_MAX, since sql_text_error has already rejected longer texts.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
  if (rc != SQLITE_OK) return prepare_error(db, rc, sql, origin);
  SqliteStatement statement(raw, origin);
  // SQLite gives no statement when the text holds only whitespace, comments or semicolons. User
  // SQL gets an invalid-argument error, and internal SQL gets SQLITE_MISUSE.
  if (raw == nullptr) {
    // Only whitespace, comments or empty statements: the caller's mistake for its own SQL.
    if (origin == SqlOrigin::User) return EngineError::invalid_argument(std::string(kNoStatementText));
    return classify_sqlite_error(SqliteAccessError::result_code(SQLITE_MISUSE, std::nullopt), origin);
  }
  // The tail is measured against the end of `sql`. Example: "SELECT 1; -- x" passes, while "SELECT
  // 1; SELECT 2" fails as MultipleStatements.
  if (tail != nullptr && !is_empty_tail(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return classify_sqlite_error(SqliteAccessError::multiple_statements(), origin);
  }
  return statement;
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql, SqlOrigin origin) {
  return prepare_one(sql, 0, origin);
}

Result<CachedStatement> SqliteConnection::prepare_cached(std::string_view sql, SqlOrigin origin) {
  // A cache hit removes the entry from the cache. The origin is reset because the entry may have
  // been prepared under a different origin.
  if (std::optional<StatementCache::Entry> entry = state_->cache.take(sql)) {
    entry->statement.set_origin(origin);
    return CachedStatement(state_->cache, std::move(*entry));
  }
  // SQLITE_PREPARE_PERSISTENT tells SQLite this statement will be kept and reused.
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_one(sql, SQLITE_PREPARE_PERSISTENT, origin));
  return CachedStatement(state_->cache, StatementCache::Entry{std::string(sql), std::move(statement)});
}

Status SqliteConnection::execute_batch(std::string_view sql, SqlOrigin origin) {
  if (std::optional<EngineError> error = sql_text_error(sql, origin)) return std::move(*error);
  sqlite3* db = state_->db;
  std::string_view rest = sql;
  // Each statement is prepared from the remaining text and stepped to completion, and its rows are
  // discarded. The first prepare or step failure ends the batch, so statements that already ran
  // keep their effects.
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), 0, &raw, &tail);
    if (rc != SQLITE_OK) return prepare_error(db, rc, rest, origin);
    // A null statement means the rest is only whitespace or comments, so the batch ends
    // successfully.
    if (raw == nullptr) break;  // only whitespace or comments remain
    SqliteStatement statement(raw, origin);
    while (true) {
      QV_ASSIGN_OR_RETURN(bool row, statement.step());
      if (!row) break;
    }
    // The new rest spans from SQLite's tail to the end of the original text.
    rest = tail != nullptr ? std::string_view(tail, sql.data() + sql.size() - tail) : std::string_view();
  }
  return ok_status();
}

std::int64_t SqliteConnection::changes() const noexcept {
  // sqlite3_changes64 counts rows changed by the most recent completed INSERT, UPDATE or DELETE on
  // this connection.
  return static_cast<std::int64_t>(sqlite3_changes64(state_->db));
}

// Nonzero while no explicit transaction is open.
bool SqliteConnection::is_autocommit() const noexcept { return sqlite3_get_autocommit(state_->db) != 0; }

Status SqliteConnection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return fail_code(rc);
  return ok_status();
}

void SqliteConnection::set_statement_cache_capacity(std::size_t capacity) { state_->cache.set_capacity(capacity); }

void SqliteConnection::clear_statement_cache() noexcept { state_->cache.clear(); }

std::size_t SqliteConnection::cached_statement_count() const noexcept { return state_->cache.size(); }

}  // namespace quorvel
