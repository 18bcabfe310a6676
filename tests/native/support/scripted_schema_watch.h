// ScriptedSchemaWatch: a schema change watch whose verification accepts, or rejects with a
// given error, and runs an optional action first (to change the schema again at that very
// moment); it counts its verifications. For tests of the SQLite layer, which knows nothing of
// shard generations.
#pragma once

#include <functional>
#include <optional>

#include "common/result.h"
#include "sqlite/schema_change_watch.h"

namespace quorvel::test_support {

class ScriptedSchemaWatch final : public SchemaChangeWatch {
 public:
  std::optional<EngineError> rejection;
  std::function<void()> during_verification;
  int verifications = 0;

 private:
  Status verify_schema(SqliteConnection&) override {
    ++verifications;
    if (during_verification) during_verification();
    if (rejection) return reject(*rejection);
    return ok_status();
  }
};

}  // namespace quorvel::test_support
