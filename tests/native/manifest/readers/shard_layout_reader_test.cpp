/*
 * Tests the physical shard layout reader against hand-written INSERT rows. Each malformed or
 * incomplete row must make read_shard_layout fail with DataCorruption and one exact message. A
 * well-formed row must read back with its state, identifier bytes, application identifier and
 * metadata version intact for each state from 1 to 3. The refusal cases build the table with
 * create_bare, and the success case builds it with create.
 */
#include <string>

#include "manifest/format/tables.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/shard_layout_reader.h"

namespace quorvel {
namespace {

using test_support::fails_with;

class ShardLayoutReader : public test_support::ReaderFixture {};

// The application identifier that passes the reader's check; the success test expects it back as
// the integer 1364611912.
constexpr const char* kQvsh = "1364611912";

// Arguments are spliced in as raw SQL expressions, not quoted values, so "randomblob(16)" inserts
// a random 16-byte blob, "NULL" inserts a null and "'...'" inserts text.
std::string layout_row(const std::string& singleton, const std::string& id, const std::string& application,
                       const std::string& version, const std::string& state) {
  return "INSERT INTO quorvel_shard_layout VALUES (" + singleton + ", " + id + ", " + application + ", " +
         version + ", " + state + ")";
}

// A row that passes every check, so a caller varies only the state; the default state 1 is
// accepted.
std::string valid_row(const std::string& state = "1") {
  return layout_row("1", "randomblob(16)", kQvsh, "1", state);
}

TEST_F(ShardLayoutReader, RefusalTable) {
  const std::string singleton = "physical shard layout must contain exactly its singleton row";
  struct Case {
    std::string rows;
    std::string message;
  };
  // The two-row, key-2 and empty cases share the singleton message. The 15-byte case also has a
  // bad application identifier but reports the length, so the identifier length is checked before
  // the application identifier. -1 is printed as 0xffffffffffffffff, 64-bit hex. Versions -1 and
  // 4294967296 fall outside the numeric range, while 2 is in range but unsupported. A 16-character
  // text identifier and a NULL version fail as read errors rather than as length or range errors.
  const Case cases[] = {
      {"", singleton},
      {valid_row() + "; " + layout_row("2", "randomblob(16)", kQvsh, "1", "1"), singleton},
      {layout_row("2", "randomblob(16)", kQvsh, "1", "1"), singleton},
      {layout_row("1", "randomblob(15)", "0", "1", "1"),
       "physical shard layout identifier must contain exactly 16 bytes"},
      {layout_row("1", "randomblob(17)", kQvsh, "1", "1"),
       "physical shard layout identifier must contain exactly 16 bytes"},
      {layout_row("1", "randomblob(16)", "0", "1", "1"),
       "physical shard layout has unsupported application identifier 0x00000000"},
      {layout_row("1", "randomblob(16)", "-1", "1", "1"),
       "physical shard layout has unsupported application identifier 0xffffffffffffffff"},
      {layout_row("1", "randomblob(16)", kQvsh, "-1", "1"),
       "physical shard metadata version is outside the supported numeric range"},
      {layout_row("1", "randomblob(16)", kQvsh, "4294967296", "1"),
       "physical shard metadata version is outside the supported numeric range"},
      {layout_row("1", "randomblob(16)", kQvsh, "2", "1"), "physical shard layout has unsupported metadata version 2"},
      {layout_row("1", "randomblob(16)", kQvsh, "1", "0"), "manifest has unsupported shard-layout state 0"},
      {layout_row("1", "randomblob(16)", kQvsh, "1", "4"), "manifest has unsupported shard-layout state 4"},
      {layout_row("1", "'0123456789abcdef'", kQvsh, "1", "1"), "failed to read physical shard layout"},
      {layout_row("1", "randomblob(16)", kQvsh, "NULL", "1"), "failed to read physical shard layout"},
  };
  for (const Case& c : cases) {
    // Each case starts from reset so that rows inserted by an earlier case do not stack up with
    // the next one's.
    reset();
    create_bare(kShardLayoutTable);
    // The empty-rows case skips exec and leaves the table with no row at all.
    if (!c.rows.empty()) exec(c.rows);
    // Streaming c.rows names the SQL of whichever case fails.
    EXPECT_TRUE(fails_with(read_shard_layout(db()), ErrorKind::DataCorruption, c.message)) << c.rows;
  }
}

TEST_F(ShardLayoutReader, ReturnsEveryStateAsStored) {
  // States 1 to 3 are the accepted ones; the refusal table shows 0 and 4 rejected.
  for (int state = 1; state <= 3; ++state) {
    reset();
    create(kShardLayoutTable);
    // A fixed identifier instead of randomblob, so byte 15 is known to be 15 for the check below.
    exec(layout_row("1", "x'000102030405060708090a0b0c0d0e0f'", kQvsh, "1", std::to_string(state)));
    Result<ShardLayout> layout = read_shard_layout(db());
    ASSERT_TRUE(layout.ok()) << layout.error().diagnostic();
    // The stored integer maps straight onto ShardLayoutState, so stored state 2 reads back as the
    // enumerator with value 2.
    EXPECT_EQ(layout->layout_state, static_cast<ShardLayoutState>(state));
    EXPECT_EQ(layout->layout_id[15], 15);
    EXPECT_EQ(layout->shard_application_id, 1364611912);
    EXPECT_EQ(layout->shard_metadata_version, 1u);
  }
}

}  // namespace
}  // namespace quorvel
