/*
 * Checks that sessions are issued, found again, aged out and evicted, and that a request reaches
 * its session through the cookie. The clock is a plain argument to the store, so twenty idle
 * minutes pass by adding to a time point, with no sleeping. The later tests put a request object
 * on top of the store: it takes the cookie values and a time, and the id cut from the cookie it
 * hands out is fed to the next request. What one request stored must then come back in another as
 * the same object, which the tests check by comparing pointers.
 */
#include "host/runtime/session_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/runtime/host_ops.h"

namespace kq::web {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Thing : Object {};

TEST(SessionStore, FindsOnlyWhatItIssued) {
  SessionStore store({10, minutes(20)});
  auto t0 = SessionStore::TimePoint();
  auto created = store.Create(t0);
  EXPECT_EQ(created.id.size(), 32u);
  EXPECT_EQ(store.Find(created.id, t0), created.data);
  EXPECT_EQ(store.Find("00000000000000000000000000000000", t0), nullptr);  // never issued
  EXPECT_EQ(store.Find(created.id + "0", t0), nullptr);                    // malformed
  std::string upper = created.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An id made of digits alone has no upper-case form and would rightly be found, so the check
  // runs only when the two strings differ.
  if (upper != created.id) {
    EXPECT_EQ(store.Find(upper, t0), nullptr);
  }
}

TEST(SessionStore, IdleSessionsExpire) {
  SessionStore store({10, minutes(20)});
  auto t0 = SessionStore::TimePoint();
  auto a = store.Create(t0);
  auto b = store.Create(t0);
  EXPECT_NE(store.Find(a.id, t0 + minutes(19)), nullptr);  // use keeps a alive
  // The find at minute 19 restarted a's idle time, so it has been idle for 19 minutes here, not
  // 38.
  EXPECT_NE(store.Find(a.id, t0 + minutes(38)), nullptr);
  EXPECT_EQ(store.Find(b.id, t0 + minutes(38)), nullptr);  // b idle for 38 minutes
  // Last used at minute 38, a has now been idle for 20 minutes and 1 second, just over the limit.
  EXPECT_EQ(store.Find(a.id, t0 + minutes(58) + seconds(1)), nullptr);
  EXPECT_EQ(store.size(), 0u);
}

TEST(SessionStore, FullStoreDropsTheLeastRecentlyUsed) {
  SessionStore store({3, minutes(20)});
  auto t = SessionStore::TimePoint();
  auto a = store.Create(t);
  auto b = store.Create(t + seconds(1));
  auto c = store.Create(t + seconds(2));
  // Called for its effect on the order alone: the last uses are now b at 1 s, c at 2 s and a at 3
  // s, so creating d pushes out b although a is older.
  store.Find(a.id, t + seconds(3));  // a is now the most recent
  auto d = store.Create(t + seconds(4));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.Find(b.id, t + seconds(5)), nullptr);
  EXPECT_NE(store.Find(a.id, t + seconds(5)), nullptr);
  EXPECT_NE(store.Find(c.id, t + seconds(5)), nullptr);
  EXPECT_NE(store.Find(d.id, t + seconds(5)), nullptr);
  // A flood never grows it past its capacity, nor does it a large store, which
  // is split into shards.
  for (int i = 0; i < 1000; ++i) store.Create(t + seconds(6));
  EXPECT_EQ(store.size(), 3u);
  // 5003 is prime, so no split into several shards comes out even; the exact size expected below
  // holds only if the shard capacities still add up to the whole.
  SessionStore large({5003, minutes(20)});
  std::vector<std::string> first;
  for (int i = 0; i < 100; ++i) first.push_back(large.Create(t).id);
  std::vector<std::string> last;
  for (int i = 0; i < 20000; ++i) last.push_back(large.Create(t + seconds(1)).id);
  EXPECT_EQ(large.size(), 5003u);
  for (const std::string& id : first) EXPECT_EQ(large.Find(id, t + seconds(2)), nullptr);
  // The 5003 left are all of the last 20,000, and each is still found.
  size_t found = 0;
  for (const std::string& id : last) found += large.Find(id, t + seconds(2)) != nullptr;
  EXPECT_EQ(found, 5003u);
  // The newest 1000 are checked one by one, since a total of 5003 alone would not show that recent
  // sessions outlive older ones.
  for (size_t i = last.size() - 1000; i < last.size(); ++i) {
    EXPECT_NE(large.Find(last[i], t + seconds(3)), nullptr);
  }
}

TEST(SessionStore, IdsAreDistinctAcrossThreads) {
  SessionStore store({100000, minutes(20)});
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own element and the outer vector
  // does not change under them.
  std::vector<std::vector<std::string>> ids(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) ids[i].push_back(store.Create(SessionStore::TimePoint()).id);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 4 threads times 500 ids give 2000 only if no id was issued twice.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(store.size(), 2000u);
}

