/*
 * Decides whether a CREATE TABLE declares a generated key in the single accepted shape. It returns
 * None when no column carries a generated-value option, Refused for every other shape, and
 * Recognized with the table, the column and their positions otherwise. It first collects the
 * columns that carry AUTOINCREMENT or generated-column options and requires exactly one. It then
 * requires that the only primary key is a column option on that column, and that the column reads
 * exactly INTEGER PRIMARY KEY AUTOINCREMENT, with no constraint names, sort order, IF NOT EXISTS
 * or schema.
 */
#include "sql/generated_key.h"

#include <utility>
#include <vector>

#include "common/ascii_case.h"

namespace quorvel::sql {

namespace {

// Generated columns share the Other form, so they fail the shape check instead of being ignored.
enum class GeneratedKeyForm : std::uint8_t { Autoincrement, Other };

struct ClassifiedOption {
  std::size_t position;
  GeneratedKeyForm form;
};

struct PrimaryKeyOption {
  std::size_t column_index;
  std::size_t position;
};

// The options of one column that declare a generated value: AUTOINCREMENT, and generated
// columns (GENERATED ALWAYS AS / AS), which count as another form.
std::vector<ClassifiedOption> classify_generated_column_options(const ColumnDef& column) {
  std::vector<ClassifiedOption> found;
  for (std::size_t i = 0; i < column.options.size(); ++i) {
    const ColumnOptionKind kind = column.options[i].kind;
    // A column with both options yields two entries, which the later single-option check refuses.
    if (kind == ColumnOptionKind::Autoincrement) found.push_back({i, GeneratedKeyForm::Autoincrement});
    if (kind == ColumnOptionKind::Generated) found.push_back({i, GeneratedKeyForm::Other});
  }
  return found;
}

std::vector<std::size_t> collect_primary_key_options(const ColumnDef& column) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < column.options.size(); ++i) {
    if (column.options[i].kind == ColumnOptionKind::PrimaryKey) positions.push_back(i);
  }
  return positions;
}

std::vector<PrimaryKeyOption> collect_primary_key_options_chained(const CreateTableStatement& table) {
  std::vector<PrimaryKeyOption> found;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    for (const std::size_t position : collect_primary_key_options(table.columns[c])) {
      found.push_back({c, position});
    }
  }
  return found;
}

// The declared type is the single unquoted word INTEGER, any ASCII case (SQLite's rowid
// alias rule), without a display width.
bool is_plain_integer_type(const TypeName* type) noexcept {
  // INTEGER(10) has arguments and UNSIGNED INTEGER has two words, so both are refused, as is any
  // other single word.
  if (!type || type->words.size() != 1 || !type->arguments.empty()) return false;
  const Identifier& word = type->words[0];
  return !word.quoted() && equals_ascii_nocase(word.text, "INTEGER");
}

}  // namespace

GeneratedKeyRecognition recognize_generated_key(std::uint64_t statement_index, const CreateTableStatement& table) {
  const GeneratedKeyRecognition kRefused{GeneratedKeyAnswer::Refused, std::nullopt};

  // Only the first candidate column is kept. Later ones just raise the count, which then refuses
  // the table.
  std::size_t candidate = 0;
  std::size_t candidates = 0;
  std::vector<ClassifiedOption> candidate_options;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    std::vector<ClassifiedOption> options = classify_generated_column_options(table.columns[c]);
    if (options.empty()) continue;
    if (++candidates == 1) {
      candidate = c;
      candidate_options = std::move(options);
    }
  }
  // No generated-value option at all: the answer is None and there is no intent.
  if (candidates == 0) return {};
  if (candidates > 1 || table.if_not_exists) return kRefused;
  for (const TableConstraint& constraint : table.constraints) {
    // A table-level PRIMARY KEY is refused even when it names the candidate column.
    if (constraint.kind == TableConstraintKind::PrimaryKey) return kRefused;
  }
  const std::vector<PrimaryKeyOption> primary_keys = collect_primary_key_options_chained(table);
  // Counts PRIMARY KEY options across all columns, so a second one anywhere, even on the same
  // column, is refused.
  if (primary_keys.size() != 1 || primary_keys[0].column_index != candidate) return kRefused;

  const ColumnDef& column = table.columns[candidate];
  const ColumnOption& primary_key = column.options[primary_keys[0].position];
  // A PRIMARY KEY carrying a constraint name is refused.
  if (primary_key.named) return kRefused;
  if (!is_plain_integer_type(column.type)) return kRefused;
  // Exactly PRIMARY KEY then AUTOINCREMENT. An explicit ASC or DESC is refused too: the
  // shape is exact, and INTEGER PRIMARY KEY DESC is not SQLite's rowid alias.
  if (column.options.size() != 2 || primary_keys[0].position != 0 ||
      primary_key.order != SortOrder::Unspecified || candidate_options.size() != 1 ||
      candidate_options[0].position != 1 || candidate_options[0].form != GeneratedKeyForm::Autoincrement ||
      column.options[1].named) {
    // For example, id INTEGER PRIMARY KEY NOT NULL AUTOINCREMENT has three options and is refused
    // here.
    return kRefused;
  }
  // A schema-qualified table name is refused.
  if (table.name.has_schema) return kRefused;

  GeneratedKeyIntent intent;
  // Always 1, because the shape check fixed AUTOINCREMENT at option position 1.
  intent.option_position = 1;
  intent.table_name = std::string(table.name.name.text);
  intent.column_name = std::string(column.name.text);
  intent.statement_index = statement_index;
  intent.column_index = candidate;
  return {GeneratedKeyAnswer::Recognized, std::move(intent)};
}

}  // namespace quorvel::sql
