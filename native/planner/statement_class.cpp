/*
 * Maps each of the nine statement types the subset allows to a behavior (read, write, schema or
 * session) and a kind within that behavior. Any other type yields an internal error.
 */
#include "planner/statement_class.h"

namespace quorvel {

Result<StatementClass> classify_statement(const sql::Statement& statement) {
  switch (statement.type) {
    case sql::StatementType::Select:
      // SELECT has only one form, so its kind is None. None shares the value 0 with Insert,
      // CreateTable and Begin, so a kind means something only together with its behavior.
      return StatementClass{StatementBehavior::Read, StatementKind::None};
    case sql::StatementType::Insert:
      return StatementClass{StatementBehavior::Write, StatementKind::Insert};
    case sql::StatementType::Update:
      return StatementClass{StatementBehavior::Write, StatementKind::Update};
    case sql::StatementType::Delete:
      return StatementClass{StatementBehavior::Write, StatementKind::Delete};
    case sql::StatementType::CreateTable:
      return StatementClass{StatementBehavior::Schema, StatementKind::CreateTable};
    case sql::StatementType::CreateIndex:
      return StatementClass{StatementBehavior::Schema, StatementKind::CreateIndex};
    case sql::StatementType::Begin:
      return StatementClass{StatementBehavior::Session, StatementKind::Begin};
    case sql::StatementType::Commit:
      return StatementClass{StatementBehavior::Session, StatementKind::Commit};
    case sql::StatementType::Rollback:
      return StatementClass{StatementBehavior::Session, StatementKind::Rollback};
    default:
      // Reaching this means validation let an unexpected type through, which is why it is internal
      // rather than a user error.
      return EngineError::internal("validated SQL contains an unclassified statement type");
  }
}

}  // namespace quorvel
