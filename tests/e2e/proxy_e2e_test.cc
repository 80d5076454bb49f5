// The client's address behind a trusted proxy, through the real binary.
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

class ProxyE2e : public E2eFixture {};

TEST_F(ProxyE2e, ForwardedForCountsOnlyFromTrustedProxies) {
  Init();
  Serve({"--trusted_proxies", "127.0.0.1, 127.0.0.200/32"});
  // The proxy's own address and the hops it trusts are skipped.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7, 127.0.0.200"})
                .status,
            200);
  // An untrusted peer's header is ignored: it is counted as itself.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.5", {"X-Forwarded-For: 203.0.113.9"}).status, 200);
  // IPv6 text is re-rendered canonically.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1", {"X-Forwarded-For: 2001:DB8:0:0::1"}).status,
            200);
  // Garbage from a trusted proxy is refused and nothing is counted.
  auto bad = Get("/KQ_Counter/Default", "127.0.0.1", {"X-Forwarded-For: 198.51.100.8, nonsense"});
  EXPECT_EQ(bad.status, 400);

  // The statistics page lists who was counted, under which address.
  auto stats = Get("/KQ_Counter/Default?WCI=VIEW");
  ASSERT_EQ(stats.status, 200);
  for (const char* counted : {">198.51.100.7<", ">127.0.0.5<", ">2001:db8::1<"}) {
    EXPECT_NE(stats.body.find(counted), std::string::npos) << counted;
  }
  for (const char* not_counted : {"203.0.113.9", "127.0.0.200", "198.51.100.8", ">127.0.0.1<"}) {
    EXPECT_EQ(stats.body.find(not_counted), std::string::npos) << not_counted;
  }
  EXPECT_TRUE(server_->WaitForStderr("198.51.100.7 \"GET /KQ_Counter/Default HTTP/1.1\" 200"));
}

}  // namespace
}  // namespace kq::e2e
