/*
 * Checks that a component registry finds entries by program id and by URL name whatever their
 * letter case, builds a separate object at each Create, replaces an entry registered again and
 * forgets one unregistered. Info builds an entry whose factory captures a tag, and the Named
 * object made from it carries that tag, so the test can tell which registration produced it.
 */
#include "host/component/registry.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

class Named : public WebClass {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void Start() override {}
  WebItem* FindItem(std::string_view) override { return nullptr; }
  std::string name_;
};

// The factory captures the tag by value because it runs later, from Create, when this parameter no
// longer exists.
ComponentInfo Info(std::string progid, std::string name_in_url, std::string tag) {
  return {progid,
          name_in_url,
          {"DB_ADD", "VIEW"},
          [tag] { return std::make_unique<Named>(tag); },
          nullptr,
          {"DB_ADD"},
          {},
          {},
          {},
          {}};
}

TEST(ComponentRegistry, RegistersFindsCreatesAndUnregisters) {
  ComponentRegistry registry;
  registry.Register(Info("KQ_Counter.Default", "Default", "one"));
  ASSERT_TRUE(registry.Find("kq_counter.default"));
  EXPECT_EQ(registry.Find("KQ_COUNTER.DEFAULT")->name_in_url, "Default");
  EXPECT_EQ(registry.FindByNameInUrl("default")->progid, "KQ_Counter.Default");
  EXPECT_FALSE(registry.FindByNameInUrl("Other"));

  auto a = registry.Create("KQ_Counter.Default");
  auto b = registry.Create("KQ_Counter.Default");
  EXPECT_NE(a.get(), b.get());  // a new instance each time
  EXPECT_EQ(dynamic_cast<Named&>(*a).name_, "one");

  // The id differs from the first only in case, so it must reach the same entry; the tag "two"
  // then proves the later factory is used.
  registry.Register(Info("kq_counter.DEFAULT", "Default", "two"));  // replaces
  EXPECT_EQ(dynamic_cast<Named&>(*registry.Create("KQ_Counter.Default")).name_, "two");

  EXPECT_TRUE(registry.Unregister("KQ_Counter.Default"));
  EXPECT_FALSE(registry.Unregister("KQ_Counter.Default"));
  EXPECT_FALSE(registry.Find("KQ_Counter.Default"));
  try {
    registry.Create("KQ_Counter.Default");
    // Reached only if Create returns, so a missing exception fails the test.
    FAIL() << "created an unregistered component";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNotFound);
  }
}

}  // namespace
}  // namespace kq
