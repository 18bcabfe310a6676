// The unchanged-scatter check: whether a planned read may run as written on several shards
// with the shards' rows simply concatenated, which holds only for a row-local query. Pure
// function of the statement tree; no locks.
#pragma once

#include "common/result.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

// Unsupported "statement is not safe for unchanged scatter execution: {reason}" for the
// first of: ORDER BY, LIMIT or OFFSET, DISTINCT, GROUP BY, HAVING, a function call in a
// projection item or in WHERE (projection items first, each walked depth first).
Status check_unchanged_scatter(const sql::NormalizedBatch& batch);

}  // namespace quorvel
