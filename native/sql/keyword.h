// The keywords of the SQLite dialect and how each may double as a name.
// A "fallback" keyword is read as an identifier wherever the grammar cannot take it as
// the keyword (SQLite's %fallback ID list); join keywords may name columns and tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::sql {

// X(enumerator, spelling, fallback, join keyword), kept in ASCII order of the spelling.
#define QV_SQL_KEYWORDS(X)                                                                   \
  X(Abort, "ABORT", 1, 0) X(Action, "ACTION", 1, 0) X(Add, "ADD", 0, 0)                      \
  X(After, "AFTER", 1, 0) X(All, "ALL", 0, 0) X(Alter, "ALTER", 0, 0)                        \
  X(Always, "ALWAYS", 1, 0) X(Analyze, "ANALYZE", 1, 0) X(And, "AND", 0, 0)                  \
  X(As, "AS", 0, 0) X(Asc, "ASC", 1, 0) X(Attach, "ATTACH", 1, 0)                            \
  X(Autoincrement, "AUTOINCREMENT", 0, 0) X(Before, "BEFORE", 1, 0) X(Begin, "BEGIN", 1, 0)  \
  X(Between, "BETWEEN", 0, 0) X(By, "BY", 1, 0) X(Cascade, "CASCADE", 1, 0)                  \
  X(Case, "CASE", 0, 0) X(Cast, "CAST", 1, 0) X(Check, "CHECK", 0, 0)                        \
  X(Collate, "COLLATE", 0, 0) X(Column, "COLUMN", 1, 0) X(Commit, "COMMIT", 0, 0)            \
  X(Conflict, "CONFLICT", 1, 0) X(Constraint, "CONSTRAINT", 0, 0) X(Create, "CREATE", 0, 0)  \
  X(Cross, "CROSS", 0, 1) X(Current, "CURRENT", 1, 0) X(CurrentDate, "CURRENT_DATE", 1, 0)   \
  X(CurrentTime, "CURRENT_TIME", 1, 0) X(CurrentTimestamp, "CURRENT_TIMESTAMP", 1, 0)        \
  X(Database, "DATABASE", 1, 0) X(Default, "DEFAULT", 0, 0)                                  \
  X(Deferrable, "DEFERRABLE", 0, 0) X(Deferred, "DEFERRED", 1, 0) X(Delete, "DELETE", 0, 0)  \
  X(Desc, "DESC", 1, 0) X(Detach, "DETACH", 1, 0) X(Distinct, "DISTINCT", 0, 0)              \
  X(Do, "DO", 1, 0) X(Drop, "DROP", 0, 0) X(Each, "EACH", 1, 0) X(Else, "ELSE", 0, 0)        \
  X(End, "END", 1, 0) X(Escape, "ESCAPE", 0, 0) X(Except, "EXCEPT", 0, 0)                    \
  X(Exclude, "EXCLUDE", 1, 0) X(Exclusive, "EXCLUSIVE", 1, 0) X(Exists, "EXISTS", 0, 0)      \
  X(Explain, "EXPLAIN", 1, 0) X(Fail, "FAIL", 1, 0) X(Filter, "FILTER", 0, 0)                \
  X(First, "FIRST", 1, 0) X(Following, "FOLLOWING", 1, 0) X(For, "FOR", 1, 0)                \
  X(Foreign, "FOREIGN", 0, 0) X(From, "FROM", 0, 0) X(Full, "FULL", 0, 1)                    \
  X(Generated, "GENERATED", 1, 0) X(Glob, "GLOB", 1, 0) X(Group, "GROUP", 0, 0)              \
  X(Groups, "GROUPS", 1, 0) X(Having, "HAVING", 0, 0) X(If, "IF", 1, 0)                      \
  X(Ignore, "IGNORE", 1, 0) X(Immediate, "IMMEDIATE", 1, 0) X(In, "IN", 0, 0)                \
  X(Index, "INDEX", 0, 0) X(Indexed, "INDEXED", 0, 0) X(Initially, "INITIALLY", 1, 0)        \
  X(Inner, "INNER", 0, 1) X(Insert, "INSERT", 0, 0) X(Instead, "INSTEAD", 1, 0)              \
  X(Intersect, "INTERSECT", 0, 0) X(Into, "INTO", 0, 0) X(Is, "IS", 0, 0)                    \
  X(Isnull, "ISNULL", 0, 0) X(Join, "JOIN", 0, 0) X(Key, "KEY", 1, 0) X(Last, "LAST", 1, 0)  \
  X(Left, "LEFT", 0, 1) X(Like, "LIKE", 1, 0) X(Limit, "LIMIT", 0, 0)                        \
  X(Match, "MATCH", 1, 0) X(Materialized, "MATERIALIZED", 1, 0) X(Natural, "NATURAL", 0, 1)  \
  X(No, "NO", 1, 0) X(Not, "NOT", 0, 0) X(Nothing, "NOTHING", 0, 0)                          \
  X(Notnull, "NOTNULL", 0, 0) X(Null, "NULL", 0, 0) X(Nulls, "NULLS", 1, 0)                  \
  X(Of, "OF", 1, 0) X(Offset, "OFFSET", 1, 0) X(On, "ON", 0, 0) X(Or, "OR", 0, 0)            \
  X(Order, "ORDER", 0, 0) X(Others, "OTHERS", 1, 0) X(Outer, "OUTER", 0, 1)                  \
  X(Over, "OVER", 0, 0) X(Partition, "PARTITION", 1, 0) X(Plan, "PLAN", 1, 0)                \
  X(Pragma, "PRAGMA", 1, 0) X(Preceding, "PRECEDING", 1, 0) X(Primary, "PRIMARY", 0, 0)      \
  X(Query, "QUERY", 1, 0) X(Raise, "RAISE", 1, 0) X(Range, "RANGE", 1, 0)                    \
  X(Recursive, "RECURSIVE", 1, 0) X(References, "REFERENCES", 0, 0)                          \
  X(Regexp, "REGEXP", 1, 0) X(Reindex, "REINDEX", 1, 0) X(Release, "RELEASE", 1, 0)          \
  X(Rename, "RENAME", 1, 0) X(Replace, "REPLACE", 1, 0) X(Restrict, "RESTRICT", 1, 0)        \
  X(Returning, "RETURNING", 0, 0) X(Right, "RIGHT", 0, 1) X(Rollback, "ROLLBACK", 1, 0)      \
  X(Row, "ROW", 1, 0) X(Rows, "ROWS", 1, 0) X(Savepoint, "SAVEPOINT", 1, 0)                  \
  X(Select, "SELECT", 0, 0) X(Set, "SET", 0, 0) X(Table, "TABLE", 0, 0)                      \
  X(Temp, "TEMP", 1, 0) X(Temporary, "TEMPORARY", 1, 0) X(Then, "THEN", 0, 0)                \
  X(Ties, "TIES", 1, 0) X(To, "TO", 0, 0) X(Transaction, "TRANSACTION", 0, 0)                \
  X(Trigger, "TRIGGER", 1, 0) X(Unbounded, "UNBOUNDED", 1, 0) X(Union, "UNION", 0, 0)        \
  X(Unique, "UNIQUE", 0, 0) X(Update, "UPDATE", 0, 0) X(Using, "USING", 0, 0)                \
  X(Vacuum, "VACUUM", 1, 0) X(Values, "VALUES", 0, 0) X(View, "VIEW", 1, 0)                  \
  X(Virtual, "VIRTUAL", 1, 0) X(When, "WHEN", 0, 0) X(Where, "WHERE", 0, 0)                  \
  X(Window, "WINDOW", 0, 0) X(With, "WITH", 1, 0) X(Without, "WITHOUT", 1, 0)

