/*
 * Tests reading the table-provisioning journal, a singleton row that owns an ordered list of table
 * declarations. The reader is driven both through full manifest validation and through direct
 * calls to read_table_provisioning_journal. The helpers write journal SQL the way the writers
 * store it: declaration_row encodes one declaration, journal derives the identifier from the
 * declarations, four shards and the committed digest, and ready moves the layout and integrity
 * rows into a state that accepts a journal. A valid journal must read back its declarations,
 * progress and identifier, while each refusal row sets up one defect and names the error kind and
 * message it expects.
 */
#include <string>
#include <vector>

#include "manifest/identities/provisioning_identity.h"
#include "manifest/provisioning_declarations.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/provisioning_journal_reader.h"
#include "support/blob_literal.h"

namespace quorvel {
namespace {

using test_support::blob_literal;
using test_support::fails_with;
using test_support::kAccounts;
using test_support::kEvents;
using test_support::kTickets;
using test_support::Reach;
using test_support::RefusalRow;
using test_support::status_of;

// Short alias used throughout the refusal tables.
constexpr ErrorKind DC = ErrorKind::DataCorruption;

// Byte i is 0xa0 + i, so the digest runs from 0xa0 to 0xbf and differs from the zero-filled blobs
// that some cases write.
Digest committed_digest() {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xa0 + i);
  return digest;
}

// One declaration row at `ordinal` as the writers store it.
std::string declaration_row(std::int64_t ordinal, const TableDeclaration& d) {
  // Only sharded placements store a key column and key type; other placements store NULL for both.
  const bool sharded = d.placement.is_sharded();
  // With no generated-ID policy, both the generated column and the trailing 1 are written as NULL.
  const bool generated = d.generated_id_policy != GeneratedIdPolicy::None;
  // The stored key-type code is the enum's integer value plus one.
  return "(1, " + std::to_string(ordinal) + ", " + std::to_string(d.database_id) + ", '" + d.table_name + "', " +
         std::to_string(static_cast<int>(d.placement.kind)) + ", " +
         (sharded ? "'" + d.placement.shard_key_column + "'" : "NULL") + ", " +
         (sharded ? std::to_string(static_cast<int>(d.placement.shard_key_type) + 1) : "NULL") + ", " +
         std::to_string(static_cast<int>(d.generated_id_policy)) + ", " +
         (generated ? "'" + d.generated_column + "'" : "NULL") + ", " + (generated ? "1" : "NULL") + ")";
}

// The journal of `declarations` (stored at ordinals 0, 1, ...) over four shards.
std::string journal(const std::vector<TableDeclaration>& declarations, std::int64_t next_shard,
                    std::int64_t shard_count = 4) {
  // The identifier always uses four shards, whatever shard_count is, so a case can change the
  // stored count while keeping the identity of a four-shard journal.
  const Digest id = table_provisioning_identity(declarations, 4, committed_digest());
  // The declaration count comes from the vector's size, and the declarations are stored at
  // ordinals 0, 1, ... in the order given, so passing them out of order builds a non-canonical
  // journal.
  std::string sql = "INSERT INTO quorvel_table_provisioning VALUES (1, " + blob_literal(id) + ", 1, 1, " +
                    blob_literal(committed_digest()) + ", " + std::to_string(shard_count) + ", " +
                    std::to_string(declarations.size()) + ", " + std::to_string(next_shard) + "); ";
  sql += "INSERT INTO quorvel_table_provisioning_declarations VALUES ";
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    sql += (i == 0 ? "" : ", ") + declaration_row(static_cast<std::int64_t>(i), declarations[i]);
  }
  return sql + "; ";
}

// Integrity Ready with the committed digest the journals use (Ready needs a ready layout).
std::string ready(const std::string& state = "2") {
  // The layout is set to state 3 because Ready needs a ready layout; the refusal labels pair
  // database state "1" with unverified and "4" with degraded.
  return "UPDATE quorvel_shard_layout SET layout_state = 3; UPDATE quorvel_integrity SET database_state = " + state +
         ", committed_schema_digest = " + blob_literal(committed_digest()) + "; ";
}

class ProvisioningJournalReader : public test_support::ManifestFixture {
 protected:
  // Calls the reader with a fixed Ready integrity carrying the committed digest, an empty catalog
  // and manifest version 12, so the Direct refusal rows need no ready() SQL.
  Status read_directly(std::uint32_t version = 12) {
    const std::optional<IntegrityMetadata> integrity =
        IntegrityMetadata{DatabaseIntegrityState::Ready, committed_digest(), std::nullopt};
    return status_of(
        read_table_provisioning_journal(db(), version, kShards, LogicalCatalog{}, std::nullopt, integrity));
  }
};

