/*
 * Collapses each run of the five whitespace characters into one space and drops whitespace at both
 * ends, so "  a\n\tb \r" becomes "a b".
 */
#include "manifest/format/normalized_schema_sql.h"

namespace quorvel {

namespace {

constexpr bool is_schema_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::string normalize_schema_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool pending_space = false;
  for (char c : sql) {
    if (is_schema_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace quorvel
