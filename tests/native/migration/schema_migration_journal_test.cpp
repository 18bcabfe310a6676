// The schema-migration journal on a real version-12 manifest: start, lookup, advance and
// finalization with their compare-and-set rules, and the refusals that write nothing.
#include <gtest/gtest.h>

#include "engine/open/storage_root_open.h"
#include "manifest/journals/schema_migration_journal.h"
#include "migration_fixture.h"
#include "sqlite/immediate_transaction.h"

namespace quorvel::test_support {
namespace {

// Two different SQL texts, so the journal can tell a repeat of the same request from a different
// request.
constexpr char kSqlA[] = "CREATE TABLE a (x)";
constexpr char kSqlB[] = "CREATE TABLE b (x)";

class MigrationJournal : public MigrationFixture {
 protected:
  // target_ is a digest of a fixed string, not of any real schema. The journal stores whatever
  // digest it is given.
  MigrationJournal() {
    // A fresh database: catalog generation 0, integrity Ready with the committed fingerprint.
    StorageRoot opened = must(open_storage_root(root().string(), 2));
    committed_ = *integrity().committed_schema_digest;
    target_ = blake3_digest("target schema");
    connection_.emplace(manifest());
  }

  // Runs `write` in one manifest transaction, committed only when it succeeds.
  template <typename Write>
  auto in_transaction(Write&& write) {
    ImmediateTransaction transaction = must(ImmediateTransaction::begin(*connection_));
    auto result = write(*connection_);
    if (result.ok()) must(transaction.commit());
    return result;
  }
  // Uses a shard count of 2, and generation 0 matches the fresh catalog.
  SchemaMigrationRecord begin(const char* sql, std::uint64_t generation = 0) {
    return must(in_transaction([&](SqliteConnection& c) {
      return begin_schema_migration(c, 2, generation, sql, committed_, target_);
    }));
  }
  SchemaMigrationLookup lookup(const char* sql) {
    return must(in_transaction([&](SqliteConnection& c) { return check_schema_migration_request(c, 2, sql); }));
  }

  Digest committed_{};
  Digest target_{};
  std::optional<SqliteConnection> connection_;
};

// The lookup classifies the request as New, then Resume, then AlreadyComplete. Starting a
// migration moves integrity to Migrating with target_ recorded.
TEST_F(MigrationJournal, AMigrationMovesThroughItsJournalStates) {
  EXPECT_EQ(lookup(kSqlA).kind, SchemaMigrationLookupKind::New);
  const SchemaMigrationRecord started = begin(kSqlA);
  EXPECT_EQ(started.state, SchemaMigrationState::Active);
  EXPECT_EQ(started.next_shard, 0);
  EXPECT_EQ(started.target_generation, 1u);
  EXPECT_EQ(integrity().database_state, DatabaseIntegrityState::Migrating);
  EXPECT_EQ(integrity().target_schema_digest, target_);

  // The same SQL again returns the row unchanged; another SQL is refused.
  EXPECT_EQ(begin(kSqlA), started);
  EXPECT_EQ(lookup(kSqlA).kind, SchemaMigrationLookupKind::Resume);
  expect_error(in_transaction([&](SqliteConnection& c) { return check_schema_migration_request(c, 2, kSqlB); }),
               ErrorKind::FailedPrecondition, "a different schema migration is already active");

  // Each advance and each finalize runs in its own manifest transaction, committed only when the
  // step succeeds.
  auto advance = [&](const SchemaMigrationRecord& expected, std::uint16_t next) {
    return in_transaction([&](SqliteConnection& c) { return advance_schema_migration(c, 2, expected, next); });
  };
  auto finalize = [&](const SchemaMigrationRecord& expected) {
    return in_transaction([&](SqliteConnection& c) { return finalize_schema_migration(c, 2, expected); });
  };
  // Finishing needs next_shard to equal the shard count of 2; the started row still has 0.
  expect_error(finalize(started), ErrorKind::FailedPrecondition,
               "schema migration cannot finish before every shard is durable");
  // From next_shard 0, a value of 2 skips shard 0 and is refused. A value of 3 is larger than the
  // count of 2, which is an invalid argument rather than a precondition failure.
  expect_error(advance(started, 2), ErrorKind::FailedPrecondition, "schema migration progress cannot skip a shard");
  expect_error(advance(started, 3), ErrorKind::InvalidArgument, "schema migration progress exceeds its shard count");
  const SchemaMigrationRecord one = must(advance(started, 1));
  EXPECT_EQ(one.next_shard, 1);
  // A repeated step is already durable; a stale copy passes the identity check.
  EXPECT_EQ(must(advance(started, 1)), one);
  // The stale `started` record, with next_shard 0, still moves the durable row from 1 to 2.
  const SchemaMigrationRecord two = must(advance(started, 2));
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 1, 2}}));

  // Finalizing makes target_ the committed digest and clears the pending target.
  const SchemaMigrationRecord complete = must(finalize(two));
  EXPECT_EQ(complete.state, SchemaMigrationState::Complete);
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}}));
  const IntegrityMetadata ready = integrity();
  EXPECT_EQ(ready.database_state, DatabaseIntegrityState::Ready);
  EXPECT_EQ(ready.committed_schema_digest, target_);
  EXPECT_FALSE(ready.target_schema_digest.has_value());
  // After completion the steps return the Complete row unchanged.
  EXPECT_EQ(must(advance(two, 2)), complete);
  EXPECT_EQ(must(finalize(two)), complete);
  EXPECT_EQ(lookup(kSqlA).kind, SchemaMigrationLookupKind::AlreadyComplete);
  // The completed migration reports its generation, 1, as the manifest's schema generation.
  EXPECT_EQ(lookup(kSqlA).manifest_schema_generation, 1u);
  EXPECT_EQ(begin(kSqlA), complete);
}

// A wrong generation (3 against the catalog's 0) and a wrong source digest (target_ instead of
// committed_) are both refused, and so is empty SQL. Afterwards the journal has no rows and
// integrity is still Ready.
TEST_F(MigrationJournal, RefusedStartsWriteNothing) {
  struct Case {
    std::uint64_t generation;
    Digest source;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {3, committed_, ErrorKind::FailedPrecondition,
       "schema migration preflight used generation 3, but the catalog is at generation 0"},
      {0, target_, ErrorKind::DataCorruption, "schema migration source checksum does not match the manifest"},
  };
  for (const Case& c : cases) {
    expect_error(in_transaction([&](SqliteConnection& conn) {
                   return begin_schema_migration(conn, 2, c.generation, kSqlA, c.source, target_);
                 }),
                 c.kind, c.message);
  }
  expect_error(in_transaction([&](SqliteConnection& c) { return check_schema_migration_request(c, 2, ""); }),
               ErrorKind::InvalidArgument, "schema migration SQL cannot be empty");
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(integrity().database_state, DatabaseIntegrityState::Ready);
}

TEST_F(MigrationJournal, TheLayoutMustMatchTheOpenedRoot) {
  StorageRoot opened = must(open_storage_root(root().string(), 2));
  must(check_manifest_layout_matches_root(*connection_, 2, opened.layout));
  ShardLayout other = opened.layout;
  // Flipping the low bit of the first layout_id byte yields a layout that differs only in its id.
  other.layout_id[0] ^= 1;
  expect_error(check_manifest_layout_matches_root(*connection_, 2, other), ErrorKind::DataCorruption,
               "manifest physical layout does not match the opened storage root");
}

}  // namespace
}  // namespace quorvel::test_support
