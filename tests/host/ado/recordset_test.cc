// Record sets on a real encrypted database: the counter's SQL texts, field
// reads and writes, AddNew/Update, positions, and the static-cursor view
// while rows are read lazily.
#include <gtest/gtest.h>

#include "ado_fixture.h"

namespace kq::ado::testing {
namespace {

// The two dates are fixed and adjacent, so conditions on VDATE split the visitor rows the same way
// on whatever day the tests run. Literal puts a date into an SQL text, and Ips turns a set back
// into a list that a test can compare.
class RecordsetTest : public EnginesFixture {
 protected:
  const Date today_ = Date::FromYmd(2026, 12, 22);
  const Date yesterday_ = Date::FromYmd(2026, 12, 21);
  // The # signs make the text a date literal, written in the form of the fixture's regional
  // settings; quoted text such as 'today' is refused as a type mismatch for VDATE.
  std::string Literal(Date d) const { return "#" + regional_.FormatDate(d) + "#"; }

  // The IP column of every row of an open set, from its current row on.
  static std::vector<std::string> Ips(Recordset& rs) {
    // This moves the caller's set, not a copy: afterwards it stands at Eof and a second call
    // returns an empty list. MoveNext also saves values still pending on a row, so a set with
    // unsaved changes would be written here.
    std::vector<std::string> out;
    for (; !rs.Eof(); rs.MoveNext()) out.push_back(rs.Field("IP").AsText());
    return out;
  }
};

// The statements share one write unit and their order matters: the purge in the middle decides
// what the later texts find. Five visitors exist before it, three of yesterday and two of today,
// and only today's two after it.
TEST_P(RecordsetTest, RunsEveryCounterSqlText) {
  AddVisitors(3, yesterday_, "10.0.0.");
  AddVisitors(2, today_, "10.0.1.");
  auto work = provider_->BeginWork(AccessMode::kWrite);

  auto rs = Open(work, "Select * From TEMP_TB Where VDATE = " + Literal(today_));
  // Positions count from 1. A set opened without rows reports -1 instead, and one moved past its
  // last row reports -3.
  EXPECT_EQ(rs->AbsolutePosition(), 1);
  EXPECT_EQ(Ips(*rs), (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));

  rs = Open(work, "Select Count(*) AS RECNUM From TEMP_TB");
  EXPECT_EQ(rs->Field("RECNUM"), Value(5));
  EXPECT_EQ(rs->Field("recnum"), Value(5));

  auto connection = std::make_shared<Connection>(work);
  connection->Open(conn());
  Command command(work);
  command.ActiveConnection(connection);
  command.CommandText = "Delete From TEMP_TB Where VDATE <> " + Literal(today_);
  command.Execute();

  // Opened in the same unit before any commit, this set must already see the purge.
  rs = Open(work, "Select * From TEMP_TB");
  EXPECT_EQ(Ips(*rs), (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));

  rs = Open(work, "Select * From TEMP_TB Where IP = '10.0.1.2'");
  EXPECT_EQ(rs->Field("IP"), Value("10.0.1.2"));
  EXPECT_EQ(rs->Field("VDATE"), Value(today_));
  EXPECT_EQ(rs->Field("VTIME"), Value(TimeOfDay::FromHms(9, 5, 2)));

  rs = Open(work, "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'");
  EXPECT_EQ(rs->Field("TODAY"), Value(0));
  EXPECT_EQ(rs->Field("TOTAL"), Value(0));
  // PAGENAME is used in the condition but is not in the select list, so the set has no such field
  // although the table has the column.
  ExpectError(ErrorCode::kNotFound, [&] { rs->Field("PAGENAME"); });

  rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
  EXPECT_EQ(rs->Field("PAGENAME"), Value("default.asp"));
  EXPECT_EQ(rs->Field("FIRSTDAY"), Value(Date::FromYmd(2026, 1, 1)));
  // A column without a value must read as empty, which is not the same as the zero the counters
  // start from.
  for (const char* empty : {"THEDAY", "THEMONTH", "DATETEMP"}) {
    EXPECT_TRUE(rs->Field(empty).IsEmpty()) << empty;
  }
  for (const char* zero : {"TOTAL", "TODAY", "TOMONTH", "DAYMAX", "MONTHMAX"}) {
    EXPECT_EQ(rs->Field(zero), Value(0)) << zero;
  }

  rs = Open(work, "Select * From PAGE_TB");
  EXPECT_EQ(rs->AbsolutePosition(), 1);
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(rs->AbsolutePosition(), -3);
  work->Commit();
}

// Keywords, table and column names, and the compared text are all written in another case than the
// stored ones. The value read back keeps its stored spelling.
TEST_P(RecordsetTest, TextComparisonsIgnoreLetterCase) {
  auto work = provider_->BeginWork(AccessMode::kRead);
  auto rs = Open(work, "SELECT * FROM page_tb WHERE pagename = 'DEFAULT.ASP'");
  EXPECT_FALSE(rs->Eof());
  EXPECT_EQ(rs->Field("PageName"), Value("default.asp"));
}

TEST_P(RecordsetTest, AnEmptyResultAcceptsAddNewAndUpdate) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto rs = Open(work, "Select * From TEMP_TB Where IP = '192.0.2.9'");
  EXPECT_EQ(rs->AbsolutePosition(), -1);
  EXPECT_TRUE(rs->Eof());
  // With no row to stand on, reading a field is an error and does not give an empty value.
  ExpectError(ErrorCode::kNoCurrentRow, [&] { rs->Field("IP"); });

