// The counter's tables on PostgreSQL (data/schema.pg.sql) are those of the
// file engine's schema (data/schema.sql): the same tables, the same columns
// in the same order with the same types, and an index on the same first
// column for each index of the file's. Read back from a database each engine
// made, as the data-access layer reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/ado/ado_fixture.h"
#include "host/core/ascii.h"

namespace kq::pg {
namespace {

using Indexes = std::vector<std::pair<std::string, std::string>>;  // table, first column

std::string Describe(const ado::TableInfo& table) {
  std::string out = AsciiLower(table.name) + ":";
  for (const ado::ColumnInfo& c : table.columns) {
    out.append(" ").append(AsciiLower(c.name)).append("/");
    out.append(std::to_string(static_cast<int>(c.type)));
  }
  return out;
}

// Each row: a table, then its index's first column or the index's
// definition ("... (first_column ...").
Indexes Read(ado::EngineConnection& connection, const char* sql) {
  Indexes out;
  auto statement = connection.Prepare(sql);
  while (statement->Step()) {
    std::string column = AsciiLower(statement->Column(1).AsText());
    if (const auto open = column.find('('); open != std::string::npos) {
      column = column.substr(open + 1);
      column = column.substr(0, column.find_first_of(" ,)"));
    }
    out.emplace_back(AsciiLower(statement->Column(0).AsText()), column);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PgSchemaTest : public ado::testing::AdoFixture {};

TEST_F(PgSchemaTest, TheTablesAndIndexesAreTheFileEnginesOwn) {
  const std::filesystem::path file = this->file();  // the file engine's database
  UsePostgres();
  if (IsSkipped()) return;
  auto sqlite = engine_->Connect(file.string(), ado::testing::kPassword);
  auto pg = active_->Connect(this->file().string(), "");
  for (const char* table : {"PAGE_TB", "TEMP_TB"}) {
    SCOPED_TRACE(table);
    const auto expected = sqlite->FindTable(table);
    const auto actual = pg->FindTable(table);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(actual.has_value());
    EXPECT_EQ(Describe(*actual), Describe(*expected));
  }
  // The row id is PostgreSQL's own addition, as the last column of each index.
  const Indexes expected = Read(*sqlite,
                                "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' "
                                "AND sql IS NOT NULL");
  const Indexes actual =
      Read(*pg,
           "SELECT t.relname, a.attname FROM pg_index x "
           "JOIN pg_class t ON t.oid = x.indrelid "
           "JOIN pg_namespace n ON n.oid = t.relnamespace "
           "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = x.indkey[0] "
           "WHERE n.nspname = current_schema() AND NOT x.indisprimary");
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(expected.size(), 2u);
}

}  // namespace
}  // namespace kq::pg