// With no journal rows, the validated manifest simply has no provisioning entry rather than an
// error.
TEST_F(ProvisioningJournalReader, NoJournalMeansNoProvisioning) {
  Result<ValidatedManifest> manifest = validate();
  ASSERT_TRUE(manifest.ok()) << manifest.error().diagnostic();
  EXPECT_FALSE(manifest->table_provisioning.has_value());
}

TEST_F(ProvisioningJournalReader, ValidJournalsValidate) {
  struct Case {
    const char* what;
    std::string sql;
    std::size_t declarations;
    std::uint16_t next_shard;
  };
  // Progress may be anything from 0 to the shard count of 4. The last case shows that catalog rows
  // already listing the declared table are accepted.
  const Case cases[] = {
      {"native range, nothing done", ready() + journal({kAccounts, kEvents, kTickets}, 0), 3, 0},
      {"native range, all done", ready() + journal({kAccounts}, 4), 1, 4},
      {"hi/lo only, all done", ready() + journal({kTickets}, 4), 1, 4},
      {"degraded", ready("4") + journal({kAccounts}, 2), 1, 2},
      {"catalog already lists the tables",
       ready() + journal({kAccounts}, 4) +
           "INSERT INTO quorvel_tables VALUES (8, 1, 'accounts', 1, 'id', 1); "
           "INSERT INTO quorvel_generated_ids VALUES (8, 1, 'id', 1, 0)",
       1, 4},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh manifest so that journals from earlier cases do not remain.
    fresh_manifest();
    exec(c.sql);
    Result<ValidatedManifest> manifest = validate();
    ASSERT_TRUE(manifest.ok()) << c.what << ": " << manifest.error().diagnostic();
    ASSERT_TRUE(manifest->table_provisioning.has_value()) << c.what;
    const TableProvisioningJournal& found = *manifest->table_provisioning;
    EXPECT_EQ(found.declarations.size(), c.declarations) << c.what;
    EXPECT_EQ(found.next_shard, c.next_shard) << c.what;
    EXPECT_EQ(found.shard_count, kShards);
    EXPECT_EQ(found.committed_schema_digest, committed_digest());
    // The stored identifier must equal the one recomputed from the declarations read back, which
    // journal() derived in the same way.
    EXPECT_EQ(found.provisioning_id, table_provisioning_identity(found.declarations, kShards, committed_digest()));
  }
}