  // AddNew makes the new row current at once, so Eof turns false before anything is written, and
  // fields not yet set read as empty.
  rs->AddNew();
  EXPECT_FALSE(rs->Eof());
  EXPECT_TRUE(rs->Field("IP").IsEmpty());
  (*rs)["IP"] = Value("192.0.2.9");
  (*rs)["VDATE"] = Value(today_);
  EXPECT_EQ(rs->Field("ip"), Value("192.0.2.9"));  // pending, read back
  rs->Update();
  rs->SetField("VTIME", TimeOfDay::FromHms(23, 59, 58));
  rs->Update();  // the same row again: an update, not a second insert
  rs->Close();
  work->Commit();

  // A count of 1 shows that the second Update changed the inserted row. The values are checked in
  // a new unit, so they are the committed ones.
  EXPECT_EQ(VisitorCount(), 1);
  auto check = provider_->BeginWork(AccessMode::kRead);
  rs = Open(check, "Select * From TEMP_TB Where IP = '192.0.2.9'");
  EXPECT_EQ(rs->Field("VDATE"), Value(today_));
  EXPECT_EQ(rs->Field("VTIME"), Value(TimeOfDay::FromHms(23, 59, 58)));
}

// A row added, then changed after other sets added theirs, is still the
// row it added (an engine may tell a row's id only when asked).
TEST_P(RecordsetTest, AnAddedRowChangedAfterOtherInsertsIsItsOwn) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto first = Open(work, "Select * From TEMP_TB");
  first->AddNew();
  first->SetField("IP", Value("192.0.2.1"));
  first->Update();
  auto second = Open(work, "Select * From TEMP_TB");
  for (const char* ip : {"192.0.2.2", "192.0.2.3"}) {
    second->AddNew();
    second->SetField("IP", Value(ip));
    second->Update();
  }
  first->SetField("IP", Value("192.0.2.11"));
  first->Update();
  second->SetField("IP", Value("192.0.2.33"));
  second->Update();
  work->Commit();

  auto check = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Ips(*Open(check, "Select * From TEMP_TB")),
            (std::vector<std::string>{"192.0.2.11", "192.0.2.2", "192.0.2.33"}));
}

