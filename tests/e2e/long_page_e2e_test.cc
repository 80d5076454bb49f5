// A long statistics page against the real binary: it streams through with
// memory that does not grow with it, and reaches HTTP/1.0 clients whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"
#include "host/ado/ado.h"
#include "host/ado/provider.h"
#include "host/ado/workspace.h"
#include "host/regional.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::e2e {
namespace {

constexpr int kVisitorRows = 20000;
constexpr char kVisitorCell[] = "<td width='34%' bgcolor='#ECECFF' align='center'>";

// One field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LongPageEndToEnd : public E2eFixture {
 protected:
  // Visitor rows straight into the database of a stopped server, in one unit
  // of work through the data-access layer.
  void AddVisitorRows(int rows) {
    const RegionalSettings regional = RegionalSettings::Create();
    ado::Provider provider(regional, std::make_shared<sqlcipher::SqlCipherEngine>());
    auto work = provider.BeginWork(ado::AccessMode::kWrite);
    {
      ado::Recordset rs(work);
      rs.Open("Select * From TEMP_TB Where IP = 'none'",
              "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + (site() / "KQ_Counter").string() +
                  "\\derediz.mdb;PWD=" + kPassword + ";");
      for (int i = 0; i < rows; ++i) {
        rs.AddNew();
        rs.SetField("IP", "10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) +
                              "." + std::to_string(i & 255));
        rs.SetField("VDATE", Date::FromYmd(2026, 3, 5));
        rs.SetField("VTIME", TimeOfDay::FromHms(i / 3600 % 24, i / 60 % 60, i % 60));
        rs.Update();
      }
      rs.Close();
    }
    work->Commit();
  }
};

TEST_F(LongPageEndToEnd, AStatisticsPageOfManyVisitorsStreamsInFlatMemory) {
  Init();
  AddVisitorRows(kVisitorRows);
  // The sanitizer's quarantine keeps freed memory resident by design; with
  // it small, the peak shows what the server holds at once.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Serve({}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
  const pid_t pid = server_->pid();

  // A first page opens the database and warms what stays (the pool, caches).
  const auto first = Get("/KQ_Counter/Default?WCI=VIEW");
  ASSERT_EQ(first.status, 200);

  // The peak from here on (writing 5 resets it to the current size) is what
  // the second page adds; where it cannot be reset, the rise of the peak.
  std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
  reset << "5" << std::flush;
  const long before_kb = StatusKb(pid, reset ? "VmRSS" : "VmHWM");
  const auto page = Get("/KQ_Counter/Default?WCI=VIEW");
  const long growth_kb = StatusKb(pid, "VmHWM") - before_kb;
  ASSERT_GT(before_kb, 0);
  std::cout << "page of " << page.body.size() << " bytes; peak memory growth " << growth_kb
            << " kB\n";

  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(page.HeaderCount("Content-Length"), 0u);
  const std::string text = FromGbk(page.body);
  EXPECT_EQ(Count(text, kVisitorCell), static_cast<size_t>(kVisitorRows));
  EXPECT_NE(text.find(std::string(kVisitorCell) + "10.0.78.31</td></tr>"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</BODY></HTML>"));
  EXPECT_EQ(page.body, first.body);
  // Less than the page itself: the server never holds the page whole.
  EXPECT_LT(growth_kb * 1024, static_cast<long>(page.body.size()));

  // An HTTP/1.0 client gets the same page whole, with its length.
  testing::HttpConnection old(server_->port());
  old.Send("GET /KQ_Counter/Default?WCI=VIEW HTTP/1.0\r\n\r\n");
  const auto whole = old.Read(false, std::chrono::seconds(60));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(whole->Header("Transfer-Encoding"), "");
  EXPECT_TRUE(whole->body == page.body);
}

}  // namespace
}  // namespace kq::e2e
