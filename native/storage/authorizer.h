// Shard authorizers: the SQLite authorizer callbacks that keep statements away from the
// system's reserved objects (the quorvel namespace, the shard metadata table, persistent
// schema changes, identity pragmas), plus the request authorizer's per-connection flag cells.
// Authorizers run inside sqlite3_prepare on the thread that owns the connection; the flag
// cells are plain bytes touched only by that thread, so they need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct sqlite3;

namespace quorvel {

// SQLite's authorizer action codes (SQLITE_COPY = 0 ... SQLITE_RECURSIVE = 33). A code the
// authorizer does not recognise is treated as Copy, which is restricted everywhere.
inline constexpr int kAuthCopy = 0;
inline constexpr int kAuthLastKnownCode = 33;

// One action as SQLite reports it: the code, its two name arguments, the database name and
// the innermost trigger or view. Absent arguments stay empty optionals.
struct AuthorizerAction {
  int code = kAuthCopy;
  std::optional<std::string_view> first;
  std::optional<std::string_view> second;
  std::optional<std::string_view> database;
  std::optional<std::string_view> trigger_or_view;
};

// Builds an action from the callback's raw arguments; unknown codes become kAuthCopy.
AuthorizerAction authorizer_action(int code, const char* first, const char* second,
                                   const char* database, const char* trigger_or_view) noexcept;

// `quorvel` or `quorvel_...` (longer than 7 bytes), ASCII case-insensitively.
bool is_reserved_name(std::string_view name) noexcept;
// Exactly `quorvel_shard_metadata`, ASCII case-insensitively.
bool is_shard_metadata_table_name(std::string_view name) noexcept;
// journal_mode, user_version, writable_schema, application_id, schema_version.
bool is_protected_pragma(std::string_view name) noexcept;
// Pragmas whose setting holds for every connection of the process (hard_heap_limit,
// soft_heap_limit, temp_store_directory, data_store_directory).
bool is_process_wide_pragma(std::string_view name) noexcept;

// Actions denied to every statement outside a migration.
bool touches_reserved_object(const AuthorizerAction& action) noexcept;
// Actions denied to every request, whatever the connection's mode: ATTACH and DETACH (an
// attach opens, even creates, its file while the statement runs, and VACUUM INTO runs one
// inside, so only a refusal at preparation leaves nothing behind), and setting a
// process-wide pragma, which would reach every database of the process.
bool request_authorizer_refuses(const AuthorizerAction& action) noexcept;
// Restricted actions: allowed on a pooled connection only at the price of closing it later.
bool authorizer_denies(const AuthorizerAction& action) noexcept;
// Actions denied while a migration batch runs.
bool migration_authorizer_policy(const AuthorizerAction& action) noexcept;

// The request authorizer's cells, owned with the pooled connection (stable address).
struct AuthorizerFlags {
  std::uint8_t restricted_seen = 0;  // never cleared: the connection is closed after its lease
  std::uint8_t write_seen = 0;       // cleared at each checkout: this lease wrote
  std::uint8_t enforce = 0;          // set only around the foreign-owner write probe
  std::uint8_t denied_while_enforcing = 0;
  std::uint8_t write_while_enforcing = 0;
};

enum class AuthorizerDecision : std::uint8_t { Allow, Deny };

AuthorizerDecision request_authorizer(AuthorizerFlags& flags, const AuthorizerAction& action) noexcept;
AuthorizerDecision reserved_object_authorizer(const AuthorizerAction& action) noexcept;
AuthorizerDecision migration_authorizer(const AuthorizerAction& action) noexcept;

// Set the authorizer of a raw handle; each returns SQLite's result code (SQLITE_OK on
// success). The flags must outlive the connection or the next authorizer set on it.
int set_request_authorizer(sqlite3* db, AuthorizerFlags* flags) noexcept;
int set_reserved_object_authorizer(sqlite3* db) noexcept;
int set_migration_authorizer(sqlite3* db) noexcept;

}  // namespace quorvel
