/*
 * Tests the schema-migration readers at three levels. validate_schema_migration_record checks one
 * decoded row against the manifest's shard count. validate_schema_migration_journal walks the
 * whole journal against the committed catalog generation and returns the single active row, if
 * there is one. read_schema_migration_journal finds one row by its identifier and then validates
 * it the same way. valid_row gives a row that passes, and each refusal case changes one field of
 * it; the MigrationJournal fixture writes rows whose identifier is the BLAKE3 digest of their SQL,
 * so only deliberate edits break that link.
 */
#include <string>
#include <vector>

#include "manifest/format/tables.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/migration_journal_validation.h"

namespace quorvel {
namespace {

using test_support::fails_with;

// Copies the fixed-size digest into the byte-string form the row stores, so a case can shorten it
// by one byte as "short id" does.
ByteString bytes_of(const Digest& digest) { return ByteString(digest.begin(), digest.end()); }

// Baseline row that passes against a manifest of 8 shards: target 3 follows source 2, the
// identifier hashes the exact SQL, state 1 reads back as Active, and progress 5 lies within 0..8.
SchemaMigrationRow valid_row() {
  SchemaMigrationRow row;
  row.target_generation = 3;
  row.source_generation = 2;
  row.sql_text = "CREATE TABLE t (x)";
  // Computed after sql_text is set; any later change to the SQL that is not matched here gets the
  // row refused, as in the "altered sql" case.
  row.migration_id = bytes_of(blake3_digest(row.sql_text));
  row.digest_version = 1;
  row.shard_count = 8;
  row.migration_state = 1;
  row.next_shard = 5;
  return row;
}

TEST(SchemaMigrationRecord, ValidRowBecomesTheRecord) {
  Result<SchemaMigrationRecord> record = validate_schema_migration_record(valid_row(), 8);
  ASSERT_TRUE(record.ok()) << record.error().diagnostic();
  EXPECT_EQ(record->target_generation, 3u);
  EXPECT_EQ(record->source_generation, 2u);
  EXPECT_EQ(record->migration_id, blake3_digest("CREATE TABLE t (x)"));
  EXPECT_EQ(record->sql_text, "CREATE TABLE t (x)");
  EXPECT_EQ(record->shard_count, 8);
  EXPECT_EQ(record->next_shard, 5);
  EXPECT_EQ(record->state, SchemaMigrationState::Active);

  // Progress equal to the shard count is still an Active row; only a value past it (9 in the
  // refusal table) is inconsistent.
  SchemaMigrationRow all_done = valid_row();
  all_done.next_shard = 8;  // every shard migrated, not yet finalized
  EXPECT_TRUE(validate_schema_migration_record(all_done, 8).ok());
}

// Each case edits a copy of valid_row and expects DataCorruption with its exact message.
// conversion_source says whether that error must wrap an underlying failure; it is true only for
// the cases that put an out-of-range integer into a field.
TEST(SchemaMigrationRecord, RefusalTable) {
  struct Case {
    const char* what;
    void (*change)(SchemaMigrationRow&);
    const char* message;
    bool conversion_source = false;
  };
  // "target too large" has consecutive generations yet is refused as not consecutive, with no
  // source. "shard count mismatch" also resets next_shard to 0, so progress 5 cannot exceed the
  // new count of 4 and only the mismatch remains. "complete early" claims state 2 with only 5 of 8
  // shards done.
  const Case cases[] = {
      {"negative target", [](auto& r) { r.target_generation = -1; },
       "schema migration target generation is outside the supported range", true},
      {"negative source", [](auto& r) { r.source_generation = -1; },
       "schema migration source generation is outside the supported range", true},
      {"target zero", [](auto& r) { r.target_generation = 0; }, "schema migration generations are not consecutive"},
      {"target too large", [](auto& r) { r.target_generation = 2147483648; r.source_generation = 2147483647; },
       "schema migration generations are not consecutive"},
      {"gap", [](auto& r) { r.source_generation = 1; }, "schema migration generations are not consecutive"},
      {"short id", [](auto& r) { r.migration_id.pop_back(); },
       "schema migration identifier must contain exactly 32 bytes"},
      {"digest version", [](auto& r) { r.digest_version = -2; }, "schema migration has unsupported digest version -2"},
      {"empty sql", [](auto& r) { r.sql_text.clear(); }, "schema migration SQL violates its storage limits"},
      {"long sql", [](auto& r) { r.sql_text.assign(65537, 'x'); }, "schema migration SQL violates its storage limits"},
      {"nul in sql", [](auto& r) { r.sql_text.push_back('\0'); }, "schema migration SQL violates its storage limits"},
      {"altered sql", [](auto& r) { r.sql_text[0] = 'c'; },
       "schema migration identifier does not match its exact SQL bytes"},
      {"shard count range", [](auto& r) { r.shard_count = 65536; },
       "schema migration shard count is outside the supported range", true},
      {"negative shard count", [](auto& r) { r.shard_count = -8; },
       "schema migration shard count is outside the supported range", true},
      {"shard count mismatch", [](auto& r) { r.shard_count = 4; r.next_shard = 0; },
       "schema migration targets 4 shards but the manifest has 8"},
      {"state", [](auto& r) { r.migration_state = 3; }, "manifest has unsupported schema-migration state 3"},
      {"progress range", [](auto& r) { r.next_shard = -1; }, "schema migration progress is outside the supported range",
       true},
      {"progress beyond count", [](auto& r) { r.next_shard = 9; }, "schema migration progress is inconsistent with its state"},
      {"complete early", [](auto& r) { r.migration_state = 2; }, "schema migration progress is inconsistent with its state"},
  };
  for (const Case& c : cases) {
    SchemaMigrationRow row = valid_row();
    c.change(row);
    Result<SchemaMigrationRecord> record = validate_schema_migration_record(row, 8);
    EXPECT_TRUE(fails_with(record, ErrorKind::DataCorruption, c.message)) << c.what;
    // source() is read only on failure; a row that was wrongly accepted is already reported by the
    // expectation above.
    if (!record.ok()) {
      EXPECT_EQ(record.error().source() != nullptr, c.conversion_source) << c.what;
    }
  }
}

class MigrationJournal : public test_support::ReaderFixture {
 protected:
  // Every test in this fixture starts with an empty migrations table.
  MigrationJournal() { create(kSchemaMigrationsTable); }