TEST(SessionStore, CookieHeaders) {
  EXPECT_EQ(SessionCookie("ab"), "KQSESSIONID=ab; HttpOnly; SameSite=Lax; Path=/");
  struct Case {
    const char* id;
    std::vector<std::string_view> headers;
    std::vector<std::string_view> values;
  };
  const Case cases[] = {
      {"k.1", {"KQSESSIONID=abc"}, {"abc"}},
      {"k.2", {"a=1; KQSESSIONID=abc; b=2"}, {"abc"}},
      {"k.3", {"a=1;KQSESSIONID = abc ;b=2"}, {"abc"}},
      {"k.4", {"KQSESSIONID=\"abc\""}, {"abc"}},
      {"k.5", {"KQSESSIONID=old; KQSESSIONID=new"}, {"old", "new"}},
      {"k.6", {"a=1", "KQSESSIONID=x"}, {"x"}},
      {"k.7", {"kqsessionid=abc"}, {}},  // cookie names are case-sensitive
      {"k.8", {"XKQSESSIONID=abc; KQSESSIONIDX=d"}, {}},
      {"k.9", {"KQSESSIONID"}, {}},
      {"k.10", {""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieValues(c.headers, kSessionCookieName), c.values) << c.id;
  }
}

TEST(RequestSession, StartsASessionOnlyWhenAValueIsStored) {
  SessionStore store({10, minutes(20)});
  auto t = SessionStore::TimePoint();
  RequestSession reader(store, {}, t);
  EXPECT_EQ(reader.Get("RST"), nullptr);
  EXPECT_FALSE(reader.NewCookie());
  EXPECT_EQ(store.size(), 0u);

  RequestSession first(store, {"0123456789abcdef0123456789abcdef"}, t);  // not issued: not adopted
  auto thing = std::make_shared<Thing>();
  first.Set("RST", thing);
  auto cookie = first.NewCookie();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->find("0123456789abcdef0123456789abcdef"), std::string::npos);
  std::string id = cookie->substr(std::string("KQSESSIONID=").size(), 32);

  // The first value matches no session, so the lookup has to go on to the second.
  RequestSession second(store, {"stale", id}, t + seconds(1));
  EXPECT_EQ(second.Get("rst"), thing);  // same object, keys ignore case
  EXPECT_FALSE(second.NewCookie());
}

// A value stored deferred is made only when its session is read again, once,
// by this request or a later one with the cookie; a session evicted before
// that costs nothing to make.
TEST(RequestSession, MakesADeferredValueOnlyWhenItIsRead) {
  SessionStore store({2, minutes(20)});
  auto t = SessionStore::TimePoint();
  int made = 0;
  auto make = [&made]() -> ObjectRef {
    ++made;
    return std::make_shared<Thing>();
  };
  // Dereferences the cookie unchecked, so it may be used only on a request that has started a
  // session.
  auto id_of = [](const RequestSession& session) {
    return session.NewCookie()->substr(std::string("KQSESSIONID=").size(), 32);
  };

  RequestSession gone(store, {}, t);
  gone.SetDeferred("RST", make);
  ASSERT_TRUE(gone.NewCookie());
  const std::string gone_id = id_of(gone);
  RequestSession kept(store, {}, t + seconds(1));
  kept.SetDeferred("RST", make);
  const std::string kept_id = id_of(kept);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(made, 0);
  // With room for two, the third session evicts the one last used at t rather than the one from a
  // second later.
  store.Create(t + seconds(2));  // evicts the first, never read
  EXPECT_EQ(store.Find(gone_id, t + seconds(3)), nullptr);
  EXPECT_EQ(made, 0);

  RequestSession back(store, {kept_id}, t + seconds(4));
  EXPECT_FALSE(back.NewCookie());
  const ObjectRef object = back.Get("rst");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(back.Get("RST"), object);
  RequestSession again(store, {kept_id}, t + seconds(5));
  // A later request gets the object already made, so the count stays at one.
  EXPECT_EQ(again.Get("RST"), object);
  EXPECT_EQ(made, 1);

  // Read in the request that stored it, or stored over there: one session,
  // one cookie, whose next request finds what this one left.
  RequestSession same(store, {}, t + seconds(6));
  same.SetDeferred("RST", make);
  const ObjectRef own = same.Get("RST");
  EXPECT_EQ(made, 2);
  auto thing = std::make_shared<Thing>();
  same.Set("other", thing);
  const std::string same_id = id_of(same);
  RequestSession next(store, {same_id}, t + seconds(7));
  EXPECT_EQ(next.Get("RST"), own);
  EXPECT_EQ(next.Get("other"), thing);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace kq::web
