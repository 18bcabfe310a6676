// libFuzzer target for manifests whose rows were edited and then re-signed, so that the
// semantic checksum matches and the open must judge the rows themselves. Three valid two-shard
// roots are made once at start-up: one with registered tables, one with a provisioning
// journal interrupted after shard 0, one with a Requested DDL bridge. Every input picks one
// and edits rows of a fresh copy's manifest with plain SQLite (CHECK constraints ignored),
// refreshes the checksum with the project's own writer, then opens the copy through the
// engine, reads once when the open succeeds, and closes. Any outcome but a crash, a hang or a
// write outside the root is accepted.
//
// Input: byte 0 picks the root. Then edits of 4 bytes, a table (in name order), a row (scaled
// to the table's row count), a column and an operation, each followed by the operation's
// bytes:
//   0 set NULL; 1 set the integer of the next 8 bytes (little-endian); 2 add the next byte
//   (signed) to the integer value; 3 set text, 4 set a blob: a length byte, then that many
//   bytes; 5 flip bits: a position byte and a mask byte (in the value's bytes, or the integer's);
//   6 delete the row; 7 insert a copy of the row.
// On an empty table, operations 0 to 5 insert a row holding only that column's new value.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/embedded.h"
#include "fuzz_support.h"
#include "manifest/format/file.h"
#include "manifest/table_declaration.h"
#include "storage/validated_shard_connection.h"
#include "tools/registration_writers.h"

namespace {

using namespace quorvel;
using namespace quorvel::fuzz;

constexpr std::uint16_t kShardCount = 2;
constexpr std::size_t kMaxEdits = 16;
constexpr char kRegisteredSchemaSql[] =
    "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT); "
    "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k)); CREATE TABLE g (a INTEGER)";
constexpr char kOrdersSql[] = "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT)";

struct ValidRoot {
  fs::path path;
  const char* read_sql;  // run once after an open that succeeds
  Snapshot files;
};

std::vector<TableDeclaration> registered_declarations() {
  TableDeclaration items = setup_must(
      new_table_declaration(1, "items", TablePlacement::sharded("id", ShardKeyType::Int64)), "items");
  items = setup_must(generated_id_column_rules(std::move(items), {GeneratedIdPolicy::NativeRangeV1, "id"}), "items id");
  return {std::move(items),
          setup_must(new_table_declaration(1, "accounts", TablePlacement::sharded("k", ShardKeyType::Int64)),
                     "accounts"),
          setup_must(new_table_declaration(1, "g", TablePlacement::global()), "g")};
}

struct Fixture {
  Runtime runtime;
  TemporaryDirectory base{"quorvel-manifest-rows-fuzz"};  // owns everything below
  fs::path scratch = base.path() / "scratch";  // holds the root copy of the running input, and nothing else
  std::vector<ValidRoot> roots;

  Fixture() {
    fs::create_directory(scratch);
    roots.push_back(make_registered_root(base.path() / "registered"));
    roots.push_back(make_journaled_root(base.path() / "journaled"));
    roots.push_back(make_bridged_root(base.path() / "bridged"));
    for (ValidRoot& root : roots) root.files = snapshot(root.path);
  }

  void migrate(const fs::path& root, const char* sql) {
    DatabaseHandle database = setup_must(open_database(runtime, open_options(root, kShardCount)), "open");
    setup_must(migrate_request(runtime, open_session(database), sql, default_request_options()), "migrate");
    setup_must(close_database(runtime, database), "close");
  }

  ValidRoot make_registered_root(const fs::path& root) {
    migrate(root, kRegisteredSchemaSql);
    {
      tools::ManifestHandle manifest = setup_must(tools::open_manifest_of(root), "manifest");
      setup_must(tools::journal_declarations(manifest, registered_declarations(), std::nullopt, 0), "journal");
    }
    DatabaseHandle database = setup_must(open_database(runtime, open_options(root, kShardCount)), "registering open");
    setup_must(session_execute(runtime, open_session(database), "INSERT INTO accounts (k, a) VALUES (1, 2)", {},
                               default_request_options()),
               "insert");
    setup_must(close_database(runtime, database), "close");
    return {root, "SELECT k, a FROM accounts WHERE k = 1", {}};
  }

