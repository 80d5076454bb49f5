// A PostgreSQL writer's writes: a row it changes again in one unit goes to
// the server as one update.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "host/ado/ado_fixture.h"

namespace kq::ado::testing {
namespace {

class PgUpdateOnceTest : public AdoFixture {
 protected:
  void SetUp() override { UsePostgres(); }
};

// A record set updated three times in one unit (two columns, then one of
// them again) reaches the server as one update of the row, with the last
// values; the next unit's update is its own. A trigger of the test counts
// the updates the server makes.
TEST_F(PgUpdateOnceTest, ARowChangedAgainInOneUnitIsUpdatedOnce) {
  const std::string schema = kq::testing::QueryValue(
      database_->url(), "SELECT nspname FROM pg_namespace WHERE nspname LIKE 'kq\\_%'");
  ASSERT_FALSE(schema.empty());
  const std::string s = "\"" + schema + "\"";
  kq::testing::RunSql(
      database_->url(),
      "CREATE TABLE " + s + ".updates_seen (n int); CREATE FUNCTION " + s +
          ".note_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + s +
          ".updates_seen VALUES (1); RETURN NEW; END $$; CREATE TRIGGER " +
          "note_update AFTER UPDATE ON " + s + ".page_tb FOR EACH ROW EXECUTE " + "FUNCTION " + s +
          ".note_update()");
  auto updates = [&] {
    return kq::testing::QueryValue(database_->url(), "SELECT count(*) FROM " + s + ".updates_seen");
  };
  const int64_t before = CommittedTotal();
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
  rs->SetField("TOTAL", Value(before + 1));
  rs->Update();
  rs->SetField("DAYMAX", Value(int64_t{77}));
  rs->Update();
  rs->SetField("TOTAL", Value(before + 2));
  rs->Update();
  rs->Close();
  work->Commit();
  EXPECT_EQ(updates(), "1");
  EXPECT_EQ(CommittedTotal(), before + 2);
  EXPECT_EQ(kq::testing::QueryValue(database_->url(), "SELECT daymax FROM " + s + ".page_tb"),
            "77");

  auto next = provider_->BeginWork(AccessMode::kWrite);
  EXPECT_EQ(AddToTotal(next, 1), before + 2);
  next->Commit();
  EXPECT_EQ(updates(), "2");
  EXPECT_EQ(CommittedTotal(), before + 3);
}

}  // namespace
}  // namespace kq::ado::testing
