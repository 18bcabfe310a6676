// How names written in a statement meet catalog names. SQLite folds A-Z in every name; the
// catalog keeps lower-case names, so an unquoted name matches in any ASCII case while a
// quoted one must match byte for byte. Stateless helpers.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "sql/ast.h"

namespace quorvel {

// Unquoted: equal length and equal after ASCII case folding; quoted: byte-equal.
bool names_column(const sql::Identifier& name, std::string_view column) noexcept;

// Equal after ASCII case folding, whatever the quoting: the column SQLite resolves the name to.
bool resolves_to_column(const sql::Identifier& name, std::string_view column) noexcept;

// rowid, oid or _rowid_ in any ASCII case, quoted or not: the names SQLite resolves to a
// table's INTEGER PRIMARY KEY column unless the table has an ordinary column so named.
bool is_rowid_name(const sql::Identifier& name) noexcept;

// True when both names, each lowered in ASCII when unquoted and taken as written when
// quoted, are byte-equal.
bool same_canonical_name(const sql::Identifier& a, const sql::Identifier& b) noexcept;

// Room for a catalog name (at most 63 bytes).
using CatalogNameBuffer = std::array<char, 63>;

// The catalog name an identifier stands for, or none when it cannot be one: lowered in ASCII
// when unquoted, as written when quoted, then held to the catalog identifier rule. The view
// points into `buffer` or into the identifier.
std::optional<std::string_view> canonical_table_name(const sql::Identifier& name, CatalogNameBuffer& buffer) noexcept;

}  // namespace quorvel
