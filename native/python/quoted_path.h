// The quoted form of a path for reprs: the text between double quotes with the escapes of a
// quoted string literal, and \xHH for every byte that is not valid UTF-8, so any path bytes
// give valid UTF-8 text. A pure function.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::python {

std::string quoted_path(std::string_view path_bytes);

}  // namespace quorvel::python
