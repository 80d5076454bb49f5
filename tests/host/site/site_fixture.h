// SiteFixture: a temporary site folder with a component folder at the root
// and in "sub/", each holding a real encrypted counter database, a real
// Provider over the SQLCipher engine, a fixed clock, and a FakeComponent
// registered as "KQ_Counter.Default" (NameInURL "Default", items DB_ADD and
// VIEW, DB_ADD only handed on to) whose handlers run whatever the test puts
// in its Script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "host/ado/ado.h"
#include "host/ado/ado_fixture.h"
#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/component/webclass.h"
#include "host/core/clock.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "support/temp_site.h"

namespace kq::web::testing {

using ado::testing::TempDir;

class FakeComponent : public WebClass {
 public:
  struct Script {
    std::function<void(FakeComponent&)> start = [](FakeComponent&) {};
    std::function<void(FakeComponent&)> add = [](FakeComponent&) {};
    std::function<void(FakeComponent&)> view = [](FakeComponent&) {};
    // Counted by the constructor, on whichever thread the server runs the
    // request.
    std::atomic<int> instances = 0;
  };

  explicit FakeComponent(Script& script)
      : script_(script),
        add_{"DB_ADD", [this] { script_.add(*this); }},
        view_{"VIEW", [this] { script_.view(*this); }},
        number_(++script_.instances) {}

  void Start() override { script_.start(*this); }
  WebItem* FindItem(std::string_view name) override {
    if (name == "DB_ADD") return &add_;
    if (name == "VIEW") return &view_;
    return nullptr;
  }

  // The host operations, for scripts.
  void Write(const Value& v) { Response().Write(v); }
  void End() { Response().End(); }
  std::string RemoteAddr() { return Request().ServerVariables("remote_addr"); }
  std::string Folder() { return Server().MapPath("."); }
  HostServer& server() { return Server(); }
  HostSession& session() { return Session(); }
  std::string UrlOfView() { return URLFor(view_); }
  void HandOnToAdd() { NextItem = &add_; }
  Date today() const { return Today(); }
  int instance() const { return number_; }

  // Adds a visitor row through a record set, as the counter does.
  void AddVisitor() {
    auto rs = server().CreateObjectAs<ado::Recordset>("ADODB.Recordset");
    rs->CursorType = ado::adOpenStatic;
    rs->CursorLocation = ado::adUseClient;
    rs->LockType = ado::adLockOptimistic;
    rs->Open("Select * From TEMP_TB", ado::testing::ConnectionTextFor(Folder()));
    rs->AddNew();
    rs->SetField("IP", RemoteAddr());
    rs->SetField("VDATE", Today());
    rs->SetField("VTIME", Time());
    rs->Update();
    rs->Close();
  }

  int member = 0;  // an instance variable, to show one instance serves the request

 private:
  Script& script_;
  WebItem add_;
  WebItem view_;
  int number_;
};

class SiteFixture {
 public:
  explicit SiteFixture(sqlcipher::SqlCipherOptions options = {})
      : regional_(RegionalSettings::Create()),
        engine_(std::make_shared<sqlcipher::SqlCipherEngine>(options)),
        provider_(regional_, engine_),
        clock_(Instant{Date::FromYmd(2026, 3, 5), TimeOfDay::FromHms(10, 0, 0)}) {
    for (const char* folder : {"", "sub"}) {
      site_.AddCounter(*engine_, ado::testing::kPassword, kq::testing::DefaultFirstDay(), folder);
    }
    registry_.Register({"KQ_Counter.Default",
                        "Default",
                        {"DB_ADD", "VIEW"},
                        [this] { return std::make_unique<FakeComponent>(script_); },
                        nullptr,
                        {"DB_ADD"},
                        {},
                        {},
                        {},
                        {}});
  }

  std::filesystem::path root() const { return site_.root(); }
  void WriteFile(const std::string& relative, const std::string& content) const {
    auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Visitor rows in the database of a component folder ("" or "sub").
  int64_t Visitors(const std::string& folder = "") {
    auto work = provider_.BeginWork(ado::AccessMode::kRead);
    ado::Recordset rs(work);
    rs.Open("Select Count(*) AS RECNUM From TEMP_TB",
            ado::testing::ConnectionTextFor(root() / folder / "KQ_Counter"));
    int64_t n = rs.Field("RECNUM").AsInt();
    rs.Close();
    work->Commit();
    return n;
  }

  kq::testing::TempSite site_{"kq-web"};
  RegionalSettings regional_;
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine_;
  ado::Provider provider_;
  FixedClock clock_;
  ComponentRegistry registry_;
  FakeComponent::Script script_;
};

}  // namespace kq::web::testing
