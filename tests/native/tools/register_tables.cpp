// quorvel_register_tables: prepares storage roots with registered-table work for the tests,
// through the project's own manifest writers. Tables enter the catalog only through work the
// open finds in the manifest, so this program leaves that work there:
//
//   quorvel_register_tables ROOT DECLARATIONS.json [--advance N]
//   quorvel_register_tables ROOT --bridge TABLE COLUMN SQL_FILE [--state requested|provisioning] [--advance N]
//   quorvel_register_tables ROOT --resign
//
// ROOT is a closed root already migrated with the tables' CREATE statements. With --advance the
// program first opens ROOT, then journals the work and registers shards 0 to N-1 (for a bridge,
// marked Provisioning first), leaving an interrupted provisioning. A refusal prints the engine's
// error kind and message and exits 1; a usage or input fault exits 2.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json_reader.h"
#include "manifest/journals/ddl_bridge_transitions.h"
#include "manifest/table_declaration.h"
#include "registration_writers.h"
#include "storage/storage_root.h"

namespace quorvel::tools {
namespace {

// Exit codes: 1 when the engine refuses, 2 for a usage or input fault. main returns 3 for any
// exception that escapes.
constexpr int kRefused = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: quorvel_register_tables ROOT DECLARATIONS.json [--advance N]\n"
    "       quorvel_register_tables ROOT --bridge TABLE COLUMN SQL_FILE [--state requested|provisioning] "
    "[--advance N]\n"
    "       quorvel_register_tables ROOT --resign\n";

// A usage or input fault: the message is printed with the usage text.
struct UsageError {
  std::string message;
};

// A parse step's result, or the usage fault that stops it.
template <typename T>
using Parsed = std::variant<T, UsageError>;

// What the command line asks for.
struct Command {
  std::filesystem::path root;
  enum class Mode { Declarations, Bridge, Resign } mode = Mode::Declarations;
  std::filesystem::path declarations_file;
  std::string bridge_table;
  std::string bridge_column;
  std::filesystem::path bridge_sql_file;
  // Set by --state provisioning. run() also marks the bridge Provisioning whenever --advance is
  // given.
  bool provisioning_state = false;
  // The shard count from --advance. Empty means the work is only journaled and no shard is
  // registered.
  std::optional<std::uint16_t> advance;
};

// Accepts one to five decimal digits with a value of at most 65535. "65536" and "123456" are
// refused, while "0" is accepted. Five digits stay below 100000, so the uint32 sum cannot
// overflow.
std::optional<std::uint16_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The arguments exclude the program name: args[0] is ROOT and args[1] selects the mode. --resign
// must be the only argument after ROOT. --bridge needs three operands after it. Any other second
// argument is taken as the declarations file.
Parsed<Command> parse_command_line(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 2) return UsageError{"missing arguments"};
  Command command;
  command.root = std::string(args[0]);
  std::size_t i = 1;
  if (args[i] == "--resign") {
    command.mode = Command::Mode::Resign;
    if (args.size() != 2) return UsageError{"--resign takes no further arguments"};
    return command;
  }
  if (args[i] == "--bridge") {
    if (args.size() < 5) return UsageError{"--bridge needs TABLE COLUMN SQL_FILE"};
    command.mode = Command::Mode::Bridge;
    command.bridge_table = args[2];
    command.bridge_column = args[3];
    command.bridge_sql_file = std::string(args[4]);
    i = 5;
  } else {
    command.declarations_file = std::string(args[i]);
    i = 2;
  }
  for (; i < args.size(); ++i) {
    // --advance is accepted once; a repeat, or one with no value after it, falls through to
    // "unexpected argument". --state is accepted only in bridge mode, and if it repeats, the last
    // value wins.
    if (args[i] == "--advance" && i + 1 < args.size() && !command.advance) {
      command.advance = parse_count(args[++i]);
      if (!command.advance) return UsageError{"--advance needs a shard count"};
    } else if (args[i] == "--state" && i + 1 < args.size() && command.mode == Command::Mode::Bridge) {
      const std::string_view state = args[++i];
      if (state != "requested" && state != "provisioning") return UsageError{"--state is requested or provisioning"};
      command.provisioning_state = state == "provisioning";
    } else {
      return UsageError{"unexpected argument " + std::string(args[i])};
    }
  }
  return command;
}

// Reads the whole file as bytes. Returns nullopt when the file cannot be opened or the stream
// reports a failure other than end of file.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return std::move(text).str();
}