TEST_P(RecordsetTest, PendingValuesAreSeenOnlyByTheirOwnSetUntilUpdate) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto page = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
  // The stored total is 0, so the pending value is 1. The set itself reads 1, while another set
  // opened in the same unit still reads 0 until Update.
  page->SetField("TOTAL", AddOne(page->Field("TOTAL")));
  page->SetField("THEMONTH", Value("2026/12"));
  EXPECT_EQ(page->Field("TOTAL"), Value(1));
  EXPECT_EQ(Open(work, "Select TODAY,TOTAL From PAGE_TB")->Field("TOTAL"), Value(0));
  page->Update();
  EXPECT_EQ(Open(work, "Select TODAY,TOTAL From PAGE_TB")->Field("TOTAL"), Value(1));
  // Update leaves the set on its row, so the same row can be changed and saved again without
  // reopening.
  page->SetField("TOTAL", Value(7));
  page->Update();
  page->Close();
  work->Commit();

  auto check = provider_->BeginWork(AccessMode::kRead);
  auto rs = Open(check, "Select * From PAGE_TB");
  EXPECT_EQ(rs->Field("TOTAL"), Value(7));
  EXPECT_EQ(rs->Field("THEMONTH"), Value("2026/12"));
}

TEST_P(RecordsetTest, FieldValuesTakeTheColumnsKind) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto page = Open(work, "Select * From PAGE_TB");
  // 2.5 lies midway between two integers: half to even gives 2, where rounding half up would give
  // 3.
  page->SetField("TOTAL", Value(2.5));  // rounded half to even
  page->SetField("THEMONTH", Value(int64_t{2026}));
  page->SetField("THEDAY", Value("2026/3/4"));
  page->SetField("DAYMAX", Value());
  EXPECT_EQ(page->Field("TOTAL"), Value(2));
  EXPECT_EQ(page->Field("THEMONTH"), Value("2026"));
  EXPECT_EQ(page->Field("THEDAY"), Value(Date::FromYmd(2026, 3, 4)));
  EXPECT_TRUE(page->Field("DAYMAX").IsEmpty());
  // Values are converted in SetField, so a bad one is refused there and not at Update. The refused
  // calls must leave the earlier pending values intact, as the Update below still has to succeed.
  ExpectError(ErrorCode::kTypeMismatch, [&] { page->SetField("TOTAL", Value("many")); });
  ExpectError(ErrorCode::kTypeMismatch, [&] { page->SetField("THEDAY", Value("soon")); });
  ExpectError(ErrorCode::kNotFound, [&] { page->SetField("NOSUCH", Value(1)); });
  page->Update();
  work->Commit();
}

TEST_P(RecordsetTest, CountSetsAreReadOnly) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  // The visitor table is empty here, yet a count always yields one row, so the position is 1. That
  // row is computed and has no table row behind it to write to.
  auto rs = Open(work, "Select Count(*) AS RECNUM From TEMP_TB");
  EXPECT_EQ(rs->AbsolutePosition(), 1);
  ExpectError(ErrorCode::kInvalidArgument, [&] { rs->SetField("RECNUM", Value(3)); });
  ExpectError(ErrorCode::kInvalidArgument, [&] { rs->AddNew(); });
  ExpectError(ErrorCode::kInvalidArgument, [&] { rs->Update(); });
}

