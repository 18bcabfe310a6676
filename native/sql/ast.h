// The syntax tree of SQLite SQL, as built by the parser. Every node lives in the Arena of
// its parse (ParsedSqlBatch) and is trivially destructible; text fields are views into the
// batch's copy of the SQL text or into the arena. Trees are immutable once parsed and may be
// read from any thread. Optional children are null pointers; lists are spans.
// Walk deep trees iteratively (expression_walk.h): left-associative operator chains can be
// tens of thousands of nodes deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/keyword.h"
#include "sql/source_position.h"

namespace quorvel::sql {

struct Expr;
struct Select;
struct FromClause;
struct WindowSpec;
struct Statement;

using ExprList = std::span<const Expr* const>;

enum class QuoteStyle : std::uint8_t { None, DoubleQuote, Backtick, Bracket, SingleQuote };

// A name as written: `text` has the quotes removed and doubled quotes collapsed, `source` is
// the token itself. A single-quoted name is a string token standing where SQLite takes a name.
struct Identifier {
  std::string_view text;
  std::string_view source;
  QuoteStyle quote = QuoteStyle::None;
  SourceSpan span;
  bool quoted() const noexcept { return quote != QuoteStyle::None; }
};

// `name` or `schema.name`.
struct ObjectName {
  bool has_schema = false;
  Identifier schema;
  Identifier name;
  std::size_t part_count() const noexcept { return has_schema ? 2 : 1; }
};

// A declared type: one or more words and up to two signed-number arguments ("VARCHAR(10)").
// CAST(x AS) leaves it empty.
struct TypeName {
  std::span<const Identifier> words;
  std::span<const std::string_view> arguments;
  SourceSpan span;
};

enum class SortOrder : std::uint8_t { Unspecified, Ascending, Descending };
enum class NullsOrder : std::uint8_t { Unspecified, First, Last };

// An ORDER BY item, an index column or a PRIMARY KEY / UNIQUE column.
struct OrderingTerm {
  const Expr* expr = nullptr;
  SortOrder order = SortOrder::Unspecified;
  NullsOrder nulls = NullsOrder::Unspecified;
};

// ---------------------------------------------------------------------------------------
// Expressions

enum class ExprKind : std::uint8_t {
  Identifier,          // IdentifierExpr: a
  CompoundIdentifier,  // CompoundIdentifierExpr: t.a, s.t.a
  Literal,             // LiteralExpr
  Placeholder,         // PlaceholderExpr: ?, ?3, :name ...
  Paren,               // ParenExpr: (e)
  Unary,               // UnaryExpr
  Binary,              // BinaryExpr
  NullTest,            // NullTestExpr: e ISNULL, e NOTNULL, e NOT NULL
  Is,                  // IsExpr: e IS [NOT] [DISTINCT FROM] e
  Between,             // BetweenExpr
  InList,              // InListExpr: e [NOT] IN (list)
  InSelect,            // InSelectExpr: e [NOT] IN (SELECT ...)
  InTable,             // InTableExpr: e [NOT] IN t, e IN f(args)
  Like,                // LikeExpr: LIKE, GLOB, REGEXP, MATCH
  Case,                // CaseExpr
  Function,            // FunctionExpr
  Cast,                // CastExpr
  Collate,             // CollateExpr
  Exists,              // ExistsExpr
  Subquery,            // SubqueryExpr: (SELECT ...)
  Row,                 // RowExpr: (a, b)
  Raise,               // RaiseExpr
  CurrentTime,         // CurrentTimeExpr: CURRENT_TIME, CURRENT_DATE, CURRENT_TIMESTAMP
};

struct Expr {
  ExprKind kind;
  SourceSpan span;

  template <typename T>
  const T* as() const noexcept {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
};

struct IdentifierExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Identifier;
  Identifier name;
};

struct CompoundIdentifierExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::CompoundIdentifier;
  std::span<const Identifier> parts;  // two or three
};

