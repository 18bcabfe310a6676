// Generated-key recognition: the one accepted declaration of a system-generated key in
// CREATE TABLE is a column `name INTEGER PRIMARY KEY AUTOINCREMENT` with nothing else on
// it and no other primary key. Any other generated-value declaration is refused, never
// ignored. Pure function of the statement tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/ast.h"

namespace quorvel::sql {

struct GeneratedKeyIntent {
  std::uint64_t option_position = 1;  // of AUTOINCREMENT among the column's options
  std::string table_name;             // identifier text, without quotes
  std::string column_name;
  std::uint64_t statement_index = 0;  // in its batch, from 0
  std::uint64_t column_index = 0;     // in the table's column list, from 0
};

enum class GeneratedKeyAnswer : std::uint8_t { None, Refused, Recognized };

struct GeneratedKeyRecognition {
  GeneratedKeyAnswer answer = GeneratedKeyAnswer::None;
  std::optional<GeneratedKeyIntent> intent;  // with Recognized only
};

GeneratedKeyRecognition recognize_generated_key(std::uint64_t statement_index, const CreateTableStatement& table);

}  // namespace quorvel::sql
