// Temporary directories and the error expectation shared by the storage-root tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::testing {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
  // permissions, so the edited pattern becomes the real path.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-shards-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Removal errors are ignored so the destructor never throws, even while a failed test is
    // unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so two objects can never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// If the result is ok, ASSERT_FALSE fails and returns from the enclosing function, so error() is
// never read on a success and the macro only works in functions returning void.
#define EXPECT_ENGINE_ERROR(result, expected_kind, expected_message)            \
  do {                                                                          \
    const auto& qv_result_ = (result);                                          \
    ASSERT_FALSE(qv_result_.ok());                                              \
    EXPECT_EQ(qv_result_.error().kind(), (expected_kind)) << qv_result_.error().debug(); \
    EXPECT_EQ(qv_result_.error().diagnostic(), (expected_message));             \
  } while (false)

}  // namespace quorvel::testing