enum class LiteralKind : std::uint8_t { Integer, Float, String, Blob, Null, Boolean };

// Integer and Float keep their exact text ("0x1F", "1e3"); String holds the unescaped
// value; Blob holds the hex digits; Boolean is an unquoted TRUE or FALSE.
struct LiteralExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Literal;
  LiteralKind literal;
  std::string_view value;
  bool boolean_value = false;
};

struct PlaceholderExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Placeholder;
  std::string_view text;  // as written, e.g. "?", "?3", ":name"
};

struct ParenExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Paren;
  const Expr* inner;
};

enum class UnaryOperator : std::uint8_t { Plus, Minus, Not, BitNot };

struct UnaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Unary;
  UnaryOperator op;
  const Expr* operand;
};

enum class BinaryOperator : std::uint8_t {
  Or, And,
  Equal,      // = or ==
  NotEqual,   // <> or !=
  Less, LessEqual, Greater, GreaterEqual,
  BitAnd, BitOr, ShiftLeft, ShiftRight,
  Add, Subtract, Multiply, Divide, Modulo,
  Concat,          // ||
  JsonExtract,     // ->
  JsonExtractText, // ->>
};

struct BinaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Binary;
  BinaryOperator op;
  const Expr* left;
  const Expr* right;
};

struct NullTestExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::NullTest;
  bool not_null;  // NOTNULL or NOT NULL
  const Expr* operand;
};

// `IS NOT` sets negated; `IS [NOT] DISTINCT FROM` sets distinct_from.
struct IsExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Is;
  bool negated;
  bool distinct_from;
  const Expr* left;
  const Expr* right;
};

struct BetweenExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Between;
  bool negated;
  const Expr* operand;
  const Expr* low;
  const Expr* high;
};

struct InListExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::InList;
  bool negated;
  const Expr* operand;
  ExprList items;  // may be empty
};

struct InSelectExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::InSelect;
  bool negated;
  const Expr* operand;
  const Select* query;
};

struct InTableExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::InTable;
  bool negated;
  const Expr* operand;
  ObjectName table;
  bool has_arguments;
  ExprList arguments;
};

enum class LikeOperator : std::uint8_t { Like, Glob, Regexp, Match };

struct LikeExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Like;
  LikeOperator op;
  bool negated;
  const Expr* operand;
  const Expr* pattern;
  const Expr* escape;  // null without ESCAPE
};

struct CaseBranch {
  const Expr* when;
  const Expr* then;
};

struct CaseExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Case;
  const Expr* operand;  // null in the searched form
  std::span<const CaseBranch> branches;
  const Expr* else_result;
};

// name([DISTINCT|ALL] args [ORDER BY ...]) [FILTER (WHERE e)] [OVER (window) | OVER name].
// `star` is name(*); DISTINCT or ALL may come with it (a form SQLite refuses).
struct FunctionExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Function;
  Identifier name;
  bool distinct;
  bool all;
  bool star;
  ExprList arguments;
  std::span<const OrderingTerm> order_by;
  const Expr* filter;
  bool has_over;
  const WindowSpec* over;  // null with OVER name
  Identifier over_name;
};

struct CastExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Cast;
  const Expr* operand;
  const TypeName* type;
};

struct CollateExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Collate;
  const Expr* operand;
  Identifier collation;
};

struct ExistsExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Exists;
  const Select* query;
};

struct SubqueryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Subquery;
  const Select* query;
};

struct RowExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Row;
  ExprList items;  // two or more
};

enum class RaiseAction : std::uint8_t { Ignore, Rollback, Abort, Fail };

struct RaiseExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Raise;
  RaiseAction action;
  const Expr* message;  // null with IGNORE
};

struct CurrentTimeExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::CurrentTime;
  Keyword keyword;
};

// ---------------------------------------------------------------------------------------
// Queries

