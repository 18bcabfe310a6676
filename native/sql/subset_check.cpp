/*
 * Holds each parsed statement of a batch to a fixed subset of statement kinds and clauses, and
 * names the first construct it refuses. check_common_subset calls check_statement once per
 * statement, giving each statement its own occurrence list that the expression checks fill with
 * the placeholders they meet. It stops at the first refusal and turns it into an Unsupported or
 * LimitExceeded error carrying the one-based statement number. Within a statement, clauses are
 * checked in a fixed order and QV_SUBSET_CHECK returns at the first failure, so that order decides
 * which feature is named and in what order placeholders are appended.
 */
#include "sql/subset_check.h"

#include <string>
#include <unordered_set>

#include "common/ascii_case.h"
#include "common/held_bytes.h"
#include "sql/expression_subset.h"
#include "sql/generated_key.h"

namespace quorvel::sql {

namespace {

using Occurrences = std::vector<PlaceholderOccurrence>;

SubsetVerdict refused(std::string_view feature) noexcept { return SubsetVerdict::refused(feature); }
SubsetVerdict accepted() noexcept { return SubsetVerdict::accepted(); }

// Evaluates the verdict once and returns it from the enclosing function when it is a refusal. The
// do/while(false) wrapper makes the macro a single statement, so it can follow an unbraced if or
// for.
#define QV_SUBSET_CHECK(expression)                  \
  do {                                               \
    SubsetVerdict qv_verdict_ = (expression);        \
    if (!qv_verdict_.ok()) return qv_verdict_;       \
  } while (false)

// An absent optional clause, such as a missing WHERE, is accepted outright; otherwise the
// expression walk starts at depth 1.
SubsetVerdict check_expression(const Expr* expression, ExpressionContext context, Occurrences& occurrences) {
  if (!expression) return accepted();
  return check_subset_expression(*expression, context, 1, occurrences);
}

// Used as the duplicate key for INSERT columns and UPDATE targets, so that a and A collide.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The INSERT column's key for duplicate detection: its text lower-cased in ASCII,
// whatever its quoting.
std::string canonical_insert_column(const Identifier& column) { return lower_ascii(column.text); }

// Accepts only a single unqualified base table with no join, ON, USING, arguments or index hint.
// UPDATE and DELETE pass false for has_joins, so only the factor's own fields decide for them.
SubsetVerdict check_table_reference(const TableFactor& factor, bool has_joins) {
  if (has_joins || factor.on || factor.has_using) return refused("joins");
  if (factor.kind != TableFactorKind::Table) return refused("derived tables or table functions");
  if (factor.name.has_schema) return refused("qualified table names");
  if (factor.has_arguments || factor.index_hint != IndexHint::None) return refused("table reference options");
  return accepted();
}

SubsetVerdict check_select(const SelectStatement& statement, Occurrences& occurrences) {
  // The query is dereferenced without a test, so a SelectStatement must always carry one.
  const Select& query = *statement.query;
  if (query.with) return refused("common table expressions");
  // Exactly one core, and it must be a plain SELECT: a compound (several cores) or a VALUES core
  // is refused.
  if (query.cores.size() != 1 || query.cores[0]->kind != SelectCoreKind::Select) {
    return refused("set operations, VALUES, or nested queries");
  }
  const SelectCore& core = *query.cores[0];
  // A WINDOW clause in the core is reported under the SELECT modifiers name.
  if (!core.windows.empty()) return refused("SELECT modifiers");
  if (core.from) {
    // A present FROM must hold at least one item, since items[0] is read next; a comma list of two
    // or more tables is refused.
    if (core.from->items.size() > 1) return refused("multiple FROM tables");
    const FromItem& item = core.from->items[0];
    QV_SUBSET_CHECK(check_table_reference(item.relation, !item.joins.empty()));
  }
  for (const ResultColumn& column : core.columns) {
    switch (column.kind) {
      case ResultColumnKind::Wildcard:
        break;
      // t.* passes, but a multi-part prefix such as s.t.* is refused.
      case ResultColumnKind::QualifiedWildcard:
        if (column.qualifier.size() != 1) return refused("qualified wildcard prefixes");
        break;
      case ResultColumnKind::Expression:
        QV_SUBSET_CHECK(check_expression(column.expr, kProjectionContext, occurrences));
        break;
    }
  }
  // WHERE and GROUP BY use the filter context, while HAVING and ORDER BY share the projection
  // context with the result columns.
  QV_SUBSET_CHECK(check_expression(core.where, kFilterContext, occurrences));
  for (const Expr* group : core.group_by) QV_SUBSET_CHECK(check_expression(group, kFilterContext, occurrences));
  QV_SUBSET_CHECK(check_expression(core.having, kProjectionContext, occurrences));
  for (const OrderingTerm& term : query.order_by) {
    // An explicit NULLS FIRST or NULLS LAST is refused; the expression itself is still checked
    // afterwards.
    if (term.nulls != NullsOrder::Unspecified) return refused("ORDER BY options");
    QV_SUBSET_CHECK(check_expression(term.expr, kProjectionContext, occurrences));
  }
  // LIMIT and OFFSET come last, so their placeholders follow every other clause's.
  if (query.limit) return check_limit_offset(*query.limit, occurrences);
  return accepted();
}

// Rows of INSERT ... VALUES, in order: each row's width, then each of its values.
SubsetVerdict check_insert_values_rows(const SelectCore& values, std::size_t column_count, Occurrences& occurrences) {
  for (const ExprList row : values.rows) {
    // Every row must be exactly as wide as the column list: for (a, b) VALUES (1, 2), (3), the
    // second row is refused.
    if (row.size() != column_count) return refused("INSERT row width mismatch");
    for (const Expr* value : row) QV_SUBSET_CHECK(check_expression(value, kValuesContext, occurrences));
  }
  return accepted();
}

// Statement-level options are refused before the column list, and the column list before the
// VALUES source, so that is the order in which refusals can surface.
SubsetVerdict check_insert(const InsertStatement& insert, Occurrences& occurrences) {
  if (insert.with) return refused("common table expressions");
  if (insert.replace_form || insert.or_action != ConflictAction::None || insert.has_alias ||
      !insert.upserts.empty() || insert.has_returning) {
    return refused("INSERT modifiers");
  }
  if (insert.table.has_schema) return refused("qualified table names");
  // Row width is measured against this list, so an INSERT without one cannot be checked.
  if (!insert.has_column_list) return refused("INSERT without an explicit column list");
  std::unordered_set<std::string> seen;
  for (const Identifier& column : insert.columns) {
    // The key ignores quoting and ASCII case, so INSERT INTO t (a, "A") is refused.
    if (!seen.insert(canonical_insert_column(column)).second) return refused("duplicate INSERT columns");
  }
  if (!insert.source) return refused("INSERT without VALUES");
  const Select& source = *insert.source;
  // ORDER BY or LIMIT attached to the VALUES source is refused as well.
  if (source.with || !source.order_by.empty() || source.limit) return refused("INSERT source query clauses");
  if (source.cores.size() != 1 || source.cores[0]->kind != SelectCoreKind::Values) {
    return refused("INSERT sources other than VALUES");
  }
  return check_insert_values_rows(*source.cores[0], insert.columns.size(), occurrences);
}

SubsetVerdict check_update(const UpdateStatement& update, Occurrences& occurrences) {
  if (update.with) return refused("common table expressions");
  if (update.or_action != ConflictAction::None || update.from || update.has_returning || !update.order_by.empty() ||
      update.limit) {
    return refused("UPDATE modifiers");
  }
  QV_SUBSET_CHECK(check_table_reference(update.table, false));
  std::unordered_set<std::string> seen;
  for (const Assignment& assignment : update.assignments) {
    if (assignment.tuple) return refused("tuple UPDATE assignments");
    // A non-tuple assignment is assumed to have at least one column. SET a = 1, A = 2 is refused
    // as a duplicate.
    if (!seen.insert(lower_ascii(assignment.columns[0].text)).second) {
      return refused("duplicate UPDATE assignment targets");
    }
    QV_SUBSET_CHECK(check_expression(assignment.value, kFilterContext, occurrences));
  }
  // WHERE is checked after every assignment, so its placeholders follow theirs.
  return check_expression(update.where, kFilterContext, occurrences);
}

SubsetVerdict check_delete(const DeleteStatement& deletion, Occurrences& occurrences) {
  if (deletion.with) return refused("common table expressions");
  if (!deletion.order_by.empty() || deletion.has_returning || deletion.limit) return refused("DELETE modifiers");
  QV_SUBSET_CHECK(check_table_reference(deletion.table, false));
  return check_expression(deletion.where, kFilterContext, occurrences);
}

// Unwraps any depth of nesting, e.g. ((5)) to 5. The argument must be non-null.
const Expr* strip_parentheses(const Expr* expression) noexcept {
  while (const auto* paren = expression->as<ParenExpr>()) expression = paren->inner;
  return expression;
}

bool is_numeric_literal(const Expr& expression) noexcept {
  const auto* literal = expression.as<LiteralExpr>();
  return literal && (literal->literal == LiteralKind::Integer || literal->literal == LiteralKind::Float);
}

// Accepts any literal except a blob, or a unary + or - applied to a numeric literal, with
// parentheses allowed around either. So DEFAULT (-(3)) and DEFAULT 'x' pass, while DEFAULT x'00',
// DEFAULT -'x' and DEFAULT 1+2 are refused. A placeholder gets its own refusal name.
SubsetVerdict check_default_value(const Expr& value) {
  const Expr& stripped = *strip_parentheses(&value);
  if (const auto* literal = stripped.as<LiteralExpr>()) {
    return literal->literal == LiteralKind::Blob ? refused("literal form") : accepted();
  }
  if (stripped.kind == ExprKind::Placeholder) return refused(kSchemaPlaceholders);
  if (const auto* unary = stripped.as<UnaryExpr>();
      unary && (unary->op == UnaryOperator::Plus || unary->op == UnaryOperator::Minus) &&
      is_numeric_literal(*strip_parentheses(unary->operand))) {
    return accepted();
  }
  return refused("DEFAULT expressions other than literals");
}

// CHECK holds columns but no placeholders or aggregates; an ON CONFLICT clause on a CHECK
// constraint changes how it is enforced.
SubsetVerdict check_subset_check_constraint(const Expr& expression, bool has_enforcement_modifier) {
  if (has_enforcement_modifier) return refused("CHECK enforcement modifiers");
  // The occurrence list exists only to satisfy the walker's signature and is discarded.
  Occurrences unused;
  return check_subset_expression(expression, kCheckContext, 1, unused);
}

// PRIMARY KEY, UNIQUE and CREATE INDEX columns: plain column names, ASC or DESC.
SubsetVerdict check_index_columns(std::span<const OrderingTerm> columns) {
  // Only a bare column name passes. An explicit NULLS order is refused; ASC and DESC are not
  // examined here.
  for (const OrderingTerm& column : columns) {
    if (column.nulls != NullsOrder::Unspecified) return refused("index column options");
    if (column.expr->kind != ExprKind::Identifier) return refused("expression indexes");
  }
  return accepted();
}

// A [NOT] DEFERRABLE clause is a characteristic of the constraint it follows, past that
// constraint's own AUTOINCREMENT and ON CONFLICT options.
SubsetVerdict check_deferrable_option(std::span<const ColumnOption> options, std::size_t at) {
  // Walks backwards from the option just before `at`, skipping AUTOINCREMENT and ON CONFLICT, to
  // find the constraint that owns the clause. Every path ends in a refusal, named after a PRIMARY
  // KEY or UNIQUE owner and generic otherwise, including when nothing precedes it. E.g. [PRIMARY
  // KEY, AUTOINCREMENT, DEFERRABLE] with at = 2 skips index 1 and yields "PRIMARY KEY options".
  for (std::size_t i = at; i-- > 0;) {
    switch (options[i].kind) {
      case ColumnOptionKind::Autoincrement:
      case ColumnOptionKind::OnConflict:
        continue;
      case ColumnOptionKind::PrimaryKey:
        return refused("PRIMARY KEY options");
      case ColumnOptionKind::Unique:
        return refused("UNIQUE constraint options");
      default:
        return refused("column option");
    }
  }
  return refused("column option");
}

// Judges options[at] on its own, except DEFERRABLE, which needs the options before it.
SubsetVerdict check_column_option(std::span<const ColumnOption> options, std::size_t at) {
  const ColumnOption& option = options[at];
  switch (option.kind) {
    case ColumnOptionKind::Null:
    case ColumnOptionKind::NotNull:
      return option.named ? refused("named NULL or DEFAULT column options") : accepted();
    case ColumnOptionKind::Default:
      if (option.named) return refused("named NULL or DEFAULT column options");
      return check_default_value(*option.expr);
    case ColumnOptionKind::PrimaryKey:
    // Column-level PRIMARY KEY and UNIQUE pass without further checks here.
    case ColumnOptionKind::Unique:
      return accepted();
    case ColumnOptionKind::Check:
      return check_subset_check_constraint(*option.expr, false);
    case ColumnOptionKind::Deferrable:
      return check_deferrable_option(options, at);
    default:
      return refused("column option");
  }
}

SubsetVerdict check_table_constraint(const TableConstraint& constraint) {
  switch (constraint.kind) {
    case TableConstraintKind::PrimaryKey:
      // A table-level PRIMARY KEY may carry neither an ON CONFLICT action nor AUTOINCREMENT.
      if (constraint.conflict != ConflictAction::None || constraint.autoincrement) return refused("PRIMARY KEY options");
      return check_index_columns(constraint.columns);
    case TableConstraintKind::Unique:
      if (constraint.conflict != ConflictAction::None) return refused("UNIQUE constraint options");
      return check_index_columns(constraint.columns);
    case TableConstraintKind::ForeignKey:
      return refused("foreign keys");
    case TableConstraintKind::Check:
      // An ON CONFLICT action on a table CHECK counts as an enforcement modifier and is refused.
      return check_subset_check_constraint(*constraint.check, constraint.conflict != ConflictAction::None);
    case TableConstraintKind::ConstraintName:
      return refused("table constraint");
  }
  // Reached only for a kind value outside the listed enumerators.
  return refused("table constraint");
}

// Table-wide options are refused first. recognize_generated_key then runs before any column is
// examined, so a refused recognition stops the check right there.
SubsetVerdict check_create_table(std::size_t statement_index, const CreateTableStatement& table) {
  if (table.temporary) return refused("CREATE TABLE modifiers");
  if (table.as_query) return refused("CREATE TABLE source or lifecycle clauses");
  if (table.without_rowid || table.strict) return refused("SQLite-specific CREATE TABLE options");
  if (table.name.has_schema) return refused("qualified table names");
  if (table.columns.empty()) return refused("CREATE TABLE without columns");
  const GeneratedKeyRecognition recognition = recognize_generated_key(statement_index, table);
  if (recognition.answer == GeneratedKeyAnswer::Refused) return refused("generated-key declaration");
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& column = table.columns[c];
    if (!column.type) return refused("columns without an explicit type");
    for (std::size_t o = 0; o < column.options.size(); ++o) {
      // The one option identified by column index and option position bypasses
      // check_column_option; every other option is checked in order. E.g. intent column 0,
      // position 1 skips only the first column's second option.
      const bool recognized_key = recognition.intent && recognition.intent->column_index == c &&
                                  recognition.intent->option_position == o;
      if (!recognized_key) QV_SUBSET_CHECK(check_column_option(column.options, o));
    }
  }
  for (const TableConstraint& constraint : table.constraints) QV_SUBSET_CHECK(check_table_constraint(constraint));
  return accepted();
}

SubsetVerdict check_create_index(const CreateIndexStatement& index) {
  // An index must be named. A partial index (WHERE) is refused before its columns are checked.
  if (!index.has_name) return refused("unnamed indexes");
  if (index.name.has_schema) return refused("qualified index names");
  if (index.table.has_schema) return refused("qualified table names");
  if (index.where) return refused("CREATE INDEX options");
  return check_index_columns(index.columns);
}

SubsetVerdict check_begin(const BeginStatement& begin) {
  if (begin.start_transaction) return refused("START TRANSACTION");
  if (begin.modifier != BeginModifier::None || begin.has_modes || begin.has_name) {
    return refused("transaction modes or procedural blocks");
  }
  // BEGIN TRAN is refused; other keyword forms pass when nothing else is set.
  if (begin.keyword == TransactionKeyword::Tran) return refused("BEGIN TRAN");
  return accepted();
}

SubsetVerdict check_commit(const CommitStatement& commit) {
  if (commit.end_form || commit.has_chain || commit.has_name || commit.keyword == TransactionKeyword::Tran) {
    return refused("COMMIT modifiers");
  }
  return accepted();
}

SubsetVerdict check_rollback(const RollbackStatement& rollback) {
  if (rollback.has_chain || rollback.has_savepoint || rollback.has_name ||
      rollback.keyword == TransactionKeyword::Tran) {
    return refused("ROLLBACK modifiers or savepoints");
  }
  return accepted();
}

// statement_index is passed only to CREATE TABLE, for generated-key recognition. Only SELECT,
// INSERT, UPDATE and DELETE receive the occurrence list; any other type is refused as "statement
// type".
SubsetVerdict check_statement(std::size_t statement_index, const Statement& statement, Occurrences& occurrences) {
  switch (statement.type) {
    case StatementType::Select: return check_select(*statement.as<SelectStatement>(), occurrences);
    case StatementType::Insert: return check_insert(*statement.as<InsertStatement>(), occurrences);
    case StatementType::Update: return check_update(*statement.as<UpdateStatement>(), occurrences);
    case StatementType::Delete: return check_delete(*statement.as<DeleteStatement>(), occurrences);
    case StatementType::CreateTable: return check_create_table(statement_index, *statement.as<CreateTableStatement>());
    case StatementType::CreateIndex: return check_create_index(*statement.as<CreateIndexStatement>());
    case StatementType::Begin: return check_begin(*statement.as<BeginStatement>());
    case StatementType::Commit: return check_commit(*statement.as<CommitStatement>());
    case StatementType::Rollback: return check_rollback(*statement.as<RollbackStatement>());
    default: return refused("statement type");
  }
}

#undef QV_SUBSET_CHECK

}  // namespace

