// A current manifest changed behind the system's back is refused at the next open, and the
// refused open leaves it as it found it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "manifest/format/tables.h"
#include "manifest/open/open.h"
#include "manifest/open_fixture.h"

namespace quorvel::test_support {
namespace {

struct TamperCase {
  std::string_view name;
  std::string_view sql;
  std::string_view message;
};

class OpenTamperTest : public ManifestFileFixture, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(OpenTamperTest, TamperedManifestIsRefused) {
  {
    SqliteConnection connection = open_connection();
    ASSERT_TRUE(is_ok(open_manifest(connection, 3, true)));
  }
  exec(GetParam().sql);
  const std::string before = dump();
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(open_manifest(connection, 3, false), ErrorKind::DataCorruption, GetParam().message));
  EXPECT_EQ(dump(), before);
}

// quorvel_routing rebuilt from its own CREATE text without the STRICT keyword.
std::string routing_without_strict() {
  std::string create(kRoutingTable.create_sql);
  const std::size_t strict = create.rfind("STRICT");
  create.erase(strict, 6);
  return "ALTER TABLE quorvel_routing RENAME TO routing_old;" + create +
         ";INSERT INTO quorvel_routing SELECT * FROM routing_old; DROP TABLE routing_old;";
}

const std::string kDropStrict = routing_without_strict();

const TamperCase kTampering[] = {
    {"ChecksumCoveredRow", "INSERT INTO quorvel_logical_databases VALUES (2, 'other')",
     "manifest semantic checksum does not match its authoritative contents"},
    {"DroppedStrict", kDropStrict, "manifest table quorvel_routing has incompatible table flags"},
    {"AddedColumn", "ALTER TABLE quorvel_routing ADD COLUMN extra INTEGER",
     "manifest table quorvel_routing has an incompatible definition"},
    {"ExtraIndex", "CREATE INDEX extra_index ON quorvel_routing (hash_version)",
     "manifest schema version 12 has unexpected database objects"},
    {"ExtraView", "CREATE VIEW extra_view AS SELECT 1",
     "manifest schema version 12 has unexpected database objects"},
    {"HiddenByLikeWildcard", "CREATE TABLE sqliteXhidden (x INTEGER)",
     "manifest schema version 12 has unexpected database objects"},
};

INSTANTIATE_TEST_SUITE_P(Tampering, OpenTamperTest, ::testing::ValuesIn(kTampering),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test_support
