// A date written into an SQL text in the regional short-date form reaches the
// database as the same calendar date, for every day of several years (leap
// days and century years included), in the default and a day-first form.
#include <gtest/gtest.h>

#include "ado_fixture.h"

namespace kq::ado::testing {
namespace {

class DateLiteralTest : public AdoFixture {};

TEST_F(DateLiteralTest, EveryDayRoundTripsThroughTheSqlText) {
  const Date first = Date::FromYmd(1999, 12, 1);
  const Date last = Date::FromYmd(2005, 3, 31);  // 2000 and 2004 are leap years
  const RegionalSettings forms[] = {RegionalSettings::Create(),
                                    RegionalSettings::Create("dd.MM.yyyy")};
  for (const RegionalSettings& regional : forms) {
    SCOPED_TRACE(regional.date_format());
    Provider provider(regional, engine_);
    auto work = provider.BeginWork(AccessMode::kWrite);
    auto adder = std::make_shared<Recordset>(work);
    adder->Open("Select * From TEMP_TB Where IP = 'none'", conn());
    for (Date d = first; d <= last; d.days++) {
      adder->AddNew();
      adder->SetField("IP", Value(std::to_string(d.days)));
      adder->SetField("VDATE", Value(d));
      adder->Update();
    }
    adder->Close();
    int leap_days = 0;
    for (Date d = first; d <= last; d.days++) {
      Recordset rs(work);
      rs.Open("Select * From TEMP_TB Where VDATE = #" + regional.FormatDate(d) + "#", conn());
      ASSERT_FALSE(rs.Eof()) << regional.FormatDate(d);
      EXPECT_EQ(rs.Field("IP"), Value(std::to_string(d.days)));
      EXPECT_EQ(rs.Field("VDATE"), Value(d));
      rs.MoveNext();
      EXPECT_TRUE(rs.Eof());
      if (d.Month() == 2 && d.Day() == 29) ++leap_days;
    }
    EXPECT_EQ(leap_days, 2);
    // "<>" keeps exactly the one day, as the purge of old visitors does.
    auto connection = std::make_shared<Connection>(work);
    connection->Open(conn());
    Command purge(work);
    purge.ActiveConnection(connection);
    purge.CommandText = "Delete From TEMP_TB Where VDATE <> #" +
                        regional.FormatDate(Date::FromYmd(2004, 2, 29)) + "#";
    purge.Execute();
    Recordset count(work);
    count.Open("Select Count(*) AS RECNUM From TEMP_TB", conn());
    EXPECT_EQ(count.Field("RECNUM"), Value(1));
    work->Rollback();
  }
}

}  // namespace
}  // namespace kq::ado::testing