TEST_P(RecordsetTest, NamesAreCheckedAgainstTheSchema) {
  auto work = provider_->BeginWork(AccessMode::kRead);
  struct Case {
    std::string sql;
    ErrorCode code;
    std::string named;
  };
  // The third field is a piece of text the error message must contain. WHEN is taken as an unknown
  // column, TOTAL and total are the same column named twice, and Delete is refused because a
  // record set only opens selections. In the last case, "Select * " takes nine characters, so the
  // misspelt word starts at character 10.
  const Case cases[] = {
      {"Select * From VISITORS", ErrorCode::kNotFound, "VISITORS"},
      {"Select NOPE From PAGE_TB", ErrorCode::kNotFound, "NOPE"},
      {"Select * From TEMP_TB Where WHEN = 1", ErrorCode::kNotFound, "WHEN"},
      {"Select TOTAL,total From PAGE_TB", ErrorCode::kInvalidArgument, "TOTAL"},
      {"Select * From TEMP_TB Where VDATE = 'today'", ErrorCode::kTypeMismatch, "VDATE"},
      {"Select * From TEMP_TB Where IP = 1", ErrorCode::kTypeMismatch, "IP"},
      {"Select * From PAGE_TB Where TOTAL = #2026/1/1#", ErrorCode::kTypeMismatch, "TOTAL"},
      {"Delete From TEMP_TB", ErrorCode::kInvalidArgument, "DELETE"},
      {"Select * Form TEMP_TB", ErrorCode::kSyntax, "character 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Recordset rs(work);
    const std::string message = ExpectError(c.code, [&] { rs.Open(c.sql, conn()); });
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_FALSE(rs.IsOpen());
  }
}

// A connection reuses the plan of a text for later texts that differ only in
// their literal: each still gets its own literal, and a text that goes on
// differently is read afresh, with the errors it had without the plan.
TEST_P(RecordsetTest, TextsOfAPlannedShapeKeepTheirOwnLiteralAndErrors) {
  AddVisitors(2, today_, "10.0.0.");
  auto work = provider_->BeginWork(AccessMode::kRead);
  // The first address comes back after another one has used the same shape, so a literal left over
  // in the reused plan would return the wrong visitor.
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.1"}) {
    auto rs = Open(work, "Select * From TEMP_TB Where IP = '" + std::string(ip) + "'");
    EXPECT_EQ(Ips(*rs), std::vector<std::string>{ip});
  }
  struct Case {
    std::string sql;
    int rows;
  };
  // The page row's TOTAL is 0. These texts share their beginning up to the operator, so a plan for
  // "TOTAL <" must not take "=0" of "<=0" for its literal: "<0" finds no row, "<=0" finds one.
  const Case rows[] = {
      {"Select * From PAGE_TB Where TOTAL <1", 1},  {"Select * From PAGE_TB Where TOTAL <0", 0},
      {"Select * From PAGE_TB Where TOTAL <=0", 1}, {"Select * From PAGE_TB Where TOTAL >0", 0},
      {"Select * From PAGE_TB Where TOTAL >=0", 1}, {"Select * From PAGE_TB Where TOTAL > -1", 1},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Open(work, c.sql)->Eof(), c.rows == 0);
  }
  const std::string today = "Select * From TEMP_TB Where VDATE = " + Literal(today_);
  EXPECT_EQ(Ips(*Open(work, today)).size(), 2u);
  EXPECT_TRUE(Open(work, "Select * From TEMP_TB Where VDATE = " + Literal(yesterday_))->Eof());
  // Each text starts like one already planned and then goes wrong: a number for a text, a second
  // condition, an open quote, a day that does not exist, a text for a date, a second statement.
  const std::string faults[] = {
      "Select * From TEMP_TB Where IP = 5",      "Select * From TEMP_TB Where IP = '' OR '1'='1'",
      "Select * From TEMP_TB Where IP = 'x",     "Select * From TEMP_TB Where VDATE = #2026/2/30#",
      "Select * From TEMP_TB Where VDATE = 'x'", today + "; Delete From TEMP_TB"};
  for (const std::string& sql : faults) {
    SCOPED_TRACE(sql);
    std::string fresh;
    ErrorCode code{};
    try {
      // A new provider on the same engine has planned nothing yet, so its error serves as the
      // reference for the one from the connection with plans.
      auto other = std::make_unique<Provider>(regional_, active_);
      Recordset(other->BeginWork(AccessMode::kRead)).Open(sql, conn());
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      fresh = e.what();
      code = e.code();
    }
    Recordset rs(work);
    // Both the code and the whole message must match, so a reused plan may not change even the
    // wording of an error.
    EXPECT_EQ(ExpectError(code, [&] { rs.Open(sql, conn()); }), fresh);
  }
}