std::size_t CheckedSqlBatch::held_bytes() const noexcept {
  // Counts the parse, the outer list's storage, each inner list's storage and each occurrence's
  // text.
  std::size_t bytes = parsed.held_bytes() + quorvel::held_bytes(placeholder_occurrences);
  for (const std::vector<PlaceholderOccurrence>& statement : placeholder_occurrences) {
    bytes += quorvel::held_bytes(statement);
    for (const PlaceholderOccurrence& occurrence : statement) bytes += quorvel::held_bytes(occurrence.text);
  }
  return bytes;
}

// The batch is taken by value and moved into the result, so the statement views returned later
// remain tied to the parse that owns them.
Result<CheckedSqlBatch> check_common_subset(ParsedSqlBatch batch) {
  const std::span<const Statement* const> statements = batch.statements();
  std::vector<std::vector<PlaceholderOccurrence>> occurrences;
  occurrences.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Occurrences statement_occurrences;
    const SubsetVerdict verdict = check_statement(i, *statements[i], statement_occurrences);
    if (!verdict.ok()) {
      // Reports the index one-based: statement 0 is reported as "statement 1".
      const std::string n = std::to_string(i + 1);
      // A depth refusal becomes LimitExceeded naming kSubsetExpressionDepthLimit; any other
      // refusal becomes Unsupported naming the feature.
      if (verdict.too_deep_refusal()) {
        return EngineError::limit_exceeded("statement " + n + " exceeds the common SQL expression depth limit of " +
                                           std::to_string(kSubsetExpressionDepthLimit));
      }
      return EngineError::unsupported("statement " + n + " is outside the common SQL subset: " +
                                      std::string(verdict.feature()));
    }
    // A list is appended only after its statement passes, so on success there is one list per
    // statement, in statement order.
    occurrences.push_back(std::move(statement_occurrences));
  }
  return CheckedSqlBatch{std::move(batch), std::move(occurrences)};
}

}  // namespace quorvel::sql
