// libFuzzer target for damaged files: a valid two-shard root (one table, an index and rows on
// each shard) is made once at start-up; every input names one of its files, the manifest
// or shard 0, and byte edits to apply to a fresh copy of the root. The copy is then opened
// through the engine, read once per shard when the open succeeds, and closed. Any outcome
// but a crash, a hang or a write outside the root is accepted; it traps when a file beside the
// copy appears or the valid root changes.
//
// Input: byte 0 picks the file (bit 0: 0 manifest, 1 shard 0); with bit 1 set, the first edit
// only gives the position to truncate the file at. Then 4-byte edits: a 3-byte little-endian
// position (taken modulo the file's size) and the byte to write there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/embedded.h"
#include "fuzz_support.h"
#include "manifest/format/file.h"
#include "storage/shard_files.h"

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

constexpr std::uint16_t kShardCount = 2;
constexpr std::size_t kEditSize = 4;
constexpr char kSchemaSql[] =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t (v)";
constexpr char kShardReadSql[] = "SELECT count(*), sum(length(v)) FROM t WHERE v >= 'row'";

// The valid root and, for each shard, a routing key that reaches it.
struct Fixture {
  Runtime runtime;
  TemporaryDirectory base{"quorvel-root-files-fuzz"};  // owns everything below
  fs::path valid = base.path() / "valid";      // the valid root, never opened again after start-up
  fs::path scratch = base.path() / "scratch";  // holds the root copy of the running input, and nothing else
  Snapshot valid_files;
  std::vector<std::string> shard_keys;

  Fixture() {
    fs::create_directory(scratch);
    make_valid_root();
    valid_files = snapshot(valid);
  }

  void make_valid_root() {
    DatabaseHandle database = setup_must(open_database(runtime, open_options(valid, kShardCount)), "open");
    EmbeddedSession session = open_session(database);
    setup_must(migrate_request(runtime, session, kSchemaSql, default_request_options()), "migrate");
    shard_keys.assign(kShardCount, std::string());
    std::size_t keyed = 0;
    for (int i = 0; keyed < kShardCount; ++i) {
      std::string key = "key-" + std::to_string(i);
      if (!session_set_routing_key(session.session, key).ok()) std::abort();
      const std::string insert =
          "INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", 'row-" + std::to_string(i) + "')";
      ExecuteOutcome done = setup_must(session_execute(runtime, session, insert, {}, default_request_options()),
                                       "insert");
      if (shard_keys[done.shard].empty()) {
        shard_keys[done.shard] = std::move(key);
        ++keyed;
      }
    }
    setup_must(close_database(runtime, database), "close");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

std::uint32_t edit_position(const std::uint8_t* edit) {
  return std::uint32_t{edit[0]} | std::uint32_t{edit[1]} << 8 | std::uint32_t{edit[2]} << 16;
}

void damage(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  require(stream.good());
  std::uintmax_t length = fs::file_size(file);
  if (length == 0) return;
  const std::uint8_t* edits = data + 1;
  std::size_t edit_count = (size - 1) / kEditSize;
  if ((data[0] & 2) != 0 && edit_count > 0) {
    length = edit_position(edits) % length;
    edits += kEditSize;
    --edit_count;
    stream.close();
    fs::resize_file(file, length);
    if (length == 0) return;
    stream.open(file, std::ios::in | std::ios::out | std::ios::binary);
  }
  for (std::size_t i = 0; i < edit_count; ++i) {
    const std::uint8_t* edit = edits + i * kEditSize;
    stream.seekp(static_cast<std::streamoff>(edit_position(edit) % length));
    stream.put(static_cast<char>(edit[3]));
  }
  stream.flush();
  require(stream.good());
}

// Opens, reads each shard once and closes; any error is an accepted outcome.
void open_and_close(Fixture& f, const fs::path& root) {
  Result<DatabaseHandle> opened = open_database(f.runtime, open_options(root, kShardCount));
  if (!opened.ok()) return;
  EmbeddedSession session = open_session(*opened);
  for (const std::string& key : f.shard_keys) {
    require(session_set_routing_key(session.session, key).ok());
    (void)session_query(f.runtime, session, kShardReadSql, {}, default_request_options());
  }
  (void)close_database(f.runtime, *opened);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const fs::path root = f.scratch / "root";
  fs::copy(f.valid, root, fs::copy_options::recursive);
  const fs::path target = (data[0] & 1) == 0 ? root / std::string(kManifestFileName)
                                             : shard_file_path(root / "shards", 0);
  damage(target, data, size);

  open_and_close(f, root);

  require(entries_of(f.scratch) == std::vector<fs::path>{root});
  require(entries_of(f.base.path()).size() == 2);
  require(snapshot(f.valid) == f.valid_files);
  fs::remove_all(root);
  return 0;
}
