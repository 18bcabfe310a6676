// A small JSON reader for the test tools' input files: objects, arrays, strings with their
// escapes, true, false, null and integers that fit 64 bits (fractions and exponents are
// refused; the tools' formats have none), into a tree of JsonValue. Nesting is bounded.
// Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

namespace quorvel::tools {

struct JsonValue;
// Members in document order; names are unique.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
  // null, boolean, integer, string, array, object
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, JsonArray, JsonObject> value;
};

// The document's value, or false with `error` naming the byte offset of the first fault.
bool parse_json(std::string_view text, JsonValue& out, std::string& error);

// The member named `name`, or null.
const JsonValue* find_member(const JsonObject& object, std::string_view name);

}  // namespace quorvel::tools
