// PlaceholderOccurrence: one placeholder met by the common-subset check, with its text and
// source span (lines and character columns from 1). Plain value; the check builds one list
// per statement and placeholder normalization numbers them.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::sql {

struct PlaceholderOccurrence {
  std::string text;  // exactly as written: "?", "?3", ":name" ...
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
};

}  // namespace quorvel::sql
