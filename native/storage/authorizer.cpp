/*
 * Implements three SQLite authorizer policies over a normalized AuthorizerAction: one for request
 * connections, one that only guards reserved objects, and one for migrations. Each C callback
 * converts SQLite's arguments with authorizer_action and applies a pure decision function. It then
 * maps Allow to SQLITE_OK and Deny to SQLITE_DENY. The request policy also uses the
 * AuthorizerFlags given as callback context: it records restricted and writing actions it sees,
 * or, while enforce is set, denies them and records that. Because SQLite keeps only the pointer,
 * the flags must outlive the installed authorizer.
 */
#include "storage/authorizer.h"

#include <sqlite3.h>

#include <array>

#include "common/ascii_case.h"

namespace quorvel {

namespace {

bool reserved(const std::optional<std::string_view>& name) noexcept {
  return name && is_reserved_name(*name);
}

bool metadata_table(const std::optional<std::string_view>& name) noexcept {
  return name && is_shard_metadata_table_name(*name);
}

bool is_main_database(std::string_view name) noexcept { return equals_ascii_nocase(name, "main"); }

// SQLite passes null for the arguments an action does not use; keeping them as nullopt lets the
// policies tell an absent argument from an empty one.
std::optional<std::string_view> optional_name(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

// Codes that always restrict a pooled connection (and are never allowed in a migration):
// unknown actions, temporary objects, transactions, attach/detach, virtual tables, savepoints.
bool always_restricted(int code) noexcept {
  switch (code) {
    case SQLITE_COPY:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_SAVEPOINT:
      return true;
    default:
      return false;
  }
}

// ALTER TABLE ... RENAME and DROP COLUMN rewrite the schema table of every database, the
// connection's temp schema included, through nested statements that read and update it.
bool is_temp_schema_rewrite(const AuthorizerAction& action) noexcept {
  return (action.code == SQLITE_READ || action.code == SQLITE_UPDATE) && action.database &&
         equals_ascii_nocase(*action.database, "temp") && action.first &&
         equals_ascii_nocase(*action.first, "sqlite_temp_master");
}

int to_sqlite(AuthorizerDecision decision) noexcept {
  return decision == AuthorizerDecision::Allow ? SQLITE_OK : SQLITE_DENY;
}

// context is the AuthorizerFlags pointer given to set_request_authorizer; the policy updates it in
// place on each call.
int request_callback(void* context, int code, const char* a, const char* b, const char* db,
                     const char* trigger) {
  return to_sqlite(request_authorizer(*static_cast<AuthorizerFlags*>(context),
                                      authorizer_action(code, a, b, db, trigger)));
}

int reserved_object_callback(void*, int code, const char* a, const char* b, const char* db,
                             const char* trigger) {
  return to_sqlite(reserved_object_authorizer(authorizer_action(code, a, b, db, trigger)));
}

int migration_callback(void*, int code, const char* a, const char* b, const char* db,
                       const char* trigger) {
  return to_sqlite(migration_authorizer(authorizer_action(code, a, b, db, trigger)));
}

}  // namespace

AuthorizerAction authorizer_action(int code, const char* first, const char* second,
                                   const char* database, const char* trigger_or_view) noexcept {
  AuthorizerAction action;
  // Codes outside 0 to kAuthLastKnownCode are replaced by kAuthCopy, so the policies only ever see
  // codes in the known range.
  action.code = (code >= 0 && code <= kAuthLastKnownCode) ? code : kAuthCopy;
  action.first = optional_name(first);
  action.second = optional_name(second);
  action.database = optional_name(database);
  action.trigger_or_view = optional_name(trigger_or_view);
  return action;
}

bool is_reserved_name(std::string_view name) noexcept {
  return equals_ascii_nocase(name, "quorvel") ||
         (name.size() > 7 && starts_with_ascii_nocase(name, "quorvel_"));
}

bool is_shard_metadata_table_name(std::string_view name) noexcept {
  return equals_ascii_nocase(name, "quorvel_shard_metadata");
}

bool is_protected_pragma(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 5> kProtected = {
      "journal_mode", "user_version", "writable_schema", "application_id", "schema_version"};
  for (std::string_view p : kProtected) {
    if (equals_ascii_nocase(name, p)) return true;
  }
  return false;
}

bool is_process_wide_pragma(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 4> kProcessWide = {
      "hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory"};
  for (std::string_view p : kProcessWide) {
    if (equals_ascii_nocase(name, p)) return true;
  }
  return false;
}

bool touches_reserved_object(const AuthorizerAction& action) noexcept {
  switch (action.code) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return true;  // persistent schema reaches shards only through migrations
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_REINDEX:
      return reserved(action.first);
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TRIGGER:
      return reserved(action.first) || metadata_table(action.second);
    case SQLITE_DELETE:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_UPDATE:
    case SQLITE_ANALYZE:
      return metadata_table(action.first);
    case SQLITE_PRAGMA:
      return action.second.has_value() && action.first && is_protected_pragma(*action.first);
    default:
      return false;
  }
}

bool request_authorizer_refuses(const AuthorizerAction& action) noexcept {
  if (action.code == SQLITE_PRAGMA) {
    return action.second.has_value() && action.first && is_process_wide_pragma(*action.first);
  }
  return action.code == SQLITE_ATTACH || action.code == SQLITE_DETACH;
}

bool authorizer_denies(const AuthorizerAction& action) noexcept {
  if (always_restricted(action.code)) return true;
  if (action.code == SQLITE_PRAGMA) {
    const bool table_list = action.first && equals_ascii_nocase(*action.first, "table_list");
    return !(table_list && !action.second.has_value());
  }
  return false;
}

bool migration_authorizer_policy(const AuthorizerAction& action) noexcept {
  // For ALTER TABLE SQLite passes the database first and, for DROP COLUMN, the column where
  // other actions pass the database; its database is checked below.
  if (action.code != SQLITE_ALTER_TABLE && action.database && !is_main_database(*action.database) &&
      !is_temp_schema_rewrite(action)) {
    // An action on any database other than main is refused before its code is examined, except the
    // temp schema rewrite described above.
    return true;
  }
  if (always_restricted(action.code)) return true;
  switch (action.code) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
      // In a migration, reserved names cannot be created, dropped, written, reindexed or analyzed.
      return reserved(action.first);
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TRIGGER:
      // For indexes and triggers, second is the table, so a reserved table is refused as well as a
      // reserved object name.
      return reserved(action.first) || reserved(action.second);
    case SQLITE_READ:
      // Reading is allowed everywhere except the metadata table.
      return metadata_table(action.first);
    case SQLITE_PRAGMA:
      if (action.second.has_value()) {
        return !(action.first && equals_ascii_nocase(*action.first, "quick_check"));
      }
      return action.first && is_protected_pragma(*action.first);
    case SQLITE_ALTER_TABLE:
      // Here first is the database: ALTER TABLE must target main, and the table in second must not
      // be reserved.
      return !(action.first && is_main_database(*action.first)) || reserved(action.second);
    default:
      return false;
  }
}

