/*
 * Appends a copy of one parsed placeholder's text and start and end positions to a statement's
 * occurrence list.
 */
#include "sql/placeholder_occurrence.h"

namespace quorvel::sql {

void record_placeholder_occurrence(std::vector<PlaceholderOccurrence>& occurrences,
                                   const PlaceholderExpr& placeholder) {
  occurrences.push_back(PlaceholderOccurrence{
      std::string(placeholder.text),
      placeholder.span.start.line,
      placeholder.span.start.column,
      placeholder.span.end.line,
      placeholder.span.end.column,
  });
}

}  // namespace quorvel::sql
