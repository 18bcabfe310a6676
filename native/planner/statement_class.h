// Statement classes: what each of the nine statement forms of the common subset does
// (read, write, schema or session statement) and which one it is. Pure functions.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/ast.h"

namespace quorvel {

enum class StatementBehavior : std::uint8_t { Read = 0, Write = 1, Schema = 2, Session = 3 };

// Write: 0 INSERT, 1 UPDATE, 2 DELETE; Schema: 0 CREATE TABLE, 1 CREATE INDEX; Session:
// 0 BEGIN, 1 COMMIT, 2 ROLLBACK; unused (0) for a read.
enum class StatementKind : std::uint8_t {
  Insert = 0,
  Update = 1,
  Delete = 2,
  CreateTable = 0,
  CreateIndex = 1,
  Begin = 0,
  Commit = 1,
  Rollback = 2,
  None = 0,
};

struct StatementClass {
  StatementBehavior behavior = StatementBehavior::Read;
  StatementKind kind = StatementKind::None;
  bool operator==(const StatementClass&) const = default;
};

// Internal "validated SQL contains an unclassified statement type" for any other form.
Result<StatementClass> classify_statement(const sql::Statement& statement);

}  // namespace quorvel
