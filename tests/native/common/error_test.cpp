/*
 * Tests hexadecimal formatting of integers, how EngineError shows itself in display and debug
 * form, and how classify_io_error maps raw OS error numbers to error kinds.
 */
#include <gtest/gtest.h>

#include "common/engine_error.h"
#include "common/hex.h"

namespace quorvel {
namespace {

TEST(HexText, FormatsAtLeastEightDigitsAndTwosComplement) {
  struct Case {
    std::int64_t value;
    const char* text;
  };
  // Negative values print as the full 64-bit two's complement in sixteen digits, while small
  // values are zero-padded to eight.
  for (const Case& c : {Case{0, "0x00000000"}, Case{1, "0x00000001"}, Case{-1, "0xffffffffffffffff"},
                        Case{1364611912, "0x51565348"}}) {
    EXPECT_EQ(hex_text(c.value), c.text) << c.value;
  }
}

TEST(EngineError, DisplayIsDiagnosticOnly) {
  EngineError inner = EngineError::busy("inner");
  EngineError outer(ErrorKind::StorageUnavailable, "outer", inner.as_source());
  // display gives only the outer diagnostic; the inner error stays reachable through source() with
  // its own text.
  EXPECT_EQ(outer.display(), "outer");
  ASSERT_NE(outer.source(), nullptr);
  EXPECT_EQ(outer.source()->display(), "inner");
  EXPECT_EQ(engine_error(ErrorKind::Internal, "").diagnostic(), "");
  EXPECT_EQ(engine_error(ErrorKind::Internal, "x").source(), nullptr);
}

TEST(EngineError, DebugListsFieldsInOrder) {
  // The diagnostic is quoted with its inner quotes escaped, and an absent source prints as None.
  EXPECT_EQ(EngineError::busy("a \"b\"").debug(),
            "EngineError { kind: Busy, diagnostic: \"a \\\"b\\\"\", source: None }");
}

TEST(ClassifyIoError, MapsErrnoTable) {
  struct Case {
    int os_error;
    ErrorKind kind;
  };
  for (const Case& c : {Case{1, ErrorKind::PermissionDenied}, Case{13, ErrorKind::PermissionDenied},
                        Case{12, ErrorKind::OutOfMemory}, Case{17, ErrorKind::FailedPrecondition},
                        Case{20, ErrorKind::FailedPrecondition}, Case{21, ErrorKind::FailedPrecondition},
                        Case{22, ErrorKind::FailedPrecondition}, Case{27, ErrorKind::LimitExceeded},
                        Case{28, ErrorKind::StorageFull}, Case{122, ErrorKind::StorageFull},
                        Case{30, ErrorKind::ReadOnly}, Case{38, ErrorKind::Unsupported},
                        Case{16, ErrorKind::StorageUnavailable}, Case{2, ErrorKind::StorageUnavailable},
                        Case{4, ErrorKind::StorageUnavailable}}) {
    // Whatever the kind, the caller's diagnostic is kept unchanged and the I/O error is attached
    // as the source.
    EngineError error = classify_io_error(io_error_from_errno(c.os_error), "failed to create /x");
    EXPECT_EQ(error.kind(), c.kind) << c.os_error;
    EXPECT_EQ(error.diagnostic(), "failed to create /x");
    EXPECT_NE(error.source(), nullptr);
  }
}

}  // namespace
}  // namespace quorvel
