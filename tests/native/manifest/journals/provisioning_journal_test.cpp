// The table-provisioning journal's writers on a version-12 manifest: start, resume, advance
// and finalize, the rows each leaves behind, and the refusals that leave the manifest as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/identities/provisioning_identity.h"
#include "manifest/journals/provisioning_journal.h"
#include "manifest/journals/provisioning_plan.h"
#include "manifest/open/open.h"
#include "manifest/open_fixture.h"
#include "manifest/provisioning_declarations.h"
#include "manifest/reader_fixture.h"
#include "support/blob_literal.h"

namespace quorvel {
namespace {

using test_support::blob_literal;
using test_support::fails_with;
using test_support::kAccounts;
using test_support::kEvents;
using test_support::kTickets;
using test_support::int_on;
using test_support::is_ok;
using test_support::logical_dump;
using test_support::must;

// Tests the table-provisioning journal writers. begin_table_provisioning canonicalizes a
// declaration set and records it under the committed schema digest, advance_table_provisioning
// moves next_shard forward one shard per call, and commit_table_provisioning registers tables,
// generated IDs and hi/lo leases, then deletes the journal rows. Every test starts from
// make_ready, because begin refuses a manifest that is not Ready under the committed digest. Any
// SQL written directly with exec is followed by reseal. Refusals are checked against a dump taken
// beforehand, and repeats of begin, advance and commit must return the same result without
// writing.
constexpr ErrorKind FP = ErrorKind::FailedPrecondition;

// Byte i is 0x30 + i. The integrity row and begin both use this value, and StartRefusals flips one
// bit of it to get a mismatch.
Digest committed_digest() {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0x30 + i);
  return digest;
}

class TableProvisioningJournalTest : public test_support::ManifestFixture {
 protected:
  TableProvisioningJournalTest() { make_ready(); }

  // Layout and integrity Ready under committed_digest(), checksum resealed.
  void make_ready() {
    // Codes 3 and 2 are the stored Ready states for layout and integrity.
    exec("UPDATE quorvel_shard_layout SET layout_state = 3; UPDATE quorvel_integrity SET database_state = 2, "
         "committed_schema_digest = " + blob_literal(committed_digest()));
    reseal();
  }
  void reseal() { must(refresh_manifest_checksum(db())); }