enum class FrameUnits : std::uint8_t { Range, Rows, Groups };
enum class FrameBoundKind : std::uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
enum class FrameExclude : std::uint8_t { None, NoOthers, CurrentRow, Group, Ties };

struct FrameBound {
  FrameBoundKind kind = FrameBoundKind::CurrentRow;
  const Expr* offset = nullptr;  // Preceding and Following
};

struct WindowFrame {
  FrameUnits units;
  FrameBound start;
  bool has_end;  // BETWEEN start AND end
  FrameBound end;
  FrameExclude exclude;
};

struct WindowSpec {
  bool has_base;
  Identifier base;
  ExprList partition_by;
  std::span<const OrderingTerm> order_by;
  const WindowFrame* frame;
};

struct NamedWindow {
  Identifier name;
  const WindowSpec* spec;
};

enum class ResultColumnKind : std::uint8_t { Expression, Wildcard, QualifiedWildcard };

// `expr [AS alias]`, `*`, or `q.*` (the qualifier has one part in SQLite; two are parsed
// so that they can be refused by name).
struct ResultColumn {
  ResultColumnKind kind;
  const Expr* expr;
  bool has_alias;
  bool alias_uses_as;
  Identifier alias;
  std::span<const Identifier> qualifier;
  SourceSpan span;
};

enum class IndexHint : std::uint8_t { None, IndexedBy, NotIndexed };
enum class TableFactorKind : std::uint8_t { Table, Subquery, Nested };

// One table of a FROM clause or the target of UPDATE and DELETE. A Table with arguments
// is a table-valued function call, name(args). ON and USING belong to the factor that
// follows a join operator (SQLite parses them after any factor).
struct TableFactor {
  TableFactorKind kind = TableFactorKind::Table;
  ObjectName name;
  bool has_arguments = false;
  ExprList arguments;
  const Select* subquery = nullptr;
  const FromClause* nested = nullptr;
  bool has_alias = false;
  bool alias_uses_as = false;
  Identifier alias;
  IndexHint index_hint = IndexHint::None;
  Identifier index_name;
  const Expr* on = nullptr;
  bool has_using = false;
  std::span<const Identifier> using_columns;
  SourceSpan span;
};

// Join words as written; a bare JOIN has none set.
struct JoinOperator {
  bool natural = false;
  bool left = false;
  bool right = false;
  bool full = false;
  bool inner = false;
  bool cross = false;
  bool outer = false;
};

struct Join {
  JoinOperator op;
  TableFactor relation;
};

// A comma-separated item of FROM: a table and the joins that follow it.
struct FromItem {
  TableFactor relation;
  std::span<const Join> joins;
};

struct FromClause {
  std::span<const FromItem> items;
};

enum class SelectCoreKind : std::uint8_t { Select, Values };

struct SelectCore {
  SelectCoreKind kind;
  bool distinct;
  bool all;
  std::span<const ResultColumn> columns;
  const FromClause* from;  // null without FROM
  const Expr* where;
  ExprList group_by;
  const Expr* having;
  std::span<const NamedWindow> windows;
  std::span<const ExprList> rows;  // VALUES
  SourceSpan span;
};

enum class CompoundOperator : std::uint8_t { Union, UnionAll, Intersect, Except };

// LIMIT count [OFFSET offset], LIMIT offset, count (comma_form), LIMIT ALL [OFFSET offset],
// or OFFSET offset without LIMIT (count null, all false).
struct Limit {
  bool all;
  bool comma_form;
  const Expr* count;
  const Expr* offset;
};

enum class Materialization : std::uint8_t { Unspecified, Materialized, NotMaterialized };

struct CommonTableExpression {
  Identifier name;
  std::span<const Identifier> columns;
  Materialization materialization;
  const Select* query;
};

struct WithClause {
  bool recursive;
  std::span<const CommonTableExpression> tables;
};

