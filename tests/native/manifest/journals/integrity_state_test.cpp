// The state writers that follow the manifest open: publishing the verified checksum and
// recording degradation, each with its compare-and-set refusals leaving the manifest as it was.
#include <gtest/gtest.h>

#include <string>

#include "manifest/journals/integrity_state.h"
#include "manifest/open/open.h"
#include "manifest/open_fixture.h"

namespace quorvel::test_support {
namespace {

// Exercises the integrity-state writers on a real manifest that open_manifest creates with 3
// shards. publish_ready_schema_checksum moves integrity to Ready once the layout is Ready,
// record_database_degradation records a degraded database, and check_shard_layout_unchanged
// compares a startup layout snapshot with the current one. Both writers act as compare-and-set: a
// repeat with the same values succeeds without writing. A different digest, an already degraded
// database or a changed layout is refused with DataCorruption, and a dump taken beforehand shows
// nothing changed. digest_of builds digests whose bytes all hold one value.
Digest digest_of(std::uint8_t byte) {
  Digest digest;
  digest.fill(byte);
  return digest;
}

class IntegrityStateTest : public ManifestFileFixture {
 protected:
  // A new version-12 manifest of 3 shards; returns its Creating layout.
  ShardLayout initialize() {
    Result<OpenedManifest> opened = open_manifest(connection_, 3, true);
    // A failed open throws with the error's debug text, and gtest reports the exception as a test
    // failure.
    if (!opened.ok()) throw std::runtime_error(opened.error().debug());
    return opened->layout;
  }

  // The connection is opened by the member initializer, so each test's fixture instance gets its
  // own.
  SqliteConnection connection_ = open_connection();
};

TEST_F(IntegrityStateTest, PublishingTheVerifiedChecksum) {
  // Ready integrity needs a Ready layout.
  ASSERT_TRUE(is_ok(store_shard_layout_ready(connection_, initialize())));
  Result<IntegrityMetadata> published = publish_ready_schema_checksum(connection_, 3, digest_of(1));
  ASSERT_TRUE(is_ok(published));
  EXPECT_EQ(published->database_state, DatabaseIntegrityState::Ready);
  EXPECT_EQ(published->committed_schema_digest, digest_of(1));
  // The stored integer 2 is the Ready state that the returned metadata reports.
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 2);

  const std::string before = dump();
  // Republishing the same digest succeeds without a write. A different digest is refused as
  // corruption rather than overwriting the committed one.
  EXPECT_TRUE(is_ok(publish_ready_schema_checksum(connection_, 3, digest_of(1))));
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(fails_with(publish_ready_schema_checksum(connection_, 3, digest_of(2)), ErrorKind::DataCorruption,
                       "application schema checksum does not match the manifest"));
  EXPECT_EQ(dump(), before);
}

TEST_F(IntegrityStateTest, RecordingDegradation) {
  const ShardLayout layout = initialize();
  // Degradation is recorded against the Creating layout the open returned, after which integrity
  // reads 4.
  ASSERT_TRUE(is_ok(record_database_degradation(connection_, 3, layout)));
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 4);
  const std::string before = dump();
  EXPECT_TRUE(is_ok(record_database_degradation(connection_, 3, layout)));
  EXPECT_EQ(dump(), before);
  // Once degraded, publishing is refused even with a digest that would otherwise be accepted.
  EXPECT_TRUE(fails_with(publish_ready_schema_checksum(connection_, 3, digest_of(1)), ErrorKind::DataCorruption,
                       "degraded database requires a complete known-good restore"));
}

TEST_F(IntegrityStateTest, DegradationNeedsTheLayoutTheManifestHolds) {
  ShardLayout layout = initialize();
  // The caller's copy now claims Ready while the manifest still holds Creating, so the compare
  // fails before any write.
  layout.layout_state = ShardLayoutState::Ready;
  const std::string before = dump();
  EXPECT_TRUE(fails_with(record_database_degradation(connection_, 3, layout), ErrorKind::DataCorruption,
                       "manifest shard-layout identity changed before degradation could be recorded"));
  EXPECT_EQ(dump(), before);
}

TEST(ShardLayoutComparisonTest, OnlyReadyMayFollowAnotherState) {
  ShardLayout startup;
  startup.layout_state = ShardLayoutState::Creating;
  startup.layout_id.fill(3);
  startup.shard_application_id = 1364611912;
  startup.shard_metadata_version = 1;

  ShardLayout current = startup;
  EXPECT_TRUE(check_shard_layout_unchanged(current, startup).ok());
  // Moving from Creating to Ready passes the check, while moving to Adopting is refused.
  current.layout_state = ShardLayoutState::Ready;
  EXPECT_TRUE(check_shard_layout_unchanged(current, startup).ok());
  current.layout_state = ShardLayoutState::Adopting;
  EXPECT_TRUE(fails_with(check_shard_layout_unchanged(current, startup), ErrorKind::DataCorruption,
                       "physical shard layout identity changed during startup"));
  current = startup;
  // A changed metadata version fails even though the state is unchanged.
  current.shard_metadata_version = 2;
  EXPECT_FALSE(check_shard_layout_unchanged(current, startup).ok());
}

TEST_F(IntegrityStateTest, Version6ManifestPredatesIntegrityMetadata) {
  build_version(6);
  // A manifest built at version 6 is refused as a precondition failure, not as corruption.
  EXPECT_TRUE(fails_with(load_integrity_metadata(connection_, 4), ErrorKind::FailedPrecondition,
                       "database manifest predates integrity metadata"));
}

}  // namespace
}  // namespace quorvel::test_support