// Returns null both when the member is absent and when it is not a string; callers treat the two
// the same.
const std::string* string_member(const JsonObject& object, std::string_view name) {
  const JsonValue* value = find_member(object, name);
  return value ? std::get_if<std::string>(&value->value) : nullptr;
}

// One declaration object, checked against the fixed format; the engine's own constructors
// apply the declaration rules, whose refusals are returned as engine errors.
Parsed<Result<TableDeclaration>> declaration_from(const JsonValue& value) {
  const JsonObject* object = std::get_if<JsonObject>(&value.value);
  if (object == nullptr) return UsageError{"each declaration must be an object"};
  for (const auto& [name, member] : *object) {
    if (name != "table" && name != "placement" && name != "shard_key" && name != "key_type" &&
        name != "database_id" && name != "generated_id") {
      return UsageError{"unknown declaration member " + name};
    }
  }
  const std::string* table = string_member(*object, "table");
  const std::string* placement_name = string_member(*object, "placement");
  if (table == nullptr || placement_name == nullptr) {
    return UsageError{"a declaration needs \"table\" and \"placement\" strings"};
  }
  std::uint64_t database_id = 1;
  if (const JsonValue* id = find_member(*object, "database_id")) {
    const std::int64_t* number = std::get_if<std::int64_t>(&id->value);
    if (number == nullptr || *number < 0) return UsageError{"\"database_id\" must be a non-negative integer"};
    database_id = static_cast<std::uint64_t>(*number);
  }
  const std::string* shard_key = string_member(*object, "shard_key");
  const std::string* key_type = string_member(*object, "key_type");
  TablePlacement placement;
  if (*placement_name == "sharded") {
    if (shard_key == nullptr || key_type == nullptr) {
      return UsageError{"a sharded declaration needs \"shard_key\" and \"key_type\""};
    }
    ShardKeyType type = ShardKeyType::Int64;
    if (*key_type == "int64") type = ShardKeyType::Int64;
    else if (*key_type == "text") type = ShardKeyType::Text;
    else if (*key_type == "blob") type = ShardKeyType::Blob;
    else return UsageError{"\"key_type\" is int64, text or blob"};
    placement = TablePlacement::sharded(*shard_key, type);
  } else if (*placement_name == "global" || *placement_name == "catalog") {
    // This checks whether the members are present, not their type, so even a non-string shard_key
    // is refused for a global or catalog table.
    if (find_member(*object, "shard_key") || find_member(*object, "key_type")) {
      return UsageError{"only a sharded declaration has a shard key"};
    }
    placement = *placement_name == "global" ? TablePlacement::global() : TablePlacement::catalog();
  } else {
    return UsageError{"\"placement\" is sharded, global or catalog"};
  }
  // Passed to generated_id_column_rules even when the declaration has no generated_id member,
  // still default-constructed.
  GeneratedIdPart generated;
  if (const JsonValue* part = find_member(*object, "generated_id")) {
    const JsonObject* fields = std::get_if<JsonObject>(&part->value);
    const std::string* policy = fields ? string_member(*fields, "policy") : nullptr;
    const std::string* column = fields ? string_member(*fields, "column") : nullptr;
    // Short-circuiting keeps fields from being dereferenced when it is null. The size check
    // refuses any member besides policy and column.
    if (policy == nullptr || column == nullptr || fields->size() != 2) {
      return UsageError{"\"generated_id\" is an object with \"policy\" and \"column\""};
    }
    if (*policy == "native_range_v1") generated.policy = GeneratedIdPolicy::NativeRangeV1;
    else if (*policy == "hilo_v1") generated.policy = GeneratedIdPolicy::HiloV1;
    else return UsageError{"\"policy\" is native_range_v1 or hilo_v1"};
    generated.column = *column;
  }
  Result<TableDeclaration> declaration = new_table_declaration(database_id, *table, std::move(placement));
  if (!declaration.ok()) return declaration;
  return generated_id_column_rules(std::move(declaration).value(), std::move(generated));
}

// The file must hold a JSON array. The first format fault or engine refusal stops the loop, and an
// empty array yields no declarations.
Parsed<Result<std::vector<TableDeclaration>>> read_declarations(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return UsageError{"cannot read " + path.string()};
  JsonValue document;
  std::string error;
  if (!parse_json(*text, document, error)) return UsageError{path.string() + ": " + error};
  const JsonArray* list = std::get_if<JsonArray>(&document.value);
  if (list == nullptr) return UsageError{"the declarations file holds a list of objects"};
  std::vector<TableDeclaration> declarations;
  for (const JsonValue& item : *list) {
    Parsed<Result<TableDeclaration>> parsed = declaration_from(item);
    if (UsageError* usage = std::get_if<UsageError>(&parsed)) return std::move(*usage);
    Result<TableDeclaration>& declaration = std::get<Result<TableDeclaration>>(parsed);
    // Converts the single declaration's error into an error of the vector's Result type.
    if (!declaration.ok()) return Result<std::vector<TableDeclaration>>(declaration.error());
    declarations.push_back(std::move(declaration).value());
  }
  return Result<std::vector<TableDeclaration>>(std::move(declarations));
}

