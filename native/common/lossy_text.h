// Text for messages from bytes that need not be UTF-8, such as a path: every maximal
// sequence that is not UTF-8 becomes U+FFFD, as Python's "replace" decoding does, so a
// diagnostic is always UTF-8. Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace quorvel
