// Translation to SQLite SQL: the text the shards run is the normalized text, copied as is;
// nothing is re-printed from the trees. Pure function of the normalized batch.
#pragma once

#include <string>

#include "sql/placeholder_normalizer.h"

namespace quorvel::sql {

struct TranslatedBatch {
  NormalizedBatch batch;
  std::string sql;  // byte-for-byte copy of batch.normalized_sql
};

TranslatedBatch translate_to_sqlite(NormalizedBatch batch);

}  // namespace quorvel::sql