  Result<std::optional<TableProvisioningJournal>> begin(std::vector<TableDeclaration> declarations,
                                                        const Digest& digest = committed_digest()) {
    // The digest defaults to the committed one, so only the mismatch case passes another.
    return begin_table_provisioning(db(), kShards, std::move(declarations), digest);
  }
  TableProvisioningJournal begun(std::vector<TableDeclaration> declarations) {
    std::optional<TableProvisioningJournal> journal = must(begin(std::move(declarations)));
    // begin reports "nothing to provision" as an empty optional, for example once the same catalog
    // is already registered. Here that case throws, which fails the test.
    if (!journal.has_value()) throw std::runtime_error("nothing to provision");
    return std::move(*journal);
  }
  TableProvisioningJournal advanced_to_end(TableProvisioningJournal journal) {
    // Each step names next + 1 as the new next_shard, so from next_shard 1 the calls name 2, 3,
    // and so on up to kShards. A journal already at kShards is returned unchanged.
    for (std::uint16_t next = journal.next_shard; next < kShards; ++next) {
      journal = must(advance_table_provisioning(db(), kShards, journal, static_cast<std::uint16_t>(next + 1)));
    }
    return journal;
  }
  std::string dump() { return logical_dump(db()); }
  std::int64_t count(std::string_view sql) { return int_on(db(), sql); }
  // The rows of `select` as "a|b|...;" lines, NULL shown as "-".
  std::string rows(std::string_view select) {
    SqliteStatement statement = must(db().prepare(select));
    std::string text;
    while (must(statement.step())) {
      for (int column = 0; column < statement.column_count(); ++column) {
        if (column != 0) text += "|";
        // NULL is checked through its storage class rather than its text, so it prints as "-" and
        // is distinct from an empty string.
        text += statement.column_storage_class(column) == StorageClass::Null
                    ? std::string("-")
                    : std::string(statement.column_text(column));
      }
      text += ";";
    }
    return text;
  }
};

TEST_F(TableProvisioningJournalTest, StartAdvanceAndFinalizeRegisterTheCatalog) {
  const TableProvisioningJournal journal = begun({kTickets, kEvents, kAccounts});
  // The journal stores the declarations in canonical order, here accounts, events, tickets,
  // whatever order they were requested in. Its identity is computed over that canonical list.
  const std::vector<TableDeclaration> canonical{kAccounts, kEvents, kTickets};
  EXPECT_EQ(journal.declarations, canonical);
  // next_shard 0 means no shard is durable yet, so committing now must be refused.
  EXPECT_EQ(journal.next_shard, 0);
  EXPECT_EQ(journal.shard_count, kShards);
  EXPECT_EQ(journal.committed_schema_digest, committed_digest());
  EXPECT_EQ(journal.provisioning_id, table_provisioning_identity(canonical, kShards, committed_digest()));

  // The same request in another order resumes the journal without writing.
  const std::string before = dump();
  EXPECT_EQ(must(begin({kAccounts, kTickets, kEvents})), journal);
  EXPECT_EQ(dump(), before);

  EXPECT_TRUE(fails_with(commit_table_provisioning(db(), kShards, journal), FP,
                         "table provisioning cannot finish before every shard is durable"));
  EXPECT_EQ(dump(), before);

  // The new next_shard must be exactly the stored one plus 1. From 1, both 3 and 0 are refused
  // with InvalidArgument.
  const TableProvisioningJournal one = must(advance_table_provisioning(db(), kShards, journal, 1));
  EXPECT_EQ(one.next_shard, 1);
  const std::string after_one = dump();
  // Replaying the 0-to-1 step with the stale journal is recognised as already applied and returns
  // the stored journal without writing.
  EXPECT_EQ(must(advance_table_provisioning(db(), kShards, journal, 1)), one);
  EXPECT_EQ(dump(), after_one);
  EXPECT_TRUE(fails_with(advance_table_provisioning(db(), kShards, one, 3), ErrorKind::InvalidArgument,
                         "table-provisioning progress must advance by exactly one shard"));
  EXPECT_TRUE(fails_with(advance_table_provisioning(db(), kShards, one, 0), ErrorKind::InvalidArgument,
                         "table-provisioning progress must advance by exactly one shard"));
  EXPECT_EQ(dump(), after_one);

  const TableProvisioningJournal done = advanced_to_end(one);
  EXPECT_EQ(done.next_shard, kShards);
  // Table IDs follow the canonical order: accounts 1, events 2, tickets 3. Events has no generated
  // ID (policy 0), so it appears in neither ID list, and only tickets gets a hi/lo lease.
  const ManifestCatalog catalog = must(commit_table_provisioning(db(), kShards, done));
  ASSERT_EQ(catalog.logical.tables.size(), 3u);
  EXPECT_EQ(catalog.native_range_tables, std::vector<std::int64_t>{1});
  EXPECT_EQ(catalog.hilo_tables, std::vector<std::int64_t>{3});
  EXPECT_EQ(count("SELECT COUNT(*) FROM quorvel_table_provisioning"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM quorvel_table_provisioning_declarations"), 0);
  EXPECT_EQ(rows("SELECT * FROM quorvel_tables ORDER BY table_id"),
            "1|1|accounts|1|id|1;2|1|events|2|-|-;3|1|tickets|1|ticket_id|1;");
  EXPECT_EQ(rows("SELECT * FROM quorvel_generated_ids ORDER BY table_id"),
            "1|1|id|1|1;2|0|-|-|0;3|2|ticket_id|1|1;");
  EXPECT_EQ(rows("SELECT * FROM quorvel_hilo_leases"), "3|4096|1|0|-|-|-;");

  // Once finalized: finalizing again returns the catalog, starting again has nothing to do.
  const std::string registered = dump();
  const ManifestCatalog again = must(commit_table_provisioning(db(), kShards, done));
  EXPECT_EQ(again.logical, catalog.logical);
  EXPECT_FALSE(must(begin({kAccounts, kEvents, kTickets})).has_value());
  // The journal rows were deleted at finalization, so a further advance has no active journal to
  // match.
  EXPECT_TRUE(fails_with(advance_table_provisioning(db(), kShards, done, kShards), FP,
                         "table provisioning is no longer active"));
  EXPECT_EQ(dump(), registered);
  // A declaration set that differs from the registered catalog is refused rather than provisioned
  // on top of it.
  EXPECT_TRUE(fails_with(begin({kAccounts}), FP,
                         "the authoritative table catalog is already registered with different declarations"));
  EXPECT_EQ(dump(), registered);
}

TEST_F(TableProvisioningJournalTest, HiloOnlyNeedsNoShardWork) {
  const TableProvisioningJournal journal = begun({kTickets});
  // A set holding only a hi/lo table needs no shard work, so the journal starts at next_shard ==
  // kShards and can be finalized at once. Tickets then gets table ID 1.
  EXPECT_EQ(journal.next_shard, kShards);
  const ManifestCatalog catalog = must(commit_table_provisioning(db(), kShards, journal));
  EXPECT_EQ(catalog.hilo_tables, std::vector<std::int64_t>{1});
  EXPECT_TRUE(catalog.native_range_tables.empty());
}

TEST_F(TableProvisioningJournalTest, FinalizeOverTheDeclaredCatalogOnlyActivates) {
  // The tables are already in the catalog with their generated IDs pending: the journal's
  // finalization writes no table row, activates both and seeds the hi/lo lease.
  exec("INSERT INTO quorvel_tables VALUES (5, 1, 'accounts', 1, 'id', 1), (6, 1, 'tickets', 1, 'ticket_id', 1); "
       "INSERT INTO quorvel_generated_ids VALUES (5, 1, 'id', 1, 0), (6, 2, 'ticket_id', 1, 0)");
  reseal();
  // The declarations match the pre-inserted rows, so finalization reuses table IDs 5 and 6 rather
  // than assigning new ones.
  const TableProvisioningJournal journal = advanced_to_end(begun({kAccounts, kTickets}));
  const ManifestCatalog catalog = must(commit_table_provisioning(db(), kShards, journal));
  EXPECT_EQ(catalog.native_range_tables, std::vector<std::int64_t>{5});
  EXPECT_EQ(catalog.hilo_tables, std::vector<std::int64_t>{6});
  EXPECT_EQ(rows("SELECT table_id, activation_state FROM quorvel_generated_ids ORDER BY table_id"), "5|1;6|1;");
  EXPECT_EQ(rows("SELECT table_id, next_sequence, fence_token FROM quorvel_hilo_leases"), "6|1|0;");
  EXPECT_EQ(count("SELECT COUNT(*) FROM quorvel_tables"), 2);
}

TEST_F(TableProvisioningJournalTest, RequestValidation) {
  // Identical to kAccounts except that it names logical database 2, which the manifest does not
  // declare.
  const TableDeclaration other_database{2, "accounts", kAccounts.placement, GeneratedIdPolicy::NativeRangeV1, "id"};
  struct Case {
    const char* what;
    std::vector<TableDeclaration> declarations;
    ErrorKind kind;
    const char* message;
  };
  // Each case must fail before any write. The 4097 copies of kAccounts are also duplicates, yet
  // the limit error is the one reported, so the count check comes first.
  const Case cases[] = {
      {"empty", {}, ErrorKind::InvalidArgument, "table provisioning requires at least one declaration"},
      {"too many", std::vector<TableDeclaration>(4097, kAccounts), ErrorKind::LimitExceeded,
       "table provisioning exceeds its 4096-table limit"},
      {"duplicate", {kAccounts, kEvents, kAccounts}, ErrorKind::InvalidArgument,
       "table provisioning contains a duplicate logical table"},
      {"no generated ID", {kEvents}, ErrorKind::InvalidArgument,
       "table provisioning requires a generated-ID declaration"},
      {"unknown database", {other_database}, ErrorKind::InvalidArgument,
       "table accounts references an unknown logical database"},
  };
  const std::string before = dump();
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(begin(c.declarations), c.kind, c.message)) << c.what;
    EXPECT_EQ(dump(), before) << c.what;
  }
}

TEST_F(TableProvisioningJournalTest, StartRefusals) {
  const std::string migration = "CREATE TABLE t (x)";
  struct Case {
    const char* what;
    std::string sql;  // "journal": a journal of accounts alone is active
    std::vector<TableDeclaration> declarations;
    Digest digest;
    const char* message;
  };
  Digest one_off = committed_digest();
  one_off[0] ^= 1;
  const Case cases[] = {
      {"another journal", "journal", {kAccounts, kEvents}, committed_digest(),
       "a different table-provisioning operation is already active"},
      {"schema migration",
       "UPDATE quorvel_integrity SET database_state = 3, target_schema_digest = zeroblob(32); "
       "INSERT INTO quorvel_schema_migrations VALUES (1, 0, " + blob_literal(blake3_digest(migration)) + ", 1, '" +
           migration + "', 4, 1, 0)",
       {kAccounts}, committed_digest(), "table registration cannot run during an application-schema migration"},
      {"unverified", "UPDATE quorvel_integrity SET database_state = 1", {kAccounts}, committed_digest(),
       "table registration requires a ready checksummed manifest"},
      {"degraded", "UPDATE quorvel_integrity SET database_state = 4", {kAccounts}, committed_digest(),
       "table registration requires a ready checksummed manifest"},
      {"other digest", "", {kAccounts}, one_off, "table provisioning schema digest does not match the committed schema"},
  };
  for (const Case& c : cases) {
    // Each case rebuilds a Ready manifest, so earlier cases leave nothing behind. Hand-written SQL
    // is resealed so the checksum covers the edited rows.
    fresh_manifest();
    make_ready();
    if (c.sql == "journal") {
      // This case starts a journal for accounts alone, so the later two-table request collides
      // with it.
      begun({kAccounts});
    } else if (!c.sql.empty()) {
      exec(c.sql);
      reseal();
    }
    const std::string before = dump();
    EXPECT_TRUE(fails_with(begin(c.declarations, c.digest), FP, c.message)) << c.what;
    EXPECT_EQ(dump(), before) << c.what;
  }
}

TEST_F(TableProvisioningJournalTest, ProgressAgainstAnotherJournal) {
  const TableProvisioningJournal journal = begun({kAccounts});
  TableProvisioningJournal other = journal;
  // The copy differs from the stored journal only in its digest, which is enough for the identity
  // check to refuse the advance.
  other.committed_schema_digest[0] ^= 1;
  const std::string before = dump();
  EXPECT_TRUE(fails_with(advance_table_provisioning(db(), kShards, other, 1), FP,
                         "table-provisioning identity changed while it was being applied"));
  other = journal;
  // The copy claims every shard is done but renames its declaration, so commit refuses on identity
  // before finishing anything.
  other.next_shard = kShards;
  other.declarations[0].table_name = "other";
  EXPECT_TRUE(fails_with(commit_table_provisioning(db(), kShards, other), FP,
                         "table-provisioning identity changed while it was being applied"));
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace quorvel
