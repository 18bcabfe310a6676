// Repeated pieces of the manifest CREATE texts, spelled once so every table states the same
// rule word for word (the validators compare the words). String-literal macros only.
#pragma once

// The catalog identifier rule in SQL; `pad` is the indentation of each line.
#define QV_CATALOG_IDENTIFIER_RULE(column, pad)             \
  pad "length(" #column ") BETWEEN 1 AND 63\n"              \
  pad "AND instr(" #column ", char(0)) = 0\n"               \
  pad "AND " #column " NOT GLOB '*[^a-z0-9_]*'\n"           \
  pad "AND substr(" #column ", 1, 1) GLOB '[a-z_]'\n"       \
  pad "AND " #column " <> 'quorvel'\n"                      \
  pad "AND " #column " NOT GLOB 'quorvel_*'\n"              \
  pad "AND " #column " NOT GLOB 'sqlite_*'\n"

// A NOT NULL catalog identifier column (one definition item, no trailing comma).
#define QV_IDENTIFIER_COLUMN(column, extra)                         \
  "    " #column " TEXT NOT NULL COLLATE BINARY" extra "\n"         \
  "        CHECK (\n"                                               \
  QV_CATALOG_IDENTIFIER_RULE(column, "            ")                \
  "        )"

// A nullable catalog identifier column.
#define QV_OPTIONAL_IDENTIFIER_COLUMN(column)                       \
  "    " #column " TEXT COLLATE BINARY\n"                           \
  "        CHECK (\n"                                               \
  "            " #column " IS NULL\n"                               \
  "            OR (\n"                                              \
  QV_CATALOG_IDENTIFIER_RULE(column, "                ")            \
  "            )\n"                                                 \
  "        )"

// A migration or DDL SQL text: 1 to 65536 bytes without a NUL byte.
#define QV_BOUNDED_SQL_COLUMN(column)                               \
  "    " #column " TEXT NOT NULL\n"                                 \
  "        CHECK (\n"                                               \
  "            typeof(" #column ") = 'text'\n"                      \
  "            AND length(CAST(" #column " AS BLOB)) BETWEEN 1 AND 65536\n" \
  "            AND instr(" #column ", char(0)) = 0\n"               \
  "        )"

// A NOT NULL 32-byte digest column.
#define QV_DIGEST_COLUMN(column, extra)                             \
  "    " #column " BLOB NOT NULL" extra "\n"                        \
  "        CHECK (typeof(" #column ") = 'blob' AND length(" #column ") = 32)"

// A nullable 32-byte digest column whose condition spans lines.
#define QV_OPTIONAL_DIGEST_COLUMN(column)                           \
  "    " #column " BLOB\n"                                          \
  "        CHECK (\n"                                               \
  "            " #column " IS NULL\n"                               \
  "            OR (\n"                                              \
  "                typeof(" #column ") = 'blob'\n"                  \
  "                AND length(" #column ") = 32\n"                  \
  "            )\n"                                                 \
  "        )"

// Sharded tables carry a shard key; Global and Catalog tables none.
#define QV_PLACEMENT_RULE                                           \
  "    CHECK (\n"                                                   \
  "        (\n"                                                     \
  "            placement = 1\n"                                     \
  "            AND shard_key_column IS NOT NULL\n"                  \
  "            AND shard_key_type IS NOT NULL\n"                    \
  "        )\n"                                                     \
  "        OR (\n"                                                  \
  "            placement IN (2, 3)\n"                               \
  "            AND shard_key_column IS NULL\n"                      \
  "            AND shard_key_type IS NULL\n"                        \
  "        )\n"                                                     \
  "    )"
