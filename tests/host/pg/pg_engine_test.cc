// What the PostgreSQL engine says about its connection URI: never a piece
// of the password, however the URI is misspelled, whether libpq refuses it
// when it reads it or when it connects; and a test's wrapper of the engine
// keeps every capability of it. No server is needed.
#include "host/pg/pg_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/core/error.h"
#include "support/forwarding_engine.h"

namespace kq::pg {
namespace {

constexpr const char* kSecret = "pw0Secret";

TEST(PgEngineMessageTest, ARefusedUriShowsNoPieceOfItsPassword) {
  struct Case {
    std::string url;
    std::string piece;  // of the password, as libpq read it
  };
  const std::string secret = kSecret;
  const Case cases[] = {
      // Refused as the URI is read.
      {"postgresql://kq:ab%zz" + secret + "@localhost/kq", "ab%zz"},
      {"postgresql://kq:" + secret + "@[::1/kq", "kq:"},
      {"host=/nonexistent password=pw0 " + secret, "pw0"},
      // Refused as the connection begins: a raw '/' makes its first part the
      // port, a raw '@' its second part the host, a setting takes its value.
      {"postgresql://kq:ab/" + secret + "@localhost/kq", "\"ab\""},
      {"postgresql://kq:" + secret + "/x@/kq?host=/nonexistent", secret},
      {"postgresql://kq@/kq?host=/nonexistent&sslmode=" + secret, secret},
      {"postgresql://kq@/kq?host=/nonexistent&port=" + secret, secret},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      PgEngine engine(PgOptions{c.url, "/", {}, "UTC"});
      engine.ServerWallClock();
      ADD_FAILURE() << "connected with " << c.url;
    } catch (const Error& e) {
      message = e.what();
    }
    SCOPED_TRACE(message);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(secret), std::string::npos);
    EXPECT_EQ(message.find(c.piece), std::string::npos);
  }
}

TEST(PgEngineMessageTest, TheUriInMessagesHasItsPasswordReplaced) {
  const std::string secret = kSecret;
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://kq:" + secret + "@db.example.org/kq", "postgresql://kq:***@db.example.org/kq"},
      {"postgresql://kq:a/" + secret + "@db/kq", "postgresql://kq:***@db/kq"},
      {"postgresql://kq:a@" + secret + "@db/kq?sslmode=require",
       "postgresql://kq:***@db/kq?sslmode=require"},
      {"postgresql://kq:a%zz" + secret + "@db/kq", "postgresql://kq:***@db/kq"},
      {"postgresql://kq@db/kq?password=" + secret + "&sslmode=require",
       "postgresql://kq@db/kq?password=***&sslmode=require"},
      {"postgresql:///kq?host=/run/postgresql", "postgresql:///kq?host=/run/postgresql"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(RedactUrl(url), redacted);
}

// A wrapper that forwards every call is the engine it wraps, to its
// callers: its messages' names for the database, its pipelined readers and
// its reads ahead.
TEST(PgEngineWrapperTest, AForwardingWrapperKeepsEveryCapability) {
  auto engine = std::make_shared<PgEngine>(PgOptions{"postgresql:///kq", "/site", {}, "UTC"});
  const kq::testing::ForwardingEngine wrapper(engine);
  const std::string path = "/site/KQ_Counter/derediz.mdb";
  EXPECT_EQ(wrapper.DatabaseName(path), engine->DatabaseName(path));
  EXPECT_TRUE(wrapper.ReadsPipelined());
  EXPECT_TRUE(wrapper.ReadsAhead());
  const auto located = wrapper.Locate(path, "test");
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->inode, engine->Locate(path, "test")->inode);
}

}  // namespace
}  // namespace kq::pg
