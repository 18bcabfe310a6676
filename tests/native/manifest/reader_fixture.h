// Test fixtures for the manifest readers: an in-memory database on which tests create
// manifest tables (with their real CREATE texts, or "bare" ones with the same columns and no
// types or constraints, to store what the real CHECKs would refuse), and a whole version-12
// manifest whose rows tests change before validating it or running one reader on it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.h"
#include "manifest/format/structure.h"
#include "manifest/format/table_form.h"
#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/initializers.h"
#include "manifest/open/validators.h"
#include "sqlite/sqlite_connection.h"
#include "support/plain_connection.h"
#include "support/result_checks.h"

namespace quorvel::test_support {

template <typename T>
Status status_of(const Result<T>& result) {
  if (result.ok()) return ok_status();
  return result.error();
}

class ReaderFixture : public ::testing::Test {
 protected:
  ReaderFixture() : db_(open_memory()) {}

  static SqliteConnection open_memory() { return open_plain_connection(":memory:"); }

  SqliteConnection& db() { return db_; }
  // A fresh, empty database (for tables of cases).
  void reset() { db_ = open_memory(); }

  void exec(std::string_view sql) {
    Status status = db_.execute_batch(sql);
    ASSERT_TRUE(status.ok()) << status.error().diagnostic() << "\n" << sql;
  }

  // The table exactly as the writers create it.
  void create(const ManifestTableForm& form) { exec(form.create_sql); }

  // Same name and columns, but untyped and unconstrained: any value can be stored.
  void create_bare(const ManifestTableForm& form) {
    std::string sql = "CREATE TABLE " + std::string(form.name) + " (";
    for (std::size_t i = 0; i < form.columns.size(); ++i) {
      if (i != 0) sql += ", ";
      sql += form.columns[i].name;
    }
    exec(sql + ")");
  }

  // "WITH RECURSIVE n(i) AS (...)" counting 0 .. count - 1, to prefix an INSERT ... SELECT.
  static std::string counting(std::int64_t count) {
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
           std::to_string(count) + ") ";
  }

 private:
  SqliteConnection db_;
};

// One row of a reader's refusal table. Reachable cases run through the whole-manifest
// validation; the others run the reader directly, their SQL run with CHECKs off.
enum class Reach : std::uint8_t { Validation, Direct };
struct RefusalRow {
  const char* what;
  std::string sql;
  Reach reach;
  ErrorKind kind;
  std::string message;
};

// A version-12 manifest of four shards as the writers create it.
class ManifestFixture : public ReaderFixture {
 protected:
  static constexpr std::uint16_t kShards = 4;

  ManifestFixture() { create_current_manifest(); }

  void create_current_manifest() {
    Status created = create_manifest_schema(db(), kShards);
    ASSERT_TRUE(created.ok()) << created.error().diagnostic();
    exec("PRAGMA application_id = " + std::to_string(kManifestApplicationId) +
         "; PRAGMA user_version = " + std::to_string(kCurrentManifestVersion));
  }

  // A fresh manifest for the next case of a table.
  void fresh_manifest() {
    reset();
    create_current_manifest();
  }

  // Runs SQL that the tables' CHECK constraints would refuse.
  void unchecked(std::string_view sql) {
    exec("PRAGMA ignore_check_constraints = ON");
    exec(sql);
    exec("PRAGMA ignore_check_constraints = OFF");
  }

  // Reseals the checksum over the changed rows, then validates the whole manifest.
  Result<ValidatedManifest> validate() {
    Result<Digest> sealed = refresh_manifest_checksum(db());
    if (!sealed.ok()) return sealed.error();
    QV_ASSIGN_OR_RETURN(ManifestObjectInventory inventory, inventory_manifest_objects(db()));
    return validate_manifest_v12(db(), kShards, inventory);
  }

  // Runs each row on a fresh manifest; `direct` calls the reader under test and returns a Status.
  template <typename Direct>
  void run_refusals(std::span<const RefusalRow> rows, Direct direct) {
    for (const RefusalRow& row : rows) {
      fresh_manifest();
      if (row.reach == Reach::Validation) {
        exec(row.sql);
        EXPECT_TRUE(fails_with(validate(), row.kind, row.message)) << row.what;
      } else {
        unchecked(row.sql);
        EXPECT_TRUE(fails_with(direct(), row.kind, row.message)) << row.what;
      }
    }
  }
};

}  // namespace quorvel::test_support