TEST_F(ProvisioningJournalReader, RefusalTable) {
  // Flips the lowest bit of the last byte, so it differs from the committed digest in that one
  // byte only.
  const Digest one_off = [] {
    Digest digest = committed_digest();
    digest[31] ^= 1;
    return digest;
  }();
  const std::string accounts_journal = journal({kAccounts}, 0);
  const std::string set_journal = "UPDATE quorvel_table_provisioning SET ";
  const std::string set_declaration = "UPDATE quorvel_table_provisioning_declarations SET ";
  // A global table with no generated-ID policy; listed before kAccounts, it breaks canonical
  // order.
  const TableDeclaration zeta{1, "zeta", TablePlacement::global(), GeneratedIdPolicy::None, {}};
  // Validation rows include ready() so that full validation reaches the journal; Direct rows leave
  // it out. "eight shards in four" stores a count of 8 in a four-shard manifest, tickets alone
  // with progress 3 of 4 claim pending work, and a catalog table named other conflicts with the
  // declared accounts. The table-name and key-column checks report InvalidArgument rather than
  // DataCorruption.
  const RefusalRow rows[] = {
      {"unverified state", ready("1") + "UPDATE quorvel_shard_layout SET layout_state = 1; " + accounts_journal,
       Reach::Validation, DC, "table provisioning does not match a valid committed schema"},
      {"committed digest one byte off",
       ready() + accounts_journal + "UPDATE quorvel_integrity SET committed_schema_digest = " + blob_literal(one_off),
       Reach::Validation, DC, "table provisioning does not match a valid committed schema"},
      {"eight shards in four", ready() + journal({kAccounts}, 0, 8), Reach::Validation, DC,
       "table provisioning has inconsistent shard progress"},
      {"ordinal gap", ready() + accounts_journal + set_declaration + "ordinal = 2", Reach::Validation, DC,
       "table-provisioning declaration ordinals are not contiguous"},
      {"declaration count above rows", ready() + accounts_journal + set_journal + "declaration_count = 2",
       Reach::Validation, DC, "table-provisioning declaration count is inconsistent"},
      {"not canonical", ready() + journal({zeta, kAccounts}, 0), Reach::Validation, DC,
       "table-provisioning declarations are not in canonical order"},
      {"identity", ready() + accounts_journal + set_journal + "provisioning_id = zeroblob(32)", Reach::Validation,
       DC, "table-provisioning identifier does not match its declarations"},
      {"no generated-ID policy", ready() + journal({kEvents}, 0), Reach::Validation, DC,
       "table provisioning does not contain a generated-ID policy"},
      {"hi/lo only with pending shards", ready() + journal({kTickets}, 3), Reach::Validation, DC,
       "hi/lo-only table provisioning must not claim pending shard-local work"},
      {"catalog holds another table",
       ready() + accounts_journal +
           "INSERT INTO quorvel_tables VALUES (8, 1, 'other', 2, NULL, NULL); "
           "INSERT INTO quorvel_generated_ids VALUES (8, 0, NULL, NULL, 0)",
       Reach::Validation, DC, "table provisioning declarations conflict with the authoritative catalog"},
      {"declarations without a journal",
       "INSERT INTO quorvel_table_provisioning_declarations VALUES " + declaration_row(0, kAccounts), Reach::Direct,
       DC, "table-provisioning declarations exist without their journal"},
      {"singleton 2", accounts_journal + set_journal + "singleton = 2", Reach::Direct, DC,
       "table provisioning must contain exactly its singleton journal"},
      {"digest version", accounts_journal + set_journal + "schema_digest_version = 2", Reach::Direct, DC,
       "table-provisioning journal has unsupported digest metadata"},
      {"short identifier", accounts_journal + set_journal + "provisioning_id = zeroblob(31)", Reach::Direct, DC,
       "table-provisioning identifier is not exactly 32 bytes"},
      {"long schema digest", accounts_journal + set_journal + "committed_schema_digest = zeroblob(33)", Reach::Direct,
       DC, "table-provisioning schema digest is not exactly 32 bytes"},
      {"shard count 70000", accounts_journal + set_journal + "shard_count = 70000", Reach::Direct, DC,
       "table-provisioning shard count is outside the supported range"},
      {"negative progress", accounts_journal + set_journal + "next_shard = -1", Reach::Direct, DC,
       "table-provisioning progress is outside the supported range"},
      {"progress beyond shards", accounts_journal + set_journal + "next_shard = 5", Reach::Direct, DC,
       "table provisioning has inconsistent shard progress"},
      {"negative declaration count", accounts_journal + set_journal + "declaration_count = -1", Reach::Direct, DC,
       "table-provisioning declaration count is outside the supported range"},
      {"declaration count 0", accounts_journal + set_journal + "declaration_count = 0", Reach::Direct, DC,
       "table-provisioning declaration count is inconsistent"},
      {"database 0", accounts_journal + set_declaration + "database_id = 0", Reach::Direct, DC,
       "logical database IDs must be positive"},
      {"negative database", accounts_journal + set_declaration + "database_id = -1", Reach::Direct, DC,
       "logical database ID is outside the supported numeric range"},
      {"sharded without type", accounts_journal + set_declaration + "shard_key_type = NULL", Reach::Direct, DC,
       "table-provisioning declaration has inconsistent placement"},
      {"global with key", accounts_journal + set_declaration + "placement = 2", Reach::Direct, DC,
       "table-provisioning declaration has inconsistent placement"},
      {"placement 4", accounts_journal + set_declaration + "placement = 4", Reach::Direct, DC,
       "table-provisioning declaration has inconsistent placement"},
      {"key type 4", accounts_journal + set_declaration + "shard_key_type = 4", Reach::Direct, DC,
       "table 1 has unsupported shard-key type code 4"},
      {"bad key column", accounts_journal + set_declaration + "shard_key_column = 'quorvel_id'", Reach::Direct,
       ErrorKind::InvalidArgument, "invalid table-provisioning shard key"},
      {"bad table name", accounts_journal + set_declaration + "table_name = 'Accounts'", Reach::Direct,
       ErrorKind::InvalidArgument, "invalid table-provisioning declaration"},
      {"generated column not the key", accounts_journal + set_declaration + "generated_column = 'other'",
       Reach::Direct, DC, "table 1 has inconsistent generated-ID policy metadata"},
  };
  // The lambda is the direct reader handed to run_refusals.
  run_refusals(rows, [&] { return read_directly(); });
}

