/*
 * Numbers each statement's placeholders the way SQLite does, refuses named and malformed ones, and
 * writes a copy of the batch text in which every placeholder reads ?N. normalize_placeholders
 * sorts each statement's occurrences by span and asks number_placeholder for each number, passing
 * the highest number so far. It records the numbers per statement and as span-keyed metadata.
 * rewrite_placeholders then turns spans into byte offsets in one forward scan and splices the
 * text, failing with a metadata mismatch whenever a span does not land exactly.
 * translate_to_sqlite only copies the normalized text.
 */
#include "sql/placeholder_normalizer.h"

#include <algorithm>
#include <tuple>

#include "common/held_bytes.h"
#include "sql/source_position.h"

namespace quorvel::sql {

namespace {

// Occurrence spans and SourcePosition values meet in this 64-bit form, compared line first, then
// column.
struct Position {
  std::uint64_t line;
  std::uint64_t column;
  auto operator<=>(const Position&) const = default;
};

Position start_of(const PlaceholderOccurrence& occurrence) noexcept {
  return {occurrence.start_line, occurrence.start_column};
}
Position end_of(const PlaceholderOccurrence& occurrence) noexcept {
  return {occurrence.end_line, occurrence.end_column};
}

// Orders by start, then by end; callers use stable_sort, so identical spans keep their input
// order.
bool span_less(const PlaceholderOccurrence* a, const PlaceholderOccurrence* b) noexcept {
  return std::tie(a->start_line, a->start_column, a->end_line, a->end_column) <
         std::tie(b->start_line, b->start_column, b->end_line, b->end_column);
}

// The result points into `occurrences`, so that vector must stay alive and unchanged while the
// pointers are used.
std::vector<const PlaceholderOccurrence*> in_source_order(const std::vector<PlaceholderOccurrence>& occurrences) {
  std::vector<const PlaceholderOccurrence*> sorted;
  sorted.reserve(occurrences.size());
  for (const PlaceholderOccurrence& occurrence : occurrences) sorted.push_back(&occurrence);
  std::stable_sort(sorted.begin(), sorted.end(), span_less);
  return sorted;
}

// Indices count from 0 and the message counts from 1: (0, 2) gives "statement 1 placeholder 3".
std::string statement_placeholder(std::size_t statement, std::size_t occurrence) {
  return "statement " + std::to_string(statement + 1) + " placeholder " + std::to_string(occurrence + 1);
}

EngineError invalid_positional(std::size_t statement, std::size_t occurrence) {
  return EngineError::invalid_query(statement_placeholder(statement, occurrence) +
                                    " is not valid SQLite positional parameter syntax");
}

// The parameter number of one occurrence, given the highest number so far.
Result<std::uint64_t> number_placeholder(std::string_view text, std::uint64_t highest, std::size_t statement,
                                         std::size_t occurrence) {
  if (text.empty()) return invalid_positional(statement, occurrence);
  // A bare ? takes one more than the highest number so far: ?, ?5, ? are numbered 1, 5, 6.
  if (text == "?") {
    if (highest >= kMaxParameterNumber) return parameter_limit_error(statement, occurrence);
    return highest + 1;
  }
  // Every character is checked as a digit before any value is built, so ?1a is a syntax error and
  // never a limit error.
  if (text[0] == '?') {
    const std::string_view digits = text.substr(1);
    for (const char c : digits) {
      if (c < '0' || c > '9') return invalid_positional(statement, occurrence);
    }
    std::uint64_t value = 0;
    // The limit is checked after each digit, so the value is at most 32766 before the next
    // multiply and cannot overflow. ?99999 fails at its fifth digit, and leading zeros are
    // accepted: ?007 gives 7.
    for (const char c : digits) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > kMaxParameterNumber) return parameter_limit_error(statement, occurrence);
    }
    // ?0 and ?000 are refused because numbers start at 1.
    if (value == 0) return invalid_positional(statement, occurrence);
    return value;
  }
  // Named forms get an unsupported error rather than a syntax error.
  if (text[0] == '$' || text[0] == ':' || text[0] == '@') {
    return EngineError::unsupported(statement_placeholder(statement, occurrence) +
                                    " uses a named SQLite parameter; only positional parameters are supported");
  }
  return invalid_positional(statement, occurrence);
}

