/*
 * Compares identifiers written in statements with catalog names. Unquoted names fold ASCII case
 * and quoted names compare byte for byte, except in resolves_to_column and is_rowid_name, which
 * fold whatever the quoting.
 */
#include "planner/sql_names.h"

#include "catalog/catalog.h"
#include "common/ascii_case.h"

namespace quorvel {

bool names_column(const sql::Identifier& name, std::string_view column) noexcept {
  return name.quoted() ? name.text == column : equals_ascii_nocase(name.text, column);
}

bool resolves_to_column(const sql::Identifier& name, std::string_view column) noexcept {
  return equals_ascii_nocase(name.text, column);
}

bool is_rowid_name(const sql::Identifier& name) noexcept {
  return equals_ascii_nocase(name.text, "rowid") || equals_ascii_nocase(name.text, "oid") ||
         equals_ascii_nocase(name.text, "_rowid_");
}

bool same_canonical_name(const sql::Identifier& a, const sql::Identifier& b) noexcept {
  // Lowering ASCII never changes length, so unequal lengths can never match. Example: unquoted
  // Users and quoted users match, while quoted Users and quoted users do not.
  if (a.text.size() != b.text.size()) return false;
  for (std::size_t i = 0; i < a.text.size(); ++i) {
    const char left = a.quoted() ? a.text[i] : ascii_lower(a.text[i]);
    const char right = b.quoted() ? b.text[i] : ascii_lower(b.text[i]);
    if (left != right) return false;
  }
  return true;
}

std::optional<std::string_view> canonical_table_name(const sql::Identifier& name, CatalogNameBuffer& buffer) noexcept {
  std::string_view canonical = name.text;
  if (!name.quoted()) {
    // An unquoted name longer than the 63-byte buffer cannot be a catalog name, so none is
    // returned. A quoted name skips the buffer and goes straight to the identifier rule.
    if (name.text.size() > buffer.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.text.size(); ++i) buffer[i] = ascii_lower(name.text[i]);
    canonical = std::string_view(buffer.data(), name.text.size());
  }
  if (!is_catalog_identifier(canonical)) return std::nullopt;
  return canonical;
}

}  // namespace quorvel