// The root opened before any work is left in its manifest, when shards are to be registered.
Result<std::optional<StorageRoot>> open_root_for_advance(const Command& command) {
  if (!command.advance.has_value()) return std::optional<StorageRoot>();
  QV_ASSIGN_OR_RETURN(StorageRoot root, open_shards_of(command.root));
  return std::optional<StorageRoot>(std::move(root));
}

// --resign skips both opens. In bridge mode, the bridge is retained, and with neither --state
// provisioning nor --advance it stays requested. Otherwise it is marked Provisioning. With
// --advance, the bridge's declaration is then journaled and shards 0 to N-1 are registered.
Status run(const Command& command, std::vector<TableDeclaration> declarations, const std::string& bridge_sql) {
  if (command.mode == Command::Mode::Resign) return resign(command.root);
  QV_ASSIGN_OR_RETURN(std::optional<StorageRoot> root, open_root_for_advance(command));
  QV_ASSIGN_OR_RETURN(ManifestHandle manifest, open_manifest_of(command.root));
  const std::uint16_t advance = command.advance.value_or(0);
  if (command.mode == Command::Mode::Declarations) {
    return journal_declarations(manifest, std::move(declarations), root, advance);
  }
  QV_ASSIGN_OR_RETURN(GeneratedTableDdlBridge bridge,
                      retain_bridge(manifest, command.bridge_table, command.bridge_column, bridge_sql));
  if (!command.provisioning_state && !command.advance.has_value()) return ok_status();
  // Replaces bridge with the marked copy, so the declaration journaled below comes from the
  // Provisioning state.
  QV_ASSIGN_OR_RETURN(bridge, mark_generated_table_ddl_provisioning(manifest.connection, manifest.shard_count, bridge));
  if (!command.advance.has_value()) return ok_status();
  return journal_declarations(manifest, {bridge.declaration}, root, advance);
}

int refuse(const EngineError& error) {
  std::cerr << error_kind_name(error.kind()) << ": " << error.diagnostic() << "\n";
  return kRefused;
}

int usage(const UsageError& error) {
  std::cerr << "quorvel_register_tables: " << error.message << "\n" << kUsageText;
  return kUsage;
}

// Input files are read and checked before ROOT is checked. A bad declarations or SQL file is
// therefore reported, and an engine refusal of a declaration exits 1, even when ROOT does not
// exist. --resign reads no file.
int main_with(int argc, char** argv) {
  Parsed<Command> parsed = parse_command_line(argc, argv);
  if (const UsageError* error = std::get_if<UsageError>(&parsed)) return usage(*error);
  const Command& command = std::get<Command>(parsed);

  std::vector<TableDeclaration> declarations;
  std::string bridge_sql;
  if (command.mode == Command::Mode::Declarations) {
    Parsed<Result<std::vector<TableDeclaration>>> read = read_declarations(command.declarations_file);
    if (const UsageError* error = std::get_if<UsageError>(&read)) return usage(*error);
    Result<std::vector<TableDeclaration>>& result = std::get<Result<std::vector<TableDeclaration>>>(read);
    if (!result.ok()) return refuse(result.error());
    declarations = std::move(result).value();
  } else if (command.mode == Command::Mode::Bridge) {
    std::optional<std::string> sql = read_file(command.bridge_sql_file);
    if (!sql) return usage(UsageError{"cannot read " + command.bridge_sql_file.string()});
    bridge_sql = std::move(*sql);
  }
  // Rejects a missing ROOT, or one that is a file, before any open.
  if (!std::filesystem::is_directory(command.root)) {
    return usage(UsageError{command.root.string() + " is not an existing root"});
  }
  Status done = run(command, std::move(declarations), bridge_sql);
  if (!done.ok()) return refuse(done.error());
  return 0;
}

}  // namespace
}  // namespace quorvel::tools

// Any std::exception thrown through main_with, a filesystem error for example, is printed and
// exits with status 3, apart from the codes 1 and 2.
int main(int argc, char** argv) {
  try {
    return quorvel::tools::main_with(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel_register_tables: " << failure.what() << "\n";
    return 3;
  }
}