using SortedOccurrences = std::vector<std::vector<const PlaceholderOccurrence*>>;

// Rewrites every occurrence as ?N. Positions are mapped to byte offsets by one scan of the
// text with the tokenizer's position rule; the end of the text is a reachable position.
Result<std::string> rewrite_placeholders(std::string_view sql, const SortedOccurrences& sorted,
                                         const std::vector<StatementParameters>& parameters) {
  struct Entry {
    const PlaceholderOccurrence* occurrence;
    std::uint64_t number;
  };
  std::vector<Entry> entries;
  // Numbers match occurrences by index, because parameter_numbers was filled in the order of
  // sorted[s].
  for (std::size_t s = 0; s < sorted.size(); ++s) {
    for (std::size_t i = 0; i < sorted[s].size(); ++i) entries.push_back({sorted[s][i], parameters[s].parameter_numbers[i]});
  }
  // One order across all statements lets the splice below copy the text strictly front to back.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return span_less(a.occurrence, b.occurrence); });

  std::vector<Position> wanted;
  wanted.reserve(entries.size() * 2);
  for (const Entry& entry : entries) {
    wanted.push_back(start_of(*entry.occurrence));
    wanted.push_back(end_of(*entry.occurrence));
  }
  // Duplicates are removed, so a position that is both one span's end and the next span's start is
  // looked up once.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<std::size_t> offsets(wanted.size());
  std::size_t next = 0;
  SourcePosition position;
  std::size_t offset = 0;
  // Steps one character at a time from (1,1) and records the byte offset at which each wanted
  // position is reached. The equality test comes before the end-of-text test, so a span ending at
  // the last character still resolves to sql.size().
  while (next < wanted.size()) {
    const Position here{position.line, position.column};
    // A skipped position, such as a column past the end of its line, means the spans do not fit
    // the text.
    if (wanted[next] < here) return placeholder_metadata_mismatch_error();  // passed without reaching it
    if (wanted[next] == here) {
      offsets[next++] = offset;
      continue;
    }
    if (offset >= sql.size()) return placeholder_metadata_mismatch_error();
    const auto byte = static_cast<unsigned char>(sql[offset]);
    // The step length is the one advance_position uses, so each step is exactly one character.
    const std::size_t length = byte < 0x80 ? 1 : utf8_character_length(sql, offset);
    position = advance_position(position, sql, offset, offset + length);
    offset += length;
  }
  // Each queried position was put into `wanted`, so lower_bound lands on its exact index.
  const auto offset_of = [&](Position wanted_position) {
    return offsets[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), wanted_position) -
                                            wanted.begin())];
  };

  std::string out;
  // One ?N takes at most six bytes, since numbers stop at 32766.
  out.reserve(sql.size() + entries.size() * 6);
  std::size_t copied = 0;
  for (const Entry& entry : entries) {
    const std::size_t begin = offset_of(start_of(*entry.occurrence));
    const std::size_t end = offset_of(end_of(*entry.occurrence));
    // A span must start at or after the previous one's end, be non-empty and cover exactly its
    // recorded text. For example, "SELECT ?, ?" with spans (1,8)-(1,9) and (1,11)-(1,12) maps to
    // offsets 7-8 and 10-11 and becomes "SELECT ?1, ?2".
    if (begin < copied || end <= begin || sql.substr(begin, end - begin) != entry.occurrence->text) {
      return placeholder_metadata_mismatch_error();
    }
    out.append(sql.substr(copied, begin - copied));
    out.push_back('?');
    out.append(std::to_string(entry.number));
    copied = end;
  }
  // Copies whatever follows the last placeholder.
  out.append(sql.substr(copied));
  return out;
}

}  // namespace

