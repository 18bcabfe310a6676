/*
 * Works out, for one statement of a normalized batch, which catalog table it addresses and which
 * shard-key values confine it. infer_shard_keys checks the statement index and the bound-parameter
 * count, finds the logical database, then dispatches by statement type. SELECT, UPDATE and DELETE
 * go through infer_single_table_keys, which resolves the one table and walks the WHERE clause with
 * collect_where_shard_keys. INSERT goes through infer_insert_keys, which reads the shard-key
 * column of each VALUES row. Values come from extract_shard_key_value with an InferenceContext
 * carrying the batch, the parameters and the statement index, and shapes outside the expected
 * forms return the internal inconsistency error.
 */
#include "planner/shard_key_inference.h"

#include <string>
#include <utility>

#include "planner/shard_key_extraction.h"
#include "planner/sql_names.h"

namespace quorvel {
namespace {

using sql::Expr;

// A WHERE clause's key set: unconstrained (none), or pairwise distinct values; the empty
// list matches no row.
using KeySet = std::optional<std::vector<ShardKeyValue>>;

// What decides whether an expression is the shard-key column.
struct KeyColumn {
  // A reference into the statement's table factor, so a KeyColumn must not outlive the factor it
  // was built from.
  const sql::Identifier& qualifier;  // the alias, else the table name
  // The catalog's shard-key column name, matched against written names with names_column.
  std::string_view name;
  ShardKeyType type;
};

// The default ShardKeyInference: no table id, no keys, key type None and kind NoTable.
ShardKeyInference no_table() { return ShardKeyInference{}; }

// An unsharded table keeps its id, but its key type stays None because no key routes it.
ShardKeyInference global_table(std::int64_t table_id) {
  return ShardKeyInference{table_id, {}, ShardKeyType::None, ShardKeyInferenceKind::GlobalTable};
}

// A sharded table whose statement pins no key: table id and key type are set and the key list is
// empty.
ShardKeyInference unconstrained(const TableCatalogEntry& table) {
  return ShardKeyInference{table.table_id, {}, table.placement.shard_key_type, ShardKeyInferenceKind::Unconstrained};
}

// Parentheses are stripped first, so (t.k) counts as t.k. A bare name matches through
// names_column. A two-part name must also name the alias or the table through same_canonical_name.
// Any other expression, including a name with three parts, is not the column.
bool is_shard_key_column(const Expr& expression, const KeyColumn& key) noexcept {
  const Expr& stripped = strip_parentheses(expression);
  if (const auto* name = stripped.as<sql::IdentifierExpr>()) return names_column(name->name, key.name);
  if (const auto* compound = stripped.as<sql::CompoundIdentifierExpr>()) {
    return compound->parts.size() == 2 && same_canonical_name(compound->parts[0], key.qualifier) &&
           names_column(compound->parts[1], key.name);
  }
  return false;
}

// A non-constant value leaves the column unconstrained (nullopt). A NULL gives the empty set,
// since key = NULL matches no row. A constant gives a one-element set. Extraction errors
// propagate.
Result<KeySet> shard_key_set_from_value(const Expr& value, const KeyColumn& key, const InferenceContext& context) {
  QV_ASSIGN_OR_RETURN(ExtractedKey extracted, extract_shard_key_value(value, key.type, context));
  switch (extracted.outcome) {
    case ExtractedKey::Outcome::NotConstant:
      return KeySet();
    case ExtractedKey::Outcome::Null:
      return KeySet(std::in_place);
    case ExtractedKey::Outcome::Value:
      break;
  }
  KeySet set(std::in_place);
  set->push_back(std::move(extracted.value));
  return set;
}

// A linear scan with ShardKeyValue equality, so intersecting and uniting sets cost time quadratic
// in their sizes.
bool contains(const std::vector<ShardKeyValue>& keys, const ShardKeyValue& key) noexcept {
  for (const ShardKeyValue& candidate : keys) {
    if (candidate == key) return true;
  }
  return false;
}

// a's elements, in a's order, that are also in b.
void intersect_shard_key_sets(std::vector<ShardKeyValue>& a, const std::vector<ShardKeyValue>& b) {
  // erase_if keeps a's order, and a stays pairwise distinct. Example: a = [1, 2, 3] and b = [3, 1]
  // give [1, 3].
  std::erase_if(a, [&](const ShardKeyValue& key) { return !contains(b, key); });
}

// a, then each element of b not yet present, in b's order.
void unite_shard_key_sets(std::vector<ShardKeyValue>& a, std::vector<ShardKeyValue>& b) {
  // b's moved elements are left in a moved-from state, and the caller drops b right after.
  // Example: a = [1, 2] and b = [2, 3] give [1, 2, 3].
  for (ShardKeyValue& key : b) {
    if (!contains(a, key)) a.push_back(std::move(key));
  }
}

// The depth of AND and OR nesting is bounded by the common subset's expression depth limit.
Result<KeySet> collect_where_shard_keys(const Expr& expression, const KeyColumn& key, const InferenceContext& context) {
  // Any expression that is not binary yields no constraint, so a key set narrows only where the
  // shape is proven.
  const Expr& e = strip_parentheses(expression);
  const auto* binary = e.as<sql::BinaryExpr>();
  if (!binary) return KeySet();
  switch (binary->op) {
    case sql::BinaryOperator::Equal:
      // Either operand may be the column, so k = 5 and 5 = k both work. The left operand is tried
      // first.
      if (is_shard_key_column(*binary->left, key)) return shard_key_set_from_value(*binary->right, key, context);
      if (is_shard_key_column(*binary->right, key)) return shard_key_set_from_value(*binary->left, key, context);
      return KeySet();
    case sql::BinaryOperator::And: {
      QV_ASSIGN_OR_RETURN(KeySet left, collect_where_shard_keys(*binary->left, key, context));
      QV_ASSIGN_OR_RETURN(KeySet right, collect_where_shard_keys(*binary->right, key, context));
      // Both sides are evaluated before either is checked, so an error in either side surfaces. An
      // unconstrained side does not widen the other: k = 1 AND x > 0 gives {1}. Two constrained
      // sides are intersected: k = 1 AND k = 2 gives the empty set, which becomes NoMatch.
      if (!left) return right;
      if (!right) return left;
      intersect_shard_key_sets(*left, *right);
      return left;
    }
    case sql::BinaryOperator::Or: {
      QV_ASSIGN_OR_RETURN(KeySet left, collect_where_shard_keys(*binary->left, key, context));
      QV_ASSIGN_OR_RETURN(KeySet right, collect_where_shard_keys(*binary->right, key, context));
      // One unconstrained side frees the whole OR, because k = 1 OR x > 0 can match any key.
      // Otherwise the sides are united: k = 1 OR k = 2 gives {1, 2}, and a k = NULL side adds
      // nothing.
      if (!left || !right) return KeySet();
      unite_shard_key_sets(*left, *right);
      return left;
    }
    default:
      // Every other binary operator leaves the key unconstrained.
      return KeySet();
  }
}

ShardKeyInference keyed_inference(const TableCatalogEntry& table, std::vector<ShardKeyValue> keys,
                                  ShardKeyInferenceKind kind) {
  // Callers choose the kind from the key count. The key type comes from the table placement, not
  // from the keys.
  return ShardKeyInference{table.table_id, std::move(keys), table.placement.shard_key_type, kind};
}

// The catalog table a one-identifier name stands for in the selected database.
Result<const TableCatalogEntry*> resolve_table(const sql::ObjectName& name, std::string_view database_name,
                                               const LogicalCatalog& catalog) {
  // The common subset excludes a schema-qualified name, so meeting one here is internal rather
  // than a user error.
  if (name.has_schema) return shard_key_inference_inconsistency_error();
  CatalogNameBuffer buffer;
  // An unquoted name is lowered into buffer, and the view may point into it, so buffer must stay
  // alive while canonical is used.
  const std::optional<std::string_view> canonical = canonical_table_name(name.name, buffer);
  // A name that cannot be a catalog identifier cannot name any table, so it gets the absent-table
  // message.
  if (!canonical) return EngineError::invalid_query(kAbsentTableMessage);
  QV_ASSIGN_OR_RETURN(const TableCatalogEntry* table, resolve_catalog_table(catalog, database_name, *canonical));
  // A null table with no error means the name is well formed but unknown in this database.
  if (table == nullptr) return EngineError::invalid_query(kAbsentTableMessage);
  return table;
}

Result<ShardKeyInference> infer_single_table_keys(const sql::TableFactor& factor, bool has_joins, const Expr* where,
                                                  std::string_view database_name, const LogicalCatalog& catalog,
                                                  const InferenceContext& context) {
  // Only a plain table reaches key inference: no joins, no other factor kind and no arguments.
  if (has_joins || factor.kind != sql::TableFactorKind::Table || factor.has_arguments) {
    return shard_key_inference_inconsistency_error();
  }
  QV_ASSIGN_OR_RETURN(const TableCatalogEntry* table, resolve_table(factor.name, database_name, catalog));
  // An unsharded table needs no keys, whatever its WHERE clause says.
  if (!table->placement.is_sharded()) return global_table(table->table_id);
  if (where == nullptr) return unconstrained(*table);
  // With an alias, only that alias qualifies the column. Under FROM t AS a, a.k is the key column
  // but t.k is not.
  const KeyColumn key{factor.has_alias ? factor.alias : factor.name.name, table->placement.shard_key_column,
                      table->placement.shard_key_type};
  QV_ASSIGN_OR_RETURN(KeySet keys, collect_where_shard_keys(*where, key, context));
  if (!keys) return unconstrained(*table);
  // Example: WHERE k = 1 OR k = 2 gives two keys and SeveralKeys. WHERE k = 1 AND k = 2 gives none
  // and NoMatch.
  const ShardKeyInferenceKind kind = keys->empty()       ? ShardKeyInferenceKind::NoMatch
                                     : keys->size() == 1 ? ShardKeyInferenceKind::OneKey
                                                         : ShardKeyInferenceKind::SeveralKeys;
  return keyed_inference(*table, std::move(*keys), kind);
}

Result<ShardKeyInference> infer_select_keys(const sql::SelectStatement& select, std::string_view database_name,
                                            const LogicalCatalog& catalog, const InferenceContext& context) {
  const sql::Select& query = *select.query;
  // Only a single plain SELECT core without WITH is handled. Compound selects, CTEs and VALUES
  // cores count as inconsistent.
  if (query.with || query.cores.size() != 1 || query.cores[0]->kind != sql::SelectCoreKind::Select) {
    return shard_key_inference_inconsistency_error();
  }
  const sql::SelectCore& core = *query.cores[0];
  // A SELECT without FROM touches no table.
  if (core.from == nullptr) return no_table();
  if (core.from->items.size() != 1) return shard_key_inference_inconsistency_error();
  const sql::FromItem& item = core.from->items[0];
  // Passing whether joins are present lets infer_single_table_keys refuse a joined FROM.
  return infer_single_table_keys(item.relation, !item.joins.empty(), core.where, database_name, catalog, context);
}

// INSERT: one key per VALUES row when every row's key is a constant.
Result<ShardKeyInference> infer_insert_keys(const sql::InsertStatement& insert, std::string_view database_name,
                                            const LogicalCatalog& catalog, const InferenceContext& context) {
  QV_ASSIGN_OR_RETURN(const TableCatalogEntry* table, resolve_table(insert.table, database_name, catalog));
  if (!table->placement.is_sharded()) return global_table(table->table_id);

  const std::string_view key_column = table->placement.shard_key_column;
  // position starts at the column count, which serves as the not-found marker. The first listed
  // column that names the key wins.
  std::size_t position = insert.columns.size();
  for (std::size_t i = 0; i < insert.columns.size(); ++i) {
    if (names_column(insert.columns[i], key_column)) {
      position = i;
      break;
    }
  }
  // With no column list, or with the key column left out, no row value can be tied to the key. The
  // insert is then unconstrained, and planning decides later whether a generated key covers it.
  if (!insert.has_column_list || position == insert.columns.size()) return unconstrained(*table);

  const sql::Select* source = insert.source;
  // The source must be one non-empty VALUES core. Any other source counts as inconsistent.
  if (source == nullptr || source->cores.size() != 1 || source->cores[0]->kind != sql::SelectCoreKind::Values ||
      source->cores[0]->rows.empty()) {
    return shard_key_inference_inconsistency_error();
  }
  const auto rows = source->cores[0]->rows;
  for (const sql::ExprList row : rows) {
    // Every row is checked for reaching the key position before any value is read, so one short
    // row fails the whole statement.
    if (position >= row.size()) return shard_key_inference_inconsistency_error();
  }

  const ShardKeyType key_type = table->placement.shard_key_type;
  std::vector<ShardKeyValue> keys;
  keys.reserve(rows.size());
  bool every_row_constant = true;
  for (const sql::ExprList row : rows) {
    QV_ASSIGN_OR_RETURN(ExtractedKey extracted, extract_shard_key_value(*row[position], key_type, context));
    switch (extracted.outcome) {
      case ExtractedKey::Outcome::Null:
        // A NULL key is refused at once, even after a non-constant row. The statement number is
        // 1-based, so index 0 reports statement 1.
        return EngineError(ErrorKind::NotNullViolation, "statement " + std::to_string(context.statement_index + 1) +
                                                              " supplies NULL for its non-null shard key");
      case ExtractedKey::Outcome::NotConstant:
        every_row_constant = false;  // later rows may still fail
        break;
      case ExtractedKey::Outcome::Value:
        // Once a non-constant row is seen, no more keys are collected. Extraction still runs on
        // the later rows so that a NULL or an error in them still surfaces.
        if (every_row_constant) keys.push_back(std::move(extracted.value));
        break;
    }
  }
  // A single non-constant row makes the whole insert unconstrained and drops the keys gathered so
  // far.
  if (!every_row_constant) return unconstrained(*table);
  // One distinct value exactly when every key equals the first.
  bool one_value = true;
  // Duplicates are kept: VALUES (1), (1) gives [1, 1] with OneKey, and (1), (2), (1) gives [1, 2,
  // 1] with SeveralKeys. keys is non-empty here, because rows is non-empty and each row added one
  // value.
  for (const ShardKeyValue& key : keys) one_value = one_value && key == keys.front();
  return keyed_inference(*table, std::move(keys),
                         one_value ? ShardKeyInferenceKind::OneKey : ShardKeyInferenceKind::SeveralKeys);
}

}  // namespace

EngineError shard_key_inference_inconsistency_error() {
  return EngineError::internal("normalized SQL metadata is inconsistent during shard-key inference");
}

Result<ShardKeyInference> infer_shard_keys(const LogicalCatalog& catalog, std::int64_t database_id,
                                           const sql::NormalizedBatch& batch, std::size_t statement_index,
                                           std::span<const SqlValue> params) {
  const auto statements = batch.statements();
  // An index past the batch is the caller's error (InvalidArgument). A valid index with no
  // parameter metadata is internal.
  if (statement_index >= statements.size()) {
    return EngineError::invalid_argument(kStatementIndexOutsideBatch);
  }
  if (statement_index >= batch.statement_parameters.size()) return shard_key_inference_inconsistency_error();
  const std::uint64_t required = batch.statement_parameters[statement_index].parameter_count;
  // The bound count must match exactly, so extra parameters are refused too. Example: index 0 with
  // 2 placeholders and 3 params reports "statement 1 requires exactly 2 bound parameters".
  if (params.size() != required) {
    return EngineError::invalid_argument("statement " + std::to_string(statement_index + 1) + " requires exactly " +
                                         std::to_string(required) + " bound parameters for shard-key inference");
  }
  const LogicalDatabase* database = find_logical_database(catalog.databases, database_id);
  if (database == nullptr) return EngineError::invalid_argument("selected logical database does not exist");

  // The context borrows batch and params for the duration of this call.
  const InferenceContext context{batch, params, statement_index};
  const std::string_view database_name = database->database_name;
  const sql::Statement& statement = *statements[statement_index];
  switch (statement.type) {
    case sql::StatementType::CreateTable:
    case sql::StatementType::CreateIndex:
    case sql::StatementType::Begin:
    case sql::StatementType::Commit:
    case sql::StatementType::Rollback:
      // These statement types carry no shard key, so they report NoTable.
      return no_table();
    case sql::StatementType::Select:
      return infer_select_keys(*statement.as<sql::SelectStatement>(), database_name, catalog, context);
    case sql::StatementType::Update: {
      const auto& update = *statement.as<sql::UpdateStatement>();
      // UPDATE and DELETE name a single table with no join list, so has_joins is false.
      return infer_single_table_keys(update.table, false, update.where, database_name, catalog, context);
    }
    case sql::StatementType::Delete: {
      const auto& deletion = *statement.as<sql::DeleteStatement>();
      return infer_single_table_keys(deletion.table, false, deletion.where, database_name, catalog, context);
    }
    case sql::StatementType::Insert:
      return infer_insert_keys(*statement.as<sql::InsertStatement>(), database_name, catalog, context);
    default:
      // Any other statement type is outside the subset.
      return shard_key_inference_inconsistency_error();
  }
}

}  // namespace quorvel
