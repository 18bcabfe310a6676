// The reads of a table's sqlite_sequence row that native-range registration and validation
// share: how many rows the table has there (and how many hold an integer), and its value.
#pragma once

#include <string_view>

namespace quorvel {

inline constexpr std::string_view kSequenceCountSql =
    "SELECT COUNT(*), COALESCE(SUM(typeof(seq) = 'integer'), 0) FROM main.sqlite_sequence WHERE name = ?1 COLLATE "
    "BINARY";
inline constexpr std::string_view kSequenceValueSql =
    "SELECT seq FROM main.sqlite_sequence WHERE name = ?1 COLLATE BINARY";

}  // namespace quorvel