EngineError parameter_limit_error(std::size_t statement_index, std::size_t occurrence_index) {
  return EngineError::limit_exceeded(statement_placeholder(statement_index, occurrence_index) +
                                     " exceeds the normalized SQL parameter limit of " +
                                     std::to_string(kMaxParameterNumber));
}

EngineError placeholder_metadata_mismatch_error() {
  return EngineError::internal("placeholder metadata does not match the retained SQL text");
}

std::size_t NormalizedBatch::held_bytes() const noexcept {
  // The outer vectors are counted once here, and each inner vector's own buffer is added by the
  // loops below.
  std::size_t bytes = checked.held_bytes() + quorvel::held_bytes(normalized_sql) +
                      quorvel::held_bytes(statement_parameters) + quorvel::held_bytes(placeholder_metadata);
  for (const StatementParameters& statement : statement_parameters) {
    bytes += quorvel::held_bytes(statement.parameter_numbers);
  }
  for (const std::vector<PlaceholderMetadataEntry>& statement : placeholder_metadata) {
    bytes += quorvel::held_bytes(statement);
  }
  return bytes;
}

std::size_t TranslatedBatch::held_bytes() const noexcept { return batch.held_bytes() + quorvel::held_bytes(sql); }

Result<NormalizedBatch> normalize_placeholders(CheckedSqlBatch batch) {
  const auto& occurrences = batch.placeholder_occurrences;
  // There must be exactly one occurrence list per statement; any other count is an internal
  // mismatch.
  if (occurrences.size() != batch.statements().size()) return placeholder_metadata_mismatch_error();

  SortedOccurrences sorted(occurrences.size());
  std::vector<StatementParameters> parameters(occurrences.size());
  std::vector<std::vector<PlaceholderMetadataEntry>> metadata(occurrences.size());
  bool any = false;
  for (std::size_t s = 0; s < occurrences.size(); ++s) {
    sorted[s] = in_source_order(occurrences[s]);
    StatementParameters& statement = parameters[s];
    statement.parameter_numbers.reserve(sorted[s].size());
    metadata[s].reserve(sorted[s].size());
    for (std::size_t p = 0; p < sorted[s].size(); ++p) {
      const PlaceholderOccurrence& occurrence = *sorted[s][p];
      // The statement's own running count is passed as the highest so far, so numbering restarts
      // in every statement. In errors, s and p are 0-based positions in source order.
      Result<std::uint64_t> number = number_placeholder(occurrence.text, statement.parameter_count, s, p);
      if (!number.ok()) return std::move(number).error();
      statement.parameter_numbers.push_back(*number);
      metadata[s].push_back({occurrence.start_line, occurrence.start_column, occurrence.end_line,
                             occurrence.end_column, *number});
      // The maximum is kept, not the last number, so a ? after ?5 continues from 5.
      statement.parameter_count = std::max(statement.parameter_count, *number);
      any = true;
    }
  }

  std::string normalized;
  // When no statement has a placeholder, the text is copied as is and never scanned.
  if (!any) {
    normalized = std::string(batch.sql());
  } else {
    Result<std::string> rewritten = rewrite_placeholders(batch.sql(), sorted, parameters);
    if (!rewritten.ok()) return std::move(rewritten).error();
    normalized = std::move(rewritten).value();
  }
  return NormalizedBatch{std::move(batch), std::move(normalized), std::move(parameters), std::move(metadata)};
}

TranslatedBatch translate_to_sqlite(NormalizedBatch batch) {
  // The copy is taken before `batch` is moved into the result.
  std::string sql = batch.normalized_sql;
  return TranslatedBatch{std::move(batch), std::move(sql)};
}

}  // namespace quorvel::sql