AuthorizerDecision request_authorizer(AuthorizerFlags& flags, const AuthorizerAction& action) noexcept {
  // These refusals come first and never touch the flags.
  if (touches_reserved_object(action) || request_authorizer_refuses(action)) return AuthorizerDecision::Deny;
  // With enforce set, a restricted action is denied and flagged. Otherwise it is allowed, and
  // restricted_seen records it for the caller to inspect.
  if (authorizer_denies(action)) {
    if (flags.enforce != 0) {
      flags.denied_while_enforcing = 1;
      return AuthorizerDecision::Deny;
    }
    flags.restricted_seen = 1;
  }
  // Row writes follow the same rule with write_seen and write_while_enforcing. A restricted write
  // without enforce sets both restricted_seen and write_seen.
  if (action.code == SQLITE_DELETE || action.code == SQLITE_INSERT || action.code == SQLITE_UPDATE) {
    if (flags.enforce != 0) {
      flags.write_while_enforcing = 1;
      return AuthorizerDecision::Deny;
    }
    flags.write_seen = 1;
  }
  return AuthorizerDecision::Allow;
}

AuthorizerDecision reserved_object_authorizer(const AuthorizerAction& action) noexcept {
  return touches_reserved_object(action) ? AuthorizerDecision::Deny : AuthorizerDecision::Allow;
}

AuthorizerDecision migration_authorizer(const AuthorizerAction& action) noexcept {
  return migration_authorizer_policy(action) ? AuthorizerDecision::Deny : AuthorizerDecision::Allow;
}

// sqlite3_set_authorizer replaces any authorizer already installed on db; its result code is
// returned unchanged.
int set_request_authorizer(sqlite3* db, AuthorizerFlags* flags) noexcept {
  return sqlite3_set_authorizer(db, request_callback, flags);
}

int set_reserved_object_authorizer(sqlite3* db) noexcept {
  return sqlite3_set_authorizer(db, reserved_object_callback, nullptr);
}

int set_migration_authorizer(sqlite3* db) noexcept {
  return sqlite3_set_authorizer(db, migration_callback, nullptr);
}

}  // namespace quorvel
