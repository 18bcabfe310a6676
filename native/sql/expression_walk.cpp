/*
 * Walks every expression reachable from a statement or an expression, using its own stack of
 * tagged pointers, and calls the visitor on each expression before its children, in source order.
 * When a node is popped, the add overloads gather its children into pending_ in source order, and
 * flush pushes them onto stack_ reversed so the first child pops next. The result is a preorder,
 * depth-first walk. Queries and statements are stack items too, so nested queries, CTEs, trigger
 * bodies and EXPLAIN targets expand without recursion. Continue always descends into the children,
 * while Stop ends the whole walk at once.
 */
#include "sql/expression_walk.h"

#include <algorithm>
#include <vector>

namespace quorvel::sql {

namespace {

// A one-shot walker. Each public function builds a fresh one, so items left on the stack after a
// Stop are discarded along with it.
class Walker {
 public:
  explicit Walker(ExpressionVisitor visitor) : visitor_(visitor) {}

  // The statement itself is never pushed: its children are gathered directly. A statement with no
  // expression children returns false at once.
  bool run_statement(const Statement& statement) {
    statement_children(statement);
    return run();
  }

  bool run_expression(const Expr& expression) {
    add(&expression);
    return run();
  }

 private:
  // Tells run which type to cast node back to. Each add overload stores a pointer only under its
  // own kind.
  enum class Kind : std::uint8_t { Expression, Query, Statement };
  struct Item {
    Kind kind;
    const void* node;
  };

  bool run() {
    // Moves the first gathered children onto the stack before the loop.
    flush();
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      switch (item.kind) {
        case Kind::Expression: {
          const auto& expression = *static_cast<const Expr*>(item.node);
          // Stopping returns before this expression's children are gathered, and leaves the
          // remaining items unvisited.
          if (visitor_(expression) == WalkControl::Stop) return true;
          expression_children(expression);
          break;
        }
        case Kind::Query:
          query_children(*static_cast<const Select*>(item.node));
          break;
        case Kind::Statement:
          statement_children(*static_cast<const Statement*>(item.node));
          break;
      }
      // Flushing after each item puts a node's children above its siblings, so a subtree finishes
      // before the next sibling. For a+b, pending [a, b] becomes stack [..., b, a], so a and all
      // of its children are visited before b.
      flush();
    }
    // False means every reachable expression was visited without a Stop.
    return false;
  }

  // Children are gathered in source order, then pushed so that the first pops first.
  void flush() {
    // Pending [x, y, z] is appended as z, y, x, so x sits on top of the stack.
    stack_.insert(stack_.end(), pending_.rbegin(), pending_.rend());
    pending_.clear();
  }

  void add(const Expr* expression) {
    // Null pointers are skipped here, so callers can pass optional clauses without checking them.
    if (expression) pending_.push_back({Kind::Expression, expression});
  }
  void add(const Select* query) {
    if (query) pending_.push_back({Kind::Query, query});
  }
  void add(const Statement* statement) {
    if (statement) pending_.push_back({Kind::Statement, statement});
  }
  void add(ExprList expressions) {
    for (const Expr* expression : expressions) add(expression);
  }
  void add(std::span<const OrderingTerm> terms) {
    for (const OrderingTerm& term : terms) add(term.expr);
  }
  void add(const Limit* limit) {
    if (!limit) return;
    // Matches source order: in the comma form the offset is written before the count.
    if (limit->comma_form) {
      add(limit->offset);
      add(limit->count);
    } else {
      add(limit->count);
      add(limit->offset);
    }
  }
  void add(const WithClause* with) {
    if (!with) return;
    // Each CTE body becomes a Query item and is expanded when it is popped.
    for (const CommonTableExpression& table : with->tables) add(table.query);
  }
  // Covers the partition list, the ordering terms, the frame start offset, and the end offset only
  // when the frame has an end.
  void add(const WindowSpec* spec) {
    if (!spec) return;
    add(spec->partition_by);
    add(spec->order_by);
    if (spec->frame) {
      add(spec->frame->start.offset);
      if (spec->frame->has_end) add(spec->frame->end.offset);
    }
  }
  void add(std::span<const ResultColumn> columns) {
    for (const ResultColumn& column : columns) add(column.expr);
  }
  void add(std::span<const Assignment> assignments) {
    for (const Assignment& assignment : assignments) add(assignment.value);
  }
  // Takes the factor's argument list, its subquery, its nested member and its ON condition, in
  // that order.
  void add(const TableFactor& factor) {
    add(factor.arguments);
    add(factor.subquery);
    add(factor.nested);
    add(factor.on);
  }
  void add(const FromClause* from) {
    if (!from) return;
    // Each item's relation comes first, then the relations of its joins in order.
    for (const FromItem& item : from->items) {
      add(item.relation);
      for (const Join& join : item.joins) add(join.relation);
    }
  }
  void add(const ColumnDef& column) {
    for (const ColumnOption& option : column.options) add(option.expr);
  }