  // An empty sql selects a default statement that embeds the target, so each generation gets a
  // distinct SQL text and identifier.
  void insert(std::int64_t target, bool complete, std::string sql = "") {
    if (sql.empty()) sql = "CREATE TABLE t" + std::to_string(target) + " (x)";
    const Digest id = blake3_digest(sql);
    // The column order is target, source, identifier, digest version, SQL, shard count, state,
    // next shard. Source is always target minus one and the shard count is always 4, which is why
    // the walks below pass 4 as the manifest count.
    Result<SqliteStatement> insert = db().prepare("INSERT INTO quorvel_schema_migrations VALUES (?1, ?1 - 1, ?2, 1, ?3, 4, ?4, ?5)");
    ASSERT_TRUE(insert.ok());
    // A complete row stores state 2 with progress 4 of 4; an incomplete one stores state 1 with
    // progress 1.
    ASSERT_TRUE(insert->bind_all({SqliteBinding(target), SqliteBinding(SqliteBlobRef{id}), SqliteBinding(SqliteTextRef{sql}),
                                  SqliteBinding(std::int64_t{complete ? 2 : 1}),
                                  SqliteBinding(std::int64_t{complete ? 4 : 1})})
                    .ok());
    Result<std::int64_t> changed = insert->execute();
    ASSERT_TRUE(changed.ok()) << changed.error().diagnostic();
  }
};

// Committed generation g must be backed by complete rows 1..g with no gap, and at most one
// incomplete row at g + 1 may follow, which is returned as the active migration. Example: g = 1
// with rows {1 complete, 2 incomplete} yields active target 2, while the same two rows both
// complete are refused as an invalid active row.
TEST_F(MigrationJournal, GenerationRules) {
  struct Row {
    std::int64_t target;
    bool complete;
  };
  struct Case {
    std::uint64_t generation;
    std::vector<Row> rows;
    const char* message;          // null: valid
    std::int64_t active_target;   // 0: no active row
  };
  const Case cases[] = {
      {0, {}, nullptr, 0},
      {0, {{1, false}}, nullptr, 1},
      {2, {{1, true}, {2, true}}, nullptr, 0},
      {1, {{1, true}, {2, false}}, nullptr, 2},
      {2, {{1, true}}, "schema migration journal is missing committed generation 2", 0},
      {2, {{2, true}}, "schema migration journal is not contiguous at generation 1", 0},
      {1, {{1, false}}, "committed schema generation 1 has an incomplete journal row", 0},
      {1, {{1, true}, {2, true}}, "schema migration journal has an invalid active row", 0},
      {1, {{1, true}, {2, false}, {3, false}}, "schema migration journal extends beyond the next catalog generation", 0},
      {0, {{2, false}}, "schema migration journal is not contiguous at generation 1", 0},
      {3, {}, "schema migration journal is missing committed generation 1", 0},
  };
  for (const Case& c : cases) {
    // Rebuilds the table so rows from the previous case cannot leak into this one.
    reset();
    create(kSchemaMigrationsTable);
    for (const Row& row : c.rows) insert(row.target, row.complete);
    Result<std::optional<SchemaMigrationRecord>> active = validate_schema_migration_journal(db(), 4, c.generation);
    if (c.message != nullptr) {
      EXPECT_TRUE(fails_with(active, ErrorKind::DataCorruption, c.message)) << c.message;
      continue;
    }
    ASSERT_TRUE(active.ok()) << active.error().diagnostic();
    EXPECT_EQ(active->has_value(), c.active_target != 0);
    if (active->has_value()) {
      EXPECT_EQ((*active)->target_generation, static_cast<std::uint64_t>(c.active_target));
    }
  }
}

// A row that fails its own checks stops the walk with that row's message rather than a
// journal-shape message.
TEST_F(MigrationJournal, RowErrorsEndTheWalk) {
  insert(1, true);
  // Changes the SQL but leaves its stored identifier as it was.
  exec("UPDATE quorvel_schema_migrations SET sql_text = 'CREATE TABLE t1 (y)'");
  EXPECT_TRUE(fails_with(validate_schema_migration_journal(db(), 4, 1), ErrorKind::DataCorruption,
                         "schema migration identifier does not match its exact SQL bytes"));
}

// A lookup returns the matching row, returns an empty optional for an unknown identifier, and
// still applies every row check to the row it finds.
TEST_F(MigrationJournal, LookupById) {
  insert(1, true, "CREATE TABLE a (x)");
  insert(2, false, "CREATE TABLE b (x)");
  Result<std::optional<SchemaMigrationRecord>> found =
      read_schema_migration_journal(db(), 4, blake3_digest("CREATE TABLE b (x)"));
  ASSERT_TRUE(found.ok()) << found.error().diagnostic();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->target_generation, 2u);
  EXPECT_EQ((*found)->state, SchemaMigrationState::Active);

