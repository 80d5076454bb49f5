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

ComponentInfo Info(std::string progid, std::string name_in_url, std::string tag) {
  return {progid,
          name_in_url,
          {"DB_ADD", "VIEW"},
          [tag] { return std::make_unique<Named>(tag); },
          nullptr,
          {"DB_ADD"},
          [](std::string_view folder) { return std::string(folder) + "/counter"; }};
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

  registry.Register(Info("kq_counter.DEFAULT", "Default", "two"));  // replaces
  EXPECT_EQ(dynamic_cast<Named&>(*registry.Create("KQ_Counter.Default")).name_, "two");

  EXPECT_TRUE(registry.Unregister("KQ_Counter.Default"));
  EXPECT_FALSE(registry.Unregister("KQ_Counter.Default"));
  EXPECT_FALSE(registry.Find("KQ_Counter.Default"));
  try {
    registry.Create("KQ_Counter.Default");
    FAIL() << "created an unregistered component";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNotFound);
  }
}

// Every Start runs under its counter file's write lock, taken before the
// handlers: a component that names none is refused.
TEST(ComponentRegistry, RefusesAComponentThatNamesNoCounterFile) {
  ComponentRegistry registry;
  ComponentInfo info = Info("KQ_Counter.Default", "Default", "one");
  info.counter_file = nullptr;
  try {
    registry.Register(info);
    FAIL() << "registered a component that names no counter file";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConfig);
    EXPECT_NE(std::string(e.what()).find("KQ_Counter.Default names no counter file"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(registry.Find("KQ_Counter.Default"));
}

}  // namespace
}  // namespace kq