  void expression_children(const Expr& expression) {
    switch (expression.kind) {
      // Leaf kinds add nothing.
      case ExprKind::Identifier:
      case ExprKind::CompoundIdentifier:
      case ExprKind::Literal:
      case ExprKind::Placeholder:
      case ExprKind::CurrentTime:
        break;
      case ExprKind::Paren: add(expression.as<ParenExpr>()->inner); break;
      case ExprKind::Unary: add(expression.as<UnaryExpr>()->operand); break;
      case ExprKind::Binary: {
        const auto* binary = expression.as<BinaryExpr>();
        add(binary->left);
        add(binary->right);
        break;
      }
      case ExprKind::NullTest: add(expression.as<NullTestExpr>()->operand); break;
      case ExprKind::Is: {
        const auto* is = expression.as<IsExpr>();
        add(is->left);
        // Unlike the subset rules, both sides of IS are walked.
        add(is->right);
        break;
      }
      case ExprKind::Between: {
        const auto* between = expression.as<BetweenExpr>();
        add(between->operand);
        add(between->low);
        add(between->high);
        break;
      }
      case ExprKind::InList: {
        const auto* in = expression.as<InListExpr>();
        add(in->operand);
        add(in->items);
        break;
      }
      case ExprKind::InSelect: {
        const auto* in = expression.as<InSelectExpr>();
        add(in->operand);
        add(in->query);
        break;
      }
      case ExprKind::InTable: {
        const auto* in = expression.as<InTableExpr>();
        add(in->operand);
        add(in->arguments);
        break;
      }
      case ExprKind::Like: {
        const auto* like = expression.as<LikeExpr>();
        add(like->operand);
        add(like->pattern);
        // The ESCAPE expression is walked when present, after the operand and the pattern.
        add(like->escape);
        break;
      }
      case ExprKind::Case: {
        const auto* when = expression.as<CaseExpr>();
        add(when->operand);
        for (const CaseBranch& branch : when->branches) {
          add(branch.when);
          add(branch.then);
        }
        add(when->else_result);
        break;
      }
      case ExprKind::Function: {
        const auto* call = expression.as<FunctionExpr>();
        // A call contributes its arguments, its ordering terms, its filter and its over member, in
        // that order.
        add(call->arguments);
        add(call->order_by);
        add(call->filter);
        add(call->over);
        break;
      }
      case ExprKind::Cast: add(expression.as<CastExpr>()->operand); break;
      case ExprKind::Collate: add(expression.as<CollateExpr>()->operand); break;
      case ExprKind::Exists: add(expression.as<ExistsExpr>()->query); break;
      case ExprKind::Subquery: add(expression.as<SubqueryExpr>()->query); break;
      case ExprKind::Row: add(expression.as<RowExpr>()->items); break;
      case ExprKind::Raise: add(expression.as<RaiseExpr>()->message); break;
    }
  }

  // The WITH clause comes first, then each core's clauses in written order, then the ORDER BY and
  // LIMIT that apply to the whole query.
  void query_children(const Select& query) {
    add(query.with);
    for (const SelectCore* core : query.cores) {
      add(core->columns);
      add(core->from);
      add(core->where);
      add(core->group_by);
      add(core->having);
      for (const NamedWindow& window : core->windows) add(window.spec);
      // The rows of a VALUES core, each one an expression list.
      for (const ExprList row : core->rows) add(row);
    }
    add(query.order_by);
    add(query.limit);
  }

