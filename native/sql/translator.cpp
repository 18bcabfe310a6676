/*
 * Copies the normalized SQL unchanged into the translated batch.
 */
#include "sql/translator.h"

namespace quorvel::sql {

TranslatedBatch translate_to_sqlite(NormalizedBatch batch) {
  std::string sql = batch.normalized_sql;
  return TranslatedBatch{std::move(batch), std::move(sql)};
}

}  // namespace quorvel::sql