// A query: [WITH] core (operator core)* [ORDER BY] [LIMIT]. operators[i] joins cores[i]
// and cores[i + 1].
struct Select {
  const WithClause* with;
  std::span<const SelectCore* const> cores;
  std::span<const CompoundOperator> operators;
  std::span<const OrderingTerm> order_by;
  const Limit* limit;
  SourceSpan span;
};

// ---------------------------------------------------------------------------------------
// Statements

enum class StatementType : std::uint8_t {
  Select,
  Insert,
  Update,
  Delete,
  CreateTable,
  CreateIndex,
  Begin,     // BEGIN, BEGIN TRANSACTION/WORK/TRAN, START TRANSACTION
  Commit,    // COMMIT, END
  Rollback,
  CreateView,
  CreateTrigger,
  CreateVirtualTable,
  Drop,
  AlterTable,
  Pragma,
  Vacuum,
  Attach,
  Detach,
  Analyze,
  Reindex,
  Savepoint,
  Release,
  Explain,
  Truncate,
  Merge,
};

struct Statement {
  StatementType type;
  SourceSpan span;  // first to last token, without the closing ';'

  template <typename T>
  const T* as() const noexcept {
    return type == T::kType ? static_cast<const T*>(this) : nullptr;
  }
};

enum class ConflictAction : std::uint8_t { None, Rollback, Abort, Fail, Ignore, Replace };

// `col = value`, or `(a, b) = value` (tuple).
struct Assignment {
  std::span<const Identifier> columns;
  bool tuple;
  const Expr* value;
};

// ON CONFLICT [(target) [WHERE e]] DO NOTHING | DO UPDATE SET ... [WHERE e]
struct Upsert {
  std::span<const OrderingTerm> target;
  const Expr* target_where;
  bool do_nothing;
  std::span<const Assignment> assignments;
  const Expr* where;
};

struct SelectStatement : Statement {
  static constexpr StatementType kType = StatementType::Select;
  const Select* query;
};

// INSERT [OR action] INTO, or REPLACE INTO (replace_form). `source` is null for DEFAULT VALUES.
struct InsertStatement : Statement {
  static constexpr StatementType kType = StatementType::Insert;
  const WithClause* with;
  bool replace_form;
  ConflictAction or_action;
  ObjectName table;
  bool has_alias;
  Identifier alias;
  bool has_column_list;
  std::span<const Identifier> columns;
  const Select* source;
  std::span<const Upsert> upserts;
  bool has_returning;
  std::span<const ResultColumn> returning;
};

struct UpdateStatement : Statement {
  static constexpr StatementType kType = StatementType::Update;
  const WithClause* with;
  ConflictAction or_action;
  TableFactor table;
  std::span<const Assignment> assignments;
  const FromClause* from;
  const Expr* where;
  bool has_returning;
  std::span<const ResultColumn> returning;
  std::span<const OrderingTerm> order_by;
  const Limit* limit;
};

struct DeleteStatement : Statement {
  static constexpr StatementType kType = StatementType::Delete;
  const WithClause* with;
  TableFactor table;
  const Expr* where;
  bool has_returning;
  std::span<const ResultColumn> returning;
  std::span<const OrderingTerm> order_by;
  const Limit* limit;
};

enum class ForeignKeyAction : std::uint8_t { Unspecified, SetNull, SetDefault, Cascade, Restrict, NoAction };
enum class InitiallyMode : std::uint8_t { Unspecified, Deferred, Immediate };

struct ForeignKeyClause {
  Identifier table;
  std::span<const Identifier> columns;
  ForeignKeyAction on_delete;
  ForeignKeyAction on_update;
  bool has_match;
  Identifier match;
  bool has_deferrable;  // [NOT] DEFERRABLE [INITIALLY ...]
  bool not_deferrable;
  InitiallyMode initially;
};