// Each enumerator's value is its row's position in QV_SQL_KEYWORDS plus one. keyword.cpp uses that
// value minus one as the index into its entry table, so the enum and the table must both expand
// the same macro, and a static_assert there checks the match. The byte-sized underlying type and
// the byte-sized slot table in keyword.cpp cap the list at 255 rows.
enum class Keyword : std::uint8_t {
  // None is the zero value, so a value-initialized Keyword is None. find_keyword returns it for
  // any word that is not listed. keyword_text gives an empty view for it and both flag queries
  // give false, because entry_of finds no table entry to read for it.
  None = 0,
#define QV_SQL_KEYWORD_ENUM(name, spelling, fallback, join) name,
  // A new keyword needs only one new X row. Its spelling must be upper-case ASCII letters or
  // underscores, 2 to kLongestKeyword characters long. find_keyword rejects other characters and
  // lengths before hashing and upper-cases only the input, so a lower-case, shorter or longer
  // spelling would never be found. A spelling longer than CURRENT_TIMESTAMP needs kLongestKeyword
  // raised with it.
  QV_SQL_KEYWORDS(QV_SQL_KEYWORD_ENUM)
#undef QV_SQL_KEYWORD_ENUM
};

// The keyword spelled by `word` (ASCII case-insensitive), or Keyword::None.
Keyword find_keyword(std::string_view word) noexcept;

// The keyword's spelling in upper case ("" for None).
std::string_view keyword_text(Keyword keyword) noexcept;

// Whether the keyword reads as an identifier where the grammar cannot take it.
bool keyword_falls_back_to_identifier(Keyword keyword) noexcept;

// CROSS, FULL, INNER, LEFT, NATURAL, OUTER, RIGHT.
bool is_join_keyword(Keyword keyword) noexcept;

}  // namespace quorvel::sql