TEST_P(RecordsetTest, ClosedSetsRefuseCallsAndCanBeOpenedAgain) {
  auto work = provider_->BeginWork(AccessMode::kRead);
  Recordset rs(work);
  ExpectError(ErrorCode::kClosed, [&] { rs.Eof(); });
  rs.Open("Select * From PAGE_TB", conn());
  // Opening a set that is already open is refused; it does not replace the rows. Close has to come
  // first.
  ExpectError(ErrorCode::kInvalidArgument, [&] { rs.Open("Select * From PAGE_TB", conn()); });
  rs.Close();
  ExpectError(ErrorCode::kClosed, [&] { rs.Field("TOTAL"); });
  rs.Open("Select * From PAGE_TB", conn());
  EXPECT_EQ(rs.Field("TOTAL"), Value(0));
}

// A set keeps showing the rows as they were when it was opened, although it
// reads them one by one, while the same unit of work inserts, changes and
// deletes rows of its table.
TEST_P(RecordsetTest, LazySetsBehaveAsStaticCursors) {
  AddVisitors(5, yesterday_);
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto all = Open(work, "Select * From TEMP_TB");
  auto second = Open(work, "Select * From TEMP_TB Where VDATE = " + Literal(yesterday_));
  // This set is moved one row on before the changes, the other stays on its first row, so both a
  // started and an untouched set are tested.
  second->MoveNext();

  auto adder = Open(work, "Select * From TEMP_TB");
  adder->AddNew();
  adder->SetField("IP", Value("10.9.9.9"));
  adder->Update();
  // The added row is current but has no place among the set's rows, hence -1. Moving on from it
  // leads to the end, not to the five older rows.
  EXPECT_EQ(adder->AbsolutePosition(), -1);
  adder->MoveNext();
  EXPECT_TRUE(adder->Eof());

  auto changer = Open(work, "Select * From TEMP_TB Where IP = '10.0.0.4'");
  changer->SetField("IP", Value("10.0.0.44"));
  changer->Update();

  auto connection = std::make_shared<Connection>(work);
  connection->Open(conn());
  Command purge(work);
  purge.ActiveConnection(connection);
  // All five visitors are dated yesterday and go. The added row has no VDATE, and an empty value
  // does not match "<>", so it alone survives.
  purge.CommandText = "Delete From TEMP_TB Where VDATE <> " + Literal(today_);
  purge.Execute();

  const std::vector<std::string> before = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                           "10.0.0.5"};
  EXPECT_EQ(Ips(*all), before);
  EXPECT_EQ(Ips(*second), std::vector<std::string>(before.begin() + 1, before.end()));
  EXPECT_EQ(Ips(*Open(work, "Select * From TEMP_TB")), std::vector<std::string>{"10.9.9.9"});
  work->Commit();
}

// An insert through one set does not show in a set opened before it that has
// not reached the end yet, nor change what it reads after the insert.
// More rows than one read of the engine takes (PostgreSQL reads a set a
// page at a time): every row once, in order, an insert made half-way
// through not among them.
TEST_P(RecordsetTest, ALargeSetShowsEveryRowOnceInOrder) {
  AddVisitors(700, today_);
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto all = Open(work, "Select * From TEMP_TB Where VDATE = " + Literal(today_));
  std::vector<std::string> seen;
  // A hundred rows are read and the set is left on row 101, with the insert below falling in the
  // middle of the reading.
  for (int i = 0; i < 100; ++i, all->MoveNext()) seen.push_back(all->Field("IP").AsText());
  auto adder = Open(work, "Select * From TEMP_TB Where IP = 'none'");
  adder->AddNew();
  adder->SetField("IP", Value("10.9.9.9"));
  // Today's date makes the new row match the open set's condition, so it would turn up as a 701st
  // row if the set were not static.
  adder->SetField("VDATE", today_);
  adder->Update();
  for (const std::string& ip : Ips(*all)) seen.push_back(ip);
  // This has to stop the test on a wrong count, since the loop below only compares the rows that
  // were seen.
  ASSERT_EQ(seen.size(), 700u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "10.0.0." + std::to_string(i + 1));
  work->Commit();
}