// Column options in source order. PRIMARY KEY's AUTOINCREMENT and any ON CONFLICT clause
// are options of their own right after it; CONSTRAINT name belongs to the option it
// precedes (ConstraintName when nothing follows it).
enum class ColumnOptionKind : std::uint8_t {
  Null,
  NotNull,
  Default,
  PrimaryKey,
  Autoincrement,
  Unique,
  Check,
  References,
  Collate,
  Generated,   // GENERATED ALWAYS AS (e) or AS (e), optionally STORED/VIRTUAL
  OnConflict,
  Deferrable,  // a [NOT] DEFERRABLE clause standing on its own
  ConstraintName,
};

enum class GeneratedStorage : std::uint8_t { Unspecified, Stored, Virtual, Other };

struct ColumnOption {
  ColumnOptionKind kind;
  bool named;
  Identifier name;
  SortOrder order;          // PrimaryKey
  ConflictAction conflict;  // OnConflict
  const Expr* expr;         // Default, Check, Generated
  bool generated_always;    // Generated written with GENERATED ALWAYS
  GeneratedStorage storage; // Generated
  Identifier collation;     // Collate
  const ForeignKeyClause* references;
  SourceSpan span;
};

struct ColumnDef {
  Identifier name;
  const TypeName* type;  // null when no type is written
  std::span<const ColumnOption> options;
  SourceSpan span;
};

enum class TableConstraintKind : std::uint8_t { PrimaryKey, Unique, Check, ForeignKey, ConstraintName };

struct TableConstraint {
  TableConstraintKind kind;
  bool named;
  Identifier name;
  std::span<const OrderingTerm> columns;  // PrimaryKey, Unique
  bool autoincrement;                     // PRIMARY KEY (a AUTOINCREMENT)
  ConflictAction conflict;                // ON CONFLICT after PRIMARY KEY, UNIQUE or CHECK
  const Expr* check;
  std::span<const Identifier> foreign_columns;
  const ForeignKeyClause* references;
  SourceSpan span;
};

struct CreateTableStatement : Statement {
  static constexpr StatementType kType = StatementType::CreateTable;
  bool temporary;
  bool if_not_exists;
  ObjectName name;
  const Select* as_query;  // CREATE TABLE ... AS SELECT
  std::span<const ColumnDef> columns;
  std::span<const TableConstraint> constraints;
  bool without_rowid;
  bool strict;
};

// has_name is false for `CREATE INDEX ON t (...)`, a form SQLite refuses.
struct CreateIndexStatement : Statement {
  static constexpr StatementType kType = StatementType::CreateIndex;
  bool unique;
  bool if_not_exists;
  bool has_name;
  ObjectName name;
  ObjectName table;
  std::span<const OrderingTerm> columns;
  const Expr* where;
};

enum class BeginModifier : std::uint8_t { None, Deferred, Immediate, Exclusive, Try, Catch };
enum class TransactionKeyword : std::uint8_t { None, Transaction, Work, Tran };

// has_modes: ISOLATION LEVEL / READ ONLY / READ WRITE. has_name: a transaction name.
struct BeginStatement : Statement {
  static constexpr StatementType kType = StatementType::Begin;
  bool start_transaction;
  BeginModifier modifier;
  TransactionKeyword keyword;
  bool has_name;
  bool has_modes;
};

struct CommitStatement : Statement {
  static constexpr StatementType kType = StatementType::Commit;
  bool end_form;
  TransactionKeyword keyword;
  bool has_name;
  bool has_chain;  // AND [NO] CHAIN
};

struct RollbackStatement : Statement {
  static constexpr StatementType kType = StatementType::Rollback;
  TransactionKeyword keyword;
  bool has_name;
  bool has_savepoint;  // TO [SAVEPOINT] name
  Identifier savepoint;
  bool has_chain;
};

struct CreateViewStatement : Statement {
  static constexpr StatementType kType = StatementType::CreateView;
  bool temporary;
  bool if_not_exists;
  ObjectName name;
  std::span<const Identifier> columns;
  const Select* query;
};