  ValidRoot make_journaled_root(const fs::path& root) {
    migrate(root, kRegisteredSchemaSql);
    std::optional<StorageRoot> shards(setup_must(tools::open_shards_of(root), "shards"));
    tools::ManifestHandle manifest = setup_must(tools::open_manifest_of(root), "manifest");
    setup_must(tools::journal_declarations(manifest, registered_declarations(), shards, 1), "journal");
    return {root, "SELECT count(*) FROM g", {}};
  }

  ValidRoot make_bridged_root(const fs::path& root) {
    migrate(root, kOrdersSql);
    tools::ManifestHandle manifest = setup_must(tools::open_manifest_of(root), "manifest");
    setup_must(tools::retain_bridge(manifest, "orders", "id", kOrdersSql), "bridge");
    return {root, "SELECT note FROM orders WHERE id = 1", {}};
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The input, consumed from the front; reads past its end give zeros.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::string bytes(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && !done(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A plain connection with just enough of the C API for the edits; every failure of an edit
// only skips it.
class Connection {
 public:
  explicit Connection(const fs::path& path) {
    require(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    sqlite3_exec(db_, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr);
  }
  ~Connection() { require(sqlite3_close(db_) == SQLITE_OK); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Statement {
   public:
    Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    bool row() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_ROW; }
    void run() {
      if (stmt_ != nullptr) sqlite3_step(stmt_);
    }

   private:
    sqlite3_stmt* stmt_ = nullptr;
  };

  Statement prepare(const std::string& sql) { return Statement(db_, sql); }

  std::vector<std::string> names(const std::string& sql) {
    std::vector<std::string> out;
    Statement select = prepare(sql);
    while (select.row()) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One row's values, kept past its statement.
struct Row {
  std::vector<sqlite3_value*> values;
  ~Row() {
    for (sqlite3_value* value : values) sqlite3_value_free(value);
  }
};

// `"c1" IS ?1 AND "c2" IS ?2 ...`: the row by its values, with or without a rowid.
std::string row_match(const std::vector<std::string>& columns) {
  std::string where;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) where += " AND ";
    where += quote_identifier(columns[i]) + " IS ?" + std::to_string(i + 1);
  }
  return where;
}

void bind_row(sqlite3_stmt* stmt, const Row& row) {
  for (std::size_t i = 0; i < row.values.size(); ++i) sqlite3_bind_value(stmt, static_cast<int>(i + 1), row.values[i]);
}

void bind_bytes(sqlite3_stmt* stmt, int position, bool as_text, const std::string& bytes) {
  const int size = static_cast<int>(bytes.size());
  if (as_text) sqlite3_bind_text(stmt, position, bytes.data(), size, SQLITE_TRANSIENT);
  else sqlite3_bind_blob(stmt, position, bytes.data(), size, SQLITE_TRANSIENT);
}

// Binds at `position` the new value that `operation` makes of `current` (null on an empty table).
void bind_new_value(sqlite3_stmt* stmt, int position, std::uint8_t operation, sqlite3_value* current,
                    InputReader& input) {
  switch (operation) {
    case 0:
      sqlite3_bind_null(stmt, position);
      return;
    case 1: {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= std::uint64_t{input.byte()} << (8 * i);
      sqlite3_bind_int64(stmt, position, static_cast<sqlite3_int64>(bits));
      return;
    }
    case 2: {
      const std::int64_t value = current ? sqlite3_value_int64(current) : 0;
      const auto delta = static_cast<std::int8_t>(input.byte());
      sqlite3_bind_int64(stmt, position, static_cast<sqlite3_int64>(static_cast<std::uint64_t>(value) +
                                                                    static_cast<std::uint64_t>(delta)));
      return;
    }
    case 3:
    case 4: {
      const std::string bytes = input.bytes(input.byte());
      bind_bytes(stmt, position, operation == 3, bytes);
      return;
    }
    default: {  // 5: flip bits
      const std::uint8_t at = input.byte();
      const std::uint8_t mask = std::max<std::uint8_t>(input.byte(), 1);
      const int type = current ? sqlite3_value_type(current) : SQLITE_NULL;
      if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const auto* data = static_cast<const char*>(sqlite3_value_blob(current));
        std::string bytes(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(current)));
        if (!bytes.empty()) bytes[at % bytes.size()] = static_cast<char>(bytes[at % bytes.size()] ^ mask);
        bind_bytes(stmt, position, type == SQLITE_TEXT, bytes);
      } else {
        const auto value = static_cast<std::uint64_t>(current ? sqlite3_value_int64(current) : 0);
        sqlite3_bind_int64(stmt, position, static_cast<sqlite3_int64>(value ^ (std::uint64_t{mask} << (8 * (at % 8)))));
      }
      return;
    }
  }
}

void apply_edit(Connection& manifest, const std::vector<std::string>& tables, InputReader& input) {
  const std::string& table = tables[input.byte() % tables.size()];
  const std::uint8_t row_choice = input.byte();
  const std::uint8_t column_choice = input.byte();
  const std::uint8_t operation = input.byte() % 8;
  const std::string name = quote_identifier(table);
  const std::vector<std::string> columns = manifest.names("SELECT name FROM pragma_table_info(" + name + ")");
  if (columns.empty()) return;
  const std::string& column = columns[column_choice % columns.size()];

  std::int64_t row_count = 0;
  {
    Connection::Statement count = manifest.prepare("SELECT count(*) FROM " + name);
    if (count.row()) row_count = sqlite3_column_int64(count.get(), 0);
  }
  if (row_count == 0) {
    if (operation >= 6) return;
    Connection::Statement insert =
        manifest.prepare("INSERT INTO " + name + " (" + quote_identifier(column) + ") VALUES (?1)");
    if (!insert.ok()) return;
    bind_new_value(insert.get(), 1, operation, nullptr, input);
    insert.run();
    return;
  }

  Row row;
  std::size_t column_index = 0;
  {
    Connection::Statement select = manifest.prepare("SELECT * FROM " + name + " LIMIT 1 OFFSET " +
                                                    std::to_string(row_choice * row_count / 256));
    if (!select.row()) return;
    for (int i = 0; i < sqlite3_column_count(select.get()); ++i) {
      row.values.push_back(sqlite3_value_dup(sqlite3_column_value(select.get(), i)));
      if (column == sqlite3_column_name(select.get(), i)) column_index = static_cast<std::size_t>(i);
    }
  }
  const std::string where = row_match(columns);
  if (operation == 6) {
    Connection::Statement remove = manifest.prepare("DELETE FROM " + name + " WHERE " + where);
    if (!remove.ok()) return;
    bind_row(remove.get(), row);
    remove.run();
  } else if (operation == 7) {
    Connection::Statement copy =
        manifest.prepare("INSERT INTO " + name + " SELECT * FROM " + name + " WHERE " + where + " LIMIT 1");
    if (!copy.ok()) return;
    bind_row(copy.get(), row);
    copy.run();
  } else {
    Connection::Statement update = manifest.prepare("UPDATE " + name + " SET " + quote_identifier(column) + " = ?" +
                                                    std::to_string(columns.size() + 1) + " WHERE " + where);
    if (!update.ok()) return;
    bind_row(update.get(), row);
    bind_new_value(update.get(), static_cast<int>(columns.size() + 1), operation, row.values[column_index], input);
    update.run();
  }
}

void edit_rows(const fs::path& manifest_path, InputReader& input) {
  Connection manifest(manifest_path);
  const std::vector<std::string> tables =
      manifest.names("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                     " ORDER BY name");
  require(!tables.empty());
  for (std::size_t edits = 0; edits < kMaxEdits && !input.done(); ++edits) apply_edit(manifest, tables, input);
}

// Opens, reads once and closes; any error is an accepted outcome.
void open_and_close(Fixture& f, const fs::path& root, const char* read_sql) {
  Result<DatabaseHandle> opened = open_database(f.runtime, open_options(root, kShardCount));
  if (!opened.ok()) return;
  (void)session_query(f.runtime, open_session(*opened), read_sql, {}, default_request_options());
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
  InputReader input(data, size);
  const ValidRoot& valid = f.roots[input.byte() % f.roots.size()];
  const fs::path root = f.scratch / "root";
  fs::copy(valid.path, root, fs::copy_options::recursive);

  edit_rows(root / std::string(kManifestFileName), input);
  // A manifest the writer cannot refresh is opened as it is.
  (void)tools::resign(root);
  open_and_close(f, root, valid.read_sql);

  require(entries_of(f.scratch) == std::vector<fs::path>{root});
  require(entries_of(f.base.path()).size() == f.roots.size() + 1);
  for (const ValidRoot& other : f.roots) require(snapshot(other.path) == other.files);
  fs::remove_all(root);
  return 0;
}