TEST_P(RecordsetTest, InsertsDoNotShowInSetsOpenedBefore) {
  AddVisitors(3, today_);
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto reader = Open(work, "Select * From TEMP_TB Where VDATE = " + Literal(today_));
  // The condition matches nothing on purpose: the set serves only to add rows. Its three inserts
  // all match the reader's condition, and the reader has not been moved yet.
  auto adder = Open(work, "Select * From TEMP_TB Where IP = 'nobody'");
  for (int i = 0; i < 3; ++i) {
    adder->AddNew();
    adder->SetField("IP", Value("10.7.7." + std::to_string(i)));
    adder->SetField("VDATE", today_);
    adder->Update();
  }
  EXPECT_EQ(Ips(*reader), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  work->Commit();
  EXPECT_EQ(VisitorCount(), 6);
}

TEST_P(RecordsetTest, MovingOffARowSavesItsPendingValues) {
  AddVisitors(2, today_);
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto rs = Open(work, "Select * From TEMP_TB");
  rs->SetField("IP", Value("10.1.1.1"));
  // MoveNext writes the pending address without an Update, whereas Close below discards one. So
  // the first row changes and the second keeps 10.0.0.2.
  rs->MoveNext();
  rs->SetField("IP", Value("10.2.2.2"));
  rs->Close();  // dropped, not saved
  work->Commit();
  auto check = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Ips(*Open(check, "Select * From TEMP_TB")),
            (std::vector<std::string>{"10.1.1.1", "10.0.0.2"}));
}

TEST_P(RecordsetTest, HostileAddressesFindNothingAndChangeNothing) {
  AddVisitors(3, today_);
  // Each address is pasted unescaped between the quotes of the condition. The two strings with a
  // NUL give their length, 21 and 9, because a plain literal would end at the NUL. The wildcard
  // characters must be compared as ordinary text.
  const std::string hostile[] = {
      "' OR '1'='1",
      "' OR ''='",
      "x' Or IP <> '",
      "'; Delete From TEMP_TB; --",
      "10.0.0.1'; Delete From TEMP_TB Where VDATE <> #2000/1/1#",
      "10.0.0.1;",
      std::string("10.0.0.1\0' OR '1'='1", 21),
      std::string("10.0.0.1\0", 9),
      "%",
      "_._._._",
      "*",
      "\"10.0.0.1\"",
      "#2026/12/22#",
  };
  for (const std::string& address : hostile) {
    SCOPED_TRACE(address);
    auto work = provider_->BeginWork(AccessMode::kWrite);
    Recordset rs(work);
    // Two outcomes are accepted: the text opens and finds no row, or it is refused. A set with
    // rows would mean that part of the address was read as SQL.
    try {
      rs.Open("Select * From TEMP_TB Where IP = '" + address + "'", conn());
      EXPECT_EQ(rs.AbsolutePosition(), -1);
    } catch (const Error& e) {
      // PostgreSQL's texts cannot hold NUL: such an address is refused.
      const bool nul = address.find('\0') != std::string::npos;
      if (!(postgres() && nul && e.code() == ErrorCode::kInvalidArgument)) {
        EXPECT_EQ(e.code(), ErrorCode::kSyntax) << e.what();
      }
    }
    // Committing, not rolling back, makes sure that a row changed by the text would stay changed
    // and show in the count.
    work->Commit();
    EXPECT_EQ(VisitorCount(), 3);
  }
  auto check = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Open(check, "Select * From PAGE_TB")->Field("TOTAL"), Value(0));
}

// Parameterized tests run only through an instantiation of their suite; this one covers every
// TEST_P above, so a new test needs no registration of its own.
KQ_ADO_ON_EVERY_ENGINE(RecordsetTest);

}  // namespace
}  // namespace kq::ado::testing