enum class TriggerTiming : std::uint8_t { Unspecified, Before, After, InsteadOf };
enum class TriggerEvent : std::uint8_t { Delete, Insert, Update };

struct CreateTriggerStatement : Statement {
  static constexpr StatementType kType = StatementType::CreateTrigger;
  bool temporary;
  bool if_not_exists;
  ObjectName name;
  TriggerTiming timing;
  TriggerEvent event;
  std::span<const Identifier> update_columns;  // UPDATE OF a, b
  ObjectName table;
  bool for_each_row;
  const Expr* when;
  std::span<const Statement* const> body;
};

// Module arguments are kept as written, one source text per argument.
struct CreateVirtualTableStatement : Statement {
  static constexpr StatementType kType = StatementType::CreateVirtualTable;
  bool if_not_exists;
  ObjectName name;
  Identifier module;
  std::span<const std::string_view> arguments;
};

enum class DropObject : std::uint8_t { Table, Index, View, Trigger };

struct DropStatement : Statement {
  static constexpr StatementType kType = StatementType::Drop;
  DropObject object;
  bool if_exists;
  ObjectName name;
};

enum class AlterTableAction : std::uint8_t { RenameTable, RenameColumn, AddColumn, DropColumn };

struct AlterTableStatement : Statement {
  static constexpr StatementType kType = StatementType::AlterTable;
  ObjectName table;
  AlterTableAction action;
  Identifier column;    // RenameColumn, DropColumn
  Identifier new_name;  // RenameTable, RenameColumn
  const ColumnDef* added_column;
};

struct PragmaStatement : Statement {
  static constexpr StatementType kType = StatementType::Pragma;
  ObjectName name;
  bool has_value;
  std::string_view value;  // as written, sign included
};

struct VacuumStatement : Statement {
  static constexpr StatementType kType = StatementType::Vacuum;
  bool has_schema;
  Identifier schema;
  const Expr* into;
};

struct AttachStatement : Statement {
  static constexpr StatementType kType = StatementType::Attach;
  const Expr* file;
  const Expr* schema;
  const Expr* key;
};

struct DetachStatement : Statement {
  static constexpr StatementType kType = StatementType::Detach;
  const Expr* schema;
};

struct AnalyzeStatement : Statement {
  static constexpr StatementType kType = StatementType::Analyze;
  bool has_target;
  ObjectName target;
};

struct ReindexStatement : Statement {
  static constexpr StatementType kType = StatementType::Reindex;
  bool has_target;
  ObjectName target;
};

struct SavepointStatement : Statement {
  static constexpr StatementType kType = StatementType::Savepoint;
  Identifier name;
};

struct ReleaseStatement : Statement {
  static constexpr StatementType kType = StatementType::Release;
  Identifier name;
};

struct ExplainStatement : Statement {
  static constexpr StatementType kType = StatementType::Explain;
  bool query_plan;
  const Statement* inner;
};

// TRUNCATE [TABLE] name, parsed so that migration checks can name it.
struct TruncateStatement : Statement {
  static constexpr StatementType kType = StatementType::Truncate;
  ObjectName table;
};

enum class MergeActionKind : std::uint8_t { Update, Delete, Insert, DoNothing };

struct MergeClause {
  bool matched;  // WHEN MATCHED (true) or WHEN NOT MATCHED
  const Expr* condition;
  MergeActionKind action;
  std::span<const Assignment> assignments;
  std::span<const Identifier> insert_columns;
  ExprList insert_values;
};

// MERGE INTO target [AS alias] USING source ON condition WHEN ..., parsed so that
// migration checks can name it.
struct MergeStatement : Statement {
  static constexpr StatementType kType = StatementType::Merge;
  ObjectName target;
  bool has_alias;
  Identifier alias;
  TableFactor source;
  const Expr* on;
  std::span<const MergeClause> clauses;
};

}  // namespace quorvel::sql
