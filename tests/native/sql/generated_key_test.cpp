/*
 * Tests recognize_generated_key, which classifies a CREATE TABLE as Recognized, None or Refused.
 * recognize() parses the text, takes the statement at the given index as a CreateTableStatement,
 * and passes that index along with the table. The case table draws the boundary: a column written
 * exactly as INTEGER PRIMARY KEY AUTOINCREMENT, in any letter case and under quoted names, is
 * recognized; a table with no AUTOINCREMENT and no generated column gives None; every other
 * variation is refused. The second test checks the intent that a recognized table carries.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/generated_key.h"
#include "sql/parse_entry.h"

namespace quorvel::sql {
namespace {

// On a parse failure the EXPECT has already failed the test, and a default recognition is returned
// so the caller can still read answer; index defaults to the first statement.
GeneratedKeyRecognition recognize(const std::string& sql, std::size_t index = 0) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  EXPECT_TRUE(batch.ok()) << sql;
  if (!batch.ok()) return {};
  const auto* table = batch->statements()[index]->as<CreateTableStatement>();
  EXPECT_NE(table, nullptr) << sql;
  return recognize_generated_key(index, *table);
}

TEST(GeneratedKey, RecognizesOnlyTheExactShape) {
  struct Case {
    const char* sql;
    GeneratedKeyAnswer answer;
  };
  // Each Refused case either puts AUTOINCREMENT on a column that departs from the exact shape
  // (another type name, type arguments, a quoted type, NOT NULL, a constraint name, ASC or DESC, a
  // conflict clause, a second primary key, a schema-qualified table or IF NOT EXISTS) or has a
  // generated column, even one with no AUTOINCREMENT beside it.
  for (const Case& c : {
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)", GeneratedKeyAnswer::Recognized},
           Case{"CREATE TABLE t (id integer primary key autoincrement)", GeneratedKeyAnswer::Recognized},
           Case{"CREATE TABLE \"T\" (\"Id\" InTeGeR PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Recognized},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", GeneratedKeyAnswer::None},
           Case{"CREATE TABLE t (a INTEGER, PRIMARY KEY (a))", GeneratedKeyAnswer::None},
           Case{"CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INT PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER(8) PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id \"INTEGER\" PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id UNSIGNED INTEGER PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER CONSTRAINT pk PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY DESC AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY ASC AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY ON CONFLICT FAIL AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, u INTEGER UNIQUE, PRIMARY KEY (u))",
                GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, u INTEGER PRIMARY KEY)",
                GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, u INTEGER GENERATED ALWAYS AS (id))",
                GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1))", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE t (a INTEGER, b INTEGER AS (a + 1) STORED)", GeneratedKeyAnswer::Refused},
           Case{"CREATE TABLE main.t (id INTEGER PRIMARY KEY AUTOINCREMENT)", GeneratedKeyAnswer::Refused},
       }) {
    // Only the answer is compared here; the intent's fields are checked in the next test.
    EXPECT_EQ(recognize(c.sql).answer, c.answer) << c.sql;
  }
}

TEST(GeneratedKey, IntentNamesTableColumnAndPositions) {
  // The first statement is a different table, so statement_index 1 can only come from the index
  // passed in, and column_index 1 because "Key" is the second column.
  const GeneratedKeyRecognition recognized = recognize(
      "CREATE TABLE a (x TEXT); CREATE TABLE \"Items\" (label TEXT, \"Key\" INTEGER PRIMARY KEY AUTOINCREMENT)", 1);
  ASSERT_EQ(recognized.answer, GeneratedKeyAnswer::Recognized);
  ASSERT_TRUE(recognized.intent.has_value());
  EXPECT_EQ(recognized.intent->option_position, 1u);
  // The names come back without their double quotes and with their letter case kept.
  EXPECT_EQ(recognized.intent->table_name, "Items");
  EXPECT_EQ(recognized.intent->column_name, "Key");
  EXPECT_EQ(recognized.intent->statement_index, 1u);
  EXPECT_EQ(recognized.intent->column_index, 1u);
}

}  // namespace
}  // namespace quorvel::sql