TEST_F(ProvisioningJournalReader, OverlapWithAnActiveMigration) {
  const std::string sql = "CREATE TABLE t (x)";
  // Puts integrity into state 3 with a target digest and adds an incomplete migration row next to
  // the journal, so a migration and a provisioning are both in progress.
  exec("UPDATE quorvel_shard_layout SET layout_state = 3; UPDATE quorvel_integrity SET database_state = 3, "
       "committed_schema_digest = " + blob_literal(committed_digest()) + ", target_schema_digest = zeroblob(32); " +
       "INSERT INTO quorvel_schema_migrations VALUES (1, 0, " + blob_literal(blake3_digest(sql)) + ", 1, '" + sql +
       "', 4, 1, 0); " + journal({kAccounts}, 0));
  EXPECT_TRUE(fails_with(validate(), DC, "table provisioning cannot overlap an application-schema migration"));
}

// Only Ready or Degraded with a committed digest accept the journal. Every other state, Ready
// without a committed digest, and absent integrity all share one refusal message.
TEST_F(ProvisioningJournalReader, IntegrityMustBeReadyOrDegraded) {
  exec(journal({kAccounts}, 0));
  struct Case {
    std::optional<IntegrityMetadata> integrity;
    bool accepted;
  };
  const Case cases[] = {
      {IntegrityMetadata{DatabaseIntegrityState::Ready, committed_digest(), std::nullopt}, true},
      {IntegrityMetadata{DatabaseIntegrityState::Degraded, committed_digest(), std::nullopt}, true},
      {IntegrityMetadata{DatabaseIntegrityState::Migrating, committed_digest(), Digest{}}, false},
      {IntegrityMetadata{DatabaseIntegrityState::Unverified, committed_digest(), std::nullopt}, false},
      {IntegrityMetadata{DatabaseIntegrityState::Ready, std::nullopt, std::nullopt}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Passes no catalog here, unlike the empty LogicalCatalog that read_directly passes.
    Result<std::optional<TableProvisioningJournal>> found =
        read_table_provisioning_journal(db(), 12, kShards, std::nullopt, std::nullopt, c.integrity);
    if (c.accepted) {
      EXPECT_TRUE(found.ok() && found->has_value());
    } else {
      EXPECT_TRUE(fails_with(found, DC, "table provisioning does not match a valid committed schema"));
    }
  }
}

// Hi/lo declarations need manifest version 11 or later; version 10 reports FailedPrecondition
// rather than corruption.
TEST_F(ProvisioningJournalReader, HiloDeclarationsNeedVersion11) {
  exec(journal({kTickets}, 4));
  EXPECT_TRUE(fails_with(read_directly(10), ErrorKind::FailedPrecondition, "table 1 uses a newer generated-ID policy"));
  EXPECT_TRUE(read_directly(11).ok());
}

// Canonical order refuses duplicates and follows the ordinal column: ab must come before abc.
TEST_F(ProvisioningJournalReader, DuplicateDeclarationsAreNotCanonical) {
  reset();
  // The table is created alone, without a journal row, and read_table_provisioning_declarations is
  // called on it directly.
  create_bare(kProvisioningDeclarationsTable);
  exec("INSERT INTO quorvel_table_provisioning_declarations VALUES " + declaration_row(0, kAccounts) + ", " +
       declaration_row(1, kAccounts));
  // The count argument 2 matches the stored rows, so only the ordering rule can fail.
  EXPECT_TRUE(fails_with(read_table_provisioning_declarations(db(), 12, 2), DC,
                         "table-provisioning declarations are not in canonical order"));
  const TableDeclaration ab{1, "ab", TablePlacement::global(), GeneratedIdPolicy::None, {}};
  const TableDeclaration abc{1, "abc", TablePlacement::global(), GeneratedIdPolicy::None, {}};
  exec("DELETE FROM quorvel_table_provisioning_declarations");
  exec("INSERT INTO quorvel_table_provisioning_declarations VALUES " + declaration_row(0, abc) + ", " +
       declaration_row(1, ab));
  EXPECT_TRUE(fails_with(read_table_provisioning_declarations(db(), 12, 2), DC,
                         "table-provisioning declarations are not in canonical order"));
  // Swaps ordinals 0 and 1, so ab now comes first and the same two rows are accepted.
  exec("UPDATE quorvel_table_provisioning_declarations SET ordinal = 1 - ordinal");
  EXPECT_TRUE(read_table_provisioning_declarations(db(), 12, 2).ok());
}

}  // namespace
}  // namespace quorvel