  Result<std::optional<SchemaMigrationRecord>> missing =
      read_schema_migration_journal(db(), 4, blake3_digest("CREATE TABLE c (x)"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Found by its identifier, refused because the identifier no longer matches the SQL.
  exec("UPDATE quorvel_schema_migrations SET sql_text = 'CREATE TABLE a (y)' WHERE target_generation = 1");
  EXPECT_TRUE(fails_with(read_schema_migration_journal(db(), 4, blake3_digest("CREATE TABLE a (x)")),
                         ErrorKind::DataCorruption, "schema migration identifier does not match its exact SQL bytes"));
  // The stored rows target 4 shards, so passing 8 as the manifest count is refused even though the
  // row is found.
  EXPECT_TRUE(fails_with(read_schema_migration_journal(db(), 8, blake3_digest("CREATE TABLE b (x)")),
                         ErrorKind::DataCorruption, "schema migration targets 4 shards but the manifest has 8"));
}

// Values that cannot be decoded into the row's types fail with the generic read message before any
// row rule runs, both in the walk and in the lookup.
TEST_F(MigrationJournal, DecodeFailuresAreReadErrors) {
  reset();
  create_bare(kSchemaMigrationsTable);
  // A text value sits where the identifier blob belongs.
  exec("INSERT INTO quorvel_schema_migrations VALUES (1, 0, 'not a blob', 1, 'CREATE TABLE t (x)', 4, 1, 0)");
  EXPECT_TRUE(fails_with(validate_schema_migration_journal(db(), 4, 0), ErrorKind::DataCorruption,
                         "failed to read schema migration journal"));
  exec("DELETE FROM quorvel_schema_migrations");
  // A one-byte identifier and an SQL column holding a blob; the decode failure is reported, not
  // the identifier-length rule.
  exec("INSERT INTO quorvel_schema_migrations VALUES (1, 0, x'00', 1, x'41', 4, 1, 0)");
  const Digest id{};
  EXPECT_TRUE(fails_with(validate_schema_migration_journal(db(), 4, 0), ErrorKind::DataCorruption,
                         "failed to read schema migration journal"));
  // Gives the row a 32-byte identifier equal to id, so the lookup reaches the row and then fails
  // while decoding its blob SQL.
  exec("UPDATE quorvel_schema_migrations SET migration_id = zeroblob(32)");
  EXPECT_TRUE(fails_with(read_schema_migration_journal(db(), 4, id), ErrorKind::DataCorruption,
                         "failed to read schema migration journal"));
}

}  // namespace
}  // namespace quorvel
