// CounterFixture: a real counter database in a temporary folder, the class
// Default run on it by the in-process host, and direct access to its rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/ado/provider.h"
#include "host/core/clock.h"
#include "host/core/regional.h"
#include "host/core/value.h"
#include "support/in_process_host.h"
#include "support/pg_support.h"
#include "support/temp_site.h"

namespace kq::testing {

inline constexpr char kTestPassword[] = "qwertyui";

inline Instant At(int y, unsigned m, unsigned d, unsigned hh = 12, unsigned mm = 0,
                  unsigned ss = 0) {
  return Instant{Date::FromYmd(y, m, d), TimeOfDay::FromHms(hh, mm, ss)};
}

using Row = std::map<std::string, Value>;

struct Visitor {
  std::string ip;
  Value vdate, vtime;
};

// The engines the page tests run on, each test once on each.
enum class EngineKind { kFile, kPostgres };
std::string EngineName(const ::testing::TestParamInfo<EngineKind>& info);
#define KQ_ON_EVERY_ENGINE(suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      Engines, suite,                                                                            \
      ::testing::Values(::kq::testing::EngineKind::kFile, ::kq::testing::EngineKind::kPostgres), \
      ::kq::testing::EngineName)

class CounterFixture : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A plain call of the counter from an address.
  InProcessHost::Result Visit(const std::string& addr, Instant now);
  // The statistics page.
  InProcessHost::Result View(Instant now);
  // Any item (or "" for Start), in the given mode.
  InProcessHost::Result Run(std::string_view item, const std::string& addr, Instant now,
                            ado::AccessMode mode = ado::AccessMode::kWrite);

  // The first PAGE_TB row, and changing it (only the named columns).
  Row PageRow();
  void SetPageRow(const Row& values);
  void AddPageRow(const Row& values);
  void DeletePageRows();
  std::vector<Visitor> Visitors();
  void AddVisitor(const std::string& ip, Date day, TimeOfDay time = TimeOfDay{});

  RegionalSettings regional_ = RegionalSettings::Create();
  std::unique_ptr<TempSite> site_;
  std::filesystem::path root_;                // the site folder
  std::filesystem::path folder_;              // root_/KQ_Counter
  std::unique_ptr<PgTestDatabase> database_;  // on PostgreSQL
  std::shared_ptr<ado::Engine> engine_;       // provider_'s
  std::unique_ptr<ado::Provider> provider_;
  std::unique_ptr<InProcessHost> host_;
  Date first_day_ = Date::FromYmd(2026, 1, 1);
};

}  // namespace kq::testing
