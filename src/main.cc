// kq-counter: the command line's entry, and serve's wiring.
//
//   kq-counter serve DIR   serves DIR with its counters over HTTP
//   init, copy-to-postgres, backup, export, import, rekey: maintenance/
//
// main picks the command; Serve is the one place that picks the concrete
// parts of a server: the engine, the clock, the regional settings, the
// component and the HTTP server.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "checks/background_check.h"
#include "checks/counter_health.h"
#include "checks/site_check.h"
#include "cli/command_line.h"
#include "cli/engine_settings.h"
#include "cli/settings.h"
#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/core/clock.h"
#include "host/core/error.h"
#include "host/engine/engine.h"
#include "host/logs/log.h"
#include "host/net/serve.h"
#include "host/pg/pg_clock.h"
#include "host/text/address_display.h"
#include "host/text/charset.h"
#include "maintenance/commands.h"
#include "pages/default.h"
#include "pages/last_counts.h"

namespace {

// With database_url, the default of `threads` per CPU the process may run on.
constexpr int kThreadsPerCpuOnPostgres = 2;

// What the statistics page shows beside the rows: read again on SIGHUP.
struct PageSettings {
  kq::pages::Credits credits;
  kq::AddressDisplay addresses;
};

// Used at start-up and again on SIGHUP. Each credit field keeps its built-in default unless a
// setting replaces it, and the link target is checked after that replacement.
PageSettings ReadPageSettings(const kq::Settings& settings) {
  kq::pages::Credits credits = kq::pages::DefaultCredits();
  credits.link_target = settings.GetOr("credit_link_target", credits.link_target);
  credits.link_text = settings.GetOr("credit_link_text", credits.link_text);
  credits.line = settings.GetOr("credit_line", credits.line);
  kq::pages::CheckCreditTarget(credits.link_target);
  // The dereference below relies on ParseAddressDisplay knowing each word in this list; a new word
  // has to be added in both places.
  const auto addresses = kq::ParseAddressDisplay(
      settings.GetChoice("visitor_addresses", {"full", "masked", "hidden"}));
  return {std::move(credits), *addresses};
}

// The server's settings, without the parts main adds (root, pointers).
kq::net::ServeConfig ReadServeConfig(const kq::Settings& settings) {
  // GetNumber takes the default first, then the lowest and highest value: session_timeout is 1200
  // seconds (20 minutes) unless set, and ranges from 1 second to 30 days.
  kq::net::ServeConfig config;
  config.listen = settings.GetOr("listen", "127.0.0.1:8080");
  config.threads = static_cast<unsigned>(settings.GetNumber("threads", 0, 0, 256));
  config.trusted_proxies = settings.GetOr("trusted_proxies", "");
  // Get keeps a setting that is absent apart from one that has a value, where GetOr would put a
  // default in its place.
  config.statistics_allow = settings.Get("statistics_allow");
  config.embed_origins = settings.Get("embed_origins");
  config.counter_charset =
      *kq::ParseCharset(settings.GetChoice("counter_charset", {"gb2312", "utf-8"}));
  // Without the setting, page_charset stays as ServeConfig initialises it.
  if (settings.Get("page_charset")) {
    config.page_charset = kq::ParseCharset(settings.GetChoice("page_charset", {"gb2312", "utf-8"}));
  }
  config.session_capacity =
      static_cast<size_t>(settings.GetNumber("session_capacity", 10000, 1, 10000000));
  config.session_timeout =
      std::chrono::seconds(settings.GetNumber("session_timeout", 1200, 1, 86400L * 30));
  config.max_connections =
      static_cast<size_t>(settings.GetNumber("max_connections", 0, 0, 100000000));
  config.max_connections_per_address =
      static_cast<size_t>(settings.GetNumber("max_connections_per_address", 256, 0, 100000000));
  config.first_byte_timeout =
      std::chrono::seconds(settings.GetNumber("first_byte_timeout", 10, 1, 3600));
  config.max_pages = static_cast<size_t>(settings.GetNumber("max_statistics_pages", 16, 1, 100000));
  config.page_send_timeout =
      std::chrono::seconds(settings.GetNumber("page_send_timeout", 20, 1, 3600));
  config.page_min_rate =
      static_cast<size_t>(settings.GetNumber("page_min_rate", 1024, 1, 1000000000));
  config.reuse_port = settings.GetSwitch("reuse_port", false);
  config.clock_step_back =
      std::chrono::seconds(settings.GetNumber("clock_step_back_s", 600, 0, 86400));
  config.access_log = settings.GetOr("access_log", "stderr");
  config.error_log = settings.GetOr("error_log", "stderr");
  config.access_log_format = settings.GetChoice("access_log_format", {"default", "combined"});
  if (const std::string admin = settings.GetOr("admin_listen", "off"); admin != "off") {
    config.admin_listen = admin;
  }
  return config;
}

// The settings that SIGHUP puts in force; any other takes a restart.
bool ChangesWhileServing(std::string_view key) {
  // The reload in Serve compares each key outside this list with its start-up value and reports a
  // difference as needing a restart. A key belongs here only if its new value takes effect while
  // serving; listing it otherwise would hide that report.
  static constexpr std::string_view kLive[] = {
      "trusted_proxies",  "statistics_allow",  "embed_origins",     "credit_link_target",
      "credit_link_text", "credit_line",       "visitor_addresses", "session_timeout",
      "access_log",       "access_log_format", "error_log"};
  return std::find(std::begin(kLive), std::end(kLive), key) != std::end(kLive);
}

// Builds the server's parts as locals and hands their addresses to kq::net::Serve through config,
// which owns none of them. They are declared in order of dependency and live until that call
// returns, so what config points to stays in place while the server runs.
int Serve(const kq::cli::CommandLine& cl) {
  const kq::Settings settings = kq::Settings::Load(cl.flags, kq::cli::GetEnv);
  const bool postgres = kq::cli::UsesPostgres(settings);
  const std::string password =
      postgres ? kq::cli::kUnusedPassword : kq::cli::RequirePassword(settings);

  const auto regional = kq::RegionalSettings::Create(
      settings.GetOr("date_format", kq::RegionalSettings::kDefaultDateFormat),
      settings.GetOr("time_format", kq::RegionalSettings::kDefaultTimeFormat));
  // Each page reads the settings in force when it is made.
  std::atomic<std::shared_ptr<const PageSettings>> page_settings =
      std::make_shared<const PageSettings>(ReadPageSettings(settings));

  std::shared_ptr<kq::ado::Engine> engine;
  std::unique_ptr<kq::Clock> clock;
  std::unique_ptr<kq::checks::BackgroundCheck> started;  // the databases left to check
  if (postgres) {
    auto pg = kq::cli::MakePgEngine(settings, cl.dir);
    // Finding no counter is only a warning, here and in the file branch below: the server starts
    // all the same.
    if (kq::checks::CheckSiteSchemas(*pg, pg->options().site_root) == 0) {
      std::fprintf(stderr,
                   "kq-counter: warning: %s holds no counter (no KQ_Counter folder in it or "
                   "below it); make one with: kq-counter init %s\n",
                   cl.dir.c_str(), cl.dir.c_str());
    }
    // The clock is built from *pg before the move empties pg. The engine object itself stays where
    // it is, so a reference to it stays good, and clock, declared after engine, is destroyed
    // first.
    clock = std::make_unique<kq::pg::PgClock>(*pg);
    engine = std::move(pg);
  } else {
    auto options = kq::cli::EngineOptions(settings);
    // These locks are how import and rekey learn that a server is using the files: both take an
    // exclusive lock on a counter's folder before they write.
    options.hold_serving_locks = true;
    engine = std::make_shared<kq::sqlcipher::SqlCipherEngine>(options);
    // The check gets startup_check_ms, 2 seconds by default, before the server listens; what it
    // leaves is held in started for while_serving to run in the background.
    started = kq::checks::CheckSiteDatabases(
        engine, cl.dir, password,
        std::chrono::milliseconds(settings.GetNumber("startup_check_ms", 2000, 0, 3600000)));
    if (started->Total() == 0) {
      std::fprintf(stderr,
                   "kq-counter: warning: %s holds no counter (no KQ_Counter/derediz.mdb in it or "
                   "below it); make one with: kq-counter init %s\n",
                   cl.dir.c_str(), cl.dir.c_str());
    }
    clock = std::make_unique<kq::SystemClock>();
  }
  kq::ado::Provider provider(regional, engine);
  kq::ComponentRegistry registry;
  registry.Register(kq::pages::DefaultComponent(
      [pw = password, &page_settings] {
        // The snapshot is held while Default is constructed, so a SIGHUP in between neither frees
        // it nor mixes old credits with a new address display.
        const auto page = page_settings.load();
        return std::make_unique<kq::pages::Default>(pw, page->credits, page->addresses);
      },
      password));

  kq::net::ServeConfig config = ReadServeConfig(settings);
  if (postgres && !settings.Get("threads")) {
    // A known visitor's read goes out without its thread waiting; a second
    // thread per CPU keeps the CPUs busy. More would share each thread's
    // reader among fewer requests,
    // sent in more, smaller sends (bench/postgres.sh: 4 threads on 2 CPUs
    // answer the repeat visitor about 1.6 times as fast as 16).
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // 2 CPUs give 4 threads, and 200 are held at 256, the upper limit of the setting too. A failed
    // affinity call counts as one CPU and gives 2.
    config.threads =
        static_cast<unsigned>(std::min(256, kThreadsPerCpuOnPostgres * std::max(1, n)));
  }
  config.root = cl.dir;
  config.registry = &registry;
  config.provider = &provider;
  config.regional = &regional;
  config.clock = clock.get();
  // started is null with PostgreSQL, so health is then told that there are no files and gets no
  // background check.
  kq::checks::SiteHealth health(engine, cl.dir, password, /*files=*/!postgres, started.get());
  config.health = [&health](const std::function<void(const std::string&)>& reading) {
    return health.Check(reading);
  };
  config.while_serving = [&started, &provider, &health](kq::web::LogSink& log) {
    // Logged before Start, so the counts are still those of the check before listening: with 12
    // databases and 5 left it says 7 of 12, and the other 5.
    if (started != nullptr && started->Left() > 0) {
      log.Line("start-up check: " + std::to_string(started->Total() - started->Left()) + " of " +
               std::to_string(started->Total()) +
               " counter databases checked before listening; the other " +
               std::to_string(started->Left()) + " are checked in the background");
      started->Start([&log](const std::string& line) { log.Line(kq::web::LogSafe(line)); },
                     [&provider] { return provider.Spare(); });
    }
    // Let go of once the server has stopped: the checks still running end,
    // and the exit waits for no more than the database each one reads now.
    return std::shared_ptr<void>(&health, [&started](kq::checks::SiteHealth* checks) {
      // This runs in place of a delete: the shared_ptr owns nothing, as health is a local of
      // Serve, and only the moment of its release matters.
      checks->Stop();
      if (started != nullptr) started->Stop();
    });
  };
  // Works in two steps. Everything is read and checked first, and an exception there leaves the
  // page settings in force as they were; only apply puts the new ones in place. The comparison is
  // with the settings of the start, so a changed key that needs a restart is reported at each
  // reload until the server restarts or the key is set back.
  config.reload = [&cl, &settings, &page_settings] {
    const kq::Settings next = kq::Settings::Load(cl.flags, kq::cli::GetEnv);
    kq::net::Reloaded reloaded;
    reloaded.config = ReadServeConfig(next);
    auto page = std::make_shared<const PageSettings>(ReadPageSettings(next));
    for (const auto& key : kq::KnownSettings()) {
      if (!ChangesWhileServing(key.name) && next.Get(key.name) != settings.Get(key.name)) {
        reloaded.restart.emplace_back(key.name);
      }
    }
    reloaded.apply = [&page_settings, page = std::move(page)] { page_settings.store(page); };
    return reloaded;
  };
  return kq::net::Serve(config);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Help and version are looked for before the command line is parsed, so they work beside
    // arguments that ParseCommandLine would refuse.
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        kq::cli::PrintUsage(stdout);
        return 0;
      }
      if (arg == "--version") {
        std::printf("kq-counter %s\n", KQ_VERSION);
        return 0;
      }
    }
    const kq::cli::CommandLine cl = kq::cli::ParseCommandLine(argc, argv);
    for (const auto& name : kq::Settings::UnknownEnvironment(environ)) {
      std::fprintf(stderr, "kq-counter: warning: %s names no setting and is ignored\n",
                   name.c_str());
    }
    // Only these two are counted here; backup, export, import, rekey and copy-to-postgres check
    // the number of their own arguments.
    if ((cl.command == "init" || cl.command == "serve") && cl.args.size() != 1) {
      throw kq::Error(kq::ErrorCode::kConfig, "flags",
                      cl.command + " takes one folder; see kq-counter --help");
    }
    if (cl.command == "init") return kq::maintenance::Init(cl);
    if (cl.command == "copy-to-postgres") return kq::maintenance::CopyToPostgres(cl);
    if (cl.command == "serve") return Serve(cl);
    if (cl.command == "backup" || cl.command == "export" || cl.command == "import" ||
        cl.command == "rekey") {
      return kq::maintenance::Maintain(cl);
    }
    throw kq::Error(kq::ErrorCode::kConfig, "flags",
                    "unknown command \"" + cl.command + "\"; see kq-counter --help");
  } catch (const kq::Error& e) {
    // Status 2 marks a reported Error, such as a bad setting or a missing database; 1 is for any
    // other standard exception.
    std::fprintf(stderr, "kq-counter: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq-counter: %s\n", e.what());
    return 1;
  }
}
