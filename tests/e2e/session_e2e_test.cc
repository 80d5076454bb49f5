// Sessions through the real binary: the cookie, its flags, idle expiry and
// the bound on how many are kept.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

// "KQSESSIONID=<id>" of a Set-Cookie header, or "" when there is none.
std::string CookieOf(const testing::HttpResponse& r) {
  std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

class SessionE2e : public E2eFixture {};

TEST_F(SessionE2e, CookieFlagsAndReuse) {
  Init();
  Serve();
  auto first = Get("/KQ_Counter/Default", "127.0.0.2");
  ASSERT_EQ(first.HeaderCount("Set-Cookie"), 1u);
  std::string set = first.Header("Set-Cookie");
  EXPECT_TRUE(set.starts_with("KQSESSIONID=")) << set;
  EXPECT_EQ(set.substr(12 + 32), "; HttpOnly; SameSite=Lax; Path=/");
  EXPECT_EQ(set.find("Expires"), std::string::npos);
  std::string id = set.substr(12, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto again = Get("/KQ_Counter/Default", "127.0.0.2", {"Cookie: " + CookieOf(first)});
  EXPECT_EQ(again.HeaderCount("Set-Cookie"), 0u);
  // Another visitor gets another id; a made-up id is never taken over.
  auto other = Get("/KQ_Counter/Default", "127.0.0.3");
  EXPECT_NE(CookieOf(other), CookieOf(first));
  auto forged = Get("/KQ_Counter/Default", "127.0.0.4",
                    {"Cookie: KQSESSIONID=00000000000000000000000000000000"});
  ASSERT_EQ(forged.HeaderCount("Set-Cookie"), 1u);
  EXPECT_NE(CookieOf(forged), "KQSESSIONID=00000000000000000000000000000000");
  // Static files start no session.
  EXPECT_EQ(Get("/index.html", "127.0.0.5").HeaderCount("Set-Cookie"), 1u);  // counted page
  WriteFile("plain.txt", "x");
  EXPECT_EQ(Get("/plain.txt", "127.0.0.5").HeaderCount("Set-Cookie"), 0u);
}

TEST_F(SessionE2e, IdleSessionsEnd) {
  Init();
  Serve({"--session-timeout", "1"});
  std::string cookie = CookieOf(Get("/KQ_Counter/Default", "127.0.0.2"));
  EXPECT_EQ(
      Get("/KQ_Counter/Default", "127.0.0.2", {"Cookie: " + cookie}).HeaderCount("Set-Cookie"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(
      Get("/KQ_Counter/Default", "127.0.0.2", {"Cookie: " + cookie}).HeaderCount("Set-Cookie"), 1u);
}

TEST_F(SessionE2e, TheStoreIsBounded) {
  Init();
  Serve({"--session_capacity", "2"});
  std::string a = CookieOf(Get("/KQ_Counter/Default", "127.0.0.2"));
  std::string b = CookieOf(Get("/KQ_Counter/Default", "127.0.0.3"));
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2", {"Cookie: " + a}).HeaderCount("Set-Cookie"),
            0u);
  // A flood of cookie-less callers pushes out the least recently used (b).
  for (int i = 10; i < 20; ++i) Get("/KQ_Counter/Default", "127.0.1." + std::to_string(i));
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.3", {"Cookie: " + b}).HeaderCount("Set-Cookie"),
            1u);
}

}  // namespace
}  // namespace kq::e2e
