// Whitespace normalization of stored CREATE texts: only the words of a definition and
// their order bind, not how the text is laid out over lines. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Splits at every run of ASCII space, TAB, LF, FF and CR (vertical tab is not whitespace
// here), drops empty pieces and joins the rest with one space.
std::string normalize_schema_sql(std::string_view sql);

}  // namespace quorvel