  void statement_children(const Statement& statement) {
    switch (statement.type) {
      case StatementType::Select: add(statement.as<SelectStatement>()->query); break;
      case StatementType::Insert: {
        const auto* insert = statement.as<InsertStatement>();
        add(insert->with);
        add(insert->source);
        for (const Upsert& upsert : insert->upserts) {
          add(upsert.target);
          add(upsert.target_where);
          add(upsert.assignments);
          add(upsert.where);
        }
        add(insert->returning);
        break;
      }
      case StatementType::Update: {
        const auto* update = statement.as<UpdateStatement>();
        add(update->with);
        add(update->table);
        add(update->assignments);
        add(update->from);
        add(update->where);
        add(update->returning);
        add(update->order_by);
        add(update->limit);
        break;
      }
      case StatementType::Delete: {
        const auto* deletion = statement.as<DeleteStatement>();
        add(deletion->with);
        add(deletion->table);
        add(deletion->where);
        add(deletion->returning);
        add(deletion->order_by);
        add(deletion->limit);
        break;
      }
      case StatementType::CreateTable: {
        const auto* table = statement.as<CreateTableStatement>();
        add(table->as_query);
        for (const ColumnDef& column : table->columns) add(column);
        for (const TableConstraint& constraint : table->constraints) {
          add(constraint.columns);
          add(constraint.check);
        }
        break;
      }
      case StatementType::CreateIndex: {
        const auto* index = statement.as<CreateIndexStatement>();
        add(index->columns);
        add(index->where);
        break;
      }
      case StatementType::CreateView: add(statement.as<CreateViewStatement>()->query); break;
      case StatementType::CreateTrigger: {
        const auto* trigger = statement.as<CreateTriggerStatement>();
        add(trigger->when);
        // Each body statement becomes a Statement item, so it is expanded after the WHEN
        // condition.
        for (const Statement* body : trigger->body) add(body);
        break;
      }
      case StatementType::AlterTable: {
        const auto* alter = statement.as<AlterTableStatement>();
        if (alter->added_column) add(*alter->added_column);
        break;
      }
      case StatementType::Vacuum: add(statement.as<VacuumStatement>()->into); break;
      case StatementType::Attach: {
        const auto* attach = statement.as<AttachStatement>();
        add(attach->file);
        add(attach->schema);
        add(attach->key);
        break;
      }
      case StatementType::Detach: add(statement.as<DetachStatement>()->schema); break;
      case StatementType::Explain: add(statement.as<ExplainStatement>()->inner); break;
      case StatementType::Merge: {
        const auto* merge = statement.as<MergeStatement>();
        add(merge->source);
        add(merge->on);
        for (const MergeClause& clause : merge->clauses) {
          add(clause.condition);
          add(clause.assignments);
          add(clause.insert_values);
        }
        break;
      }
      // Listed explicitly: these statement kinds contribute no expressions.
      case StatementType::Begin:
      case StatementType::Commit:
      case StatementType::Rollback:
      case StatementType::CreateVirtualTable:
      case StatementType::Drop:
      case StatementType::Pragma:
      case StatementType::Analyze:
      case StatementType::Reindex:
      case StatementType::Savepoint:
      case StatementType::Release:
      case StatementType::Truncate:
        break;
    }
  }

  // A non-owning visitor. The callable it refers to must outlive the walk.
  ExpressionVisitor visitor_;
  // Items waiting to be expanded; the back is popped first.
  std::vector<Item> stack_;
  // Children of the node being expanded, in source order, until flush moves them onto the stack.
  std::vector<Item> pending_;
};

}  // namespace

// Returns true only when the visitor answered Stop.
bool walk_statement_expressions(const Statement& statement, ExpressionVisitor visitor) {
  return Walker(visitor).run_statement(statement);
}

bool walk_expression(const Expr& expression, ExpressionVisitor visitor) {
  return Walker(visitor).run_expression(expression);
}

}  // namespace quorvel::sql
