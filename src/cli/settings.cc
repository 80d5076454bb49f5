/*
 * Gathers the program's settings from the config file, the environment and the flags into one map
 * of texts, and hands them out checked. Load picks the config file, has ReadConfigFile parse it,
 * and lays the other two sources over it, so that a later one replaces an earlier one.
 * KnownSettings is the one table that all three sources are held against. Values stay text until a
 * getter such as GetNumber or GetChoice reads them, so a wrong value shows at that call and not in
 * Load.
 */
#include "cli/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host/core/ascii.h"
#include "host/core/error.h"

namespace kq {
namespace {

// Strips blanks, tabs and carriage returns at both ends, so a file with CRLF line ends reads like
// any other. A text of nothing else gives an empty string; without that early return, the substr
// below would be given npos as its start and throw.
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Returns null for an unknown name. The pointer leads into the static table of KnownSettings and
// stays good while the program runs.
const SettingKey* FindKey(std::string_view name) {
  for (const auto& k : KnownSettings()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// For example, busy_timeout_ms becomes KQ_COUNTER_BUSY_TIMEOUT_MS.
std::string EnvName(std::string_view key) {
  std::string name = "KQ_COUNTER_";
  name += AsciiUpper(key);
  return name;
}

}  // namespace

// Each entry is the name, whether it is a secret, and its help. A secret is refused as a flag and
// in a config file that MayHoldSecret turns down. A name is written with underscores, since
// ParseCommandLine turns the dashes of a flag into them. The defaults named in the help are text
// for the reader; the ones in force are those passed to the getters, so the two must be changed
// together.
const std::vector<SettingKey>& KnownSettings() {
  static const std::vector<SettingKey> keys = {
      {"listen", false, "address and port to listen on (default 127.0.0.1:8080)"},
      {"threads", false,
       "server threads (default: the CPUs the process may run on; with database_url 2 for each)"},
      {"db_password", true,
       "database password: any text without ';', braces, line breaks or blanks at its ends"},
      {"trusted_proxies", false,
       "addresses or CIDR ranges whose X-Forwarded-For is believed, comma-separated"},
      {"date_format", false, "short-date form (default yyyy/M/d)"},
      {"time_format", false, "time form (default H:mm:ss)"},
      {"credit_link_target", false, "target of the statistics page's credit link"},
      {"credit_link_text", false, "text of the credit link"},
      {"credit_line", false, "the credit line after the link"},
      {"session_capacity", false, "most sessions kept at once (default 10000)"},
      {"session_timeout", false, "seconds of idleness after which a session ends (default 1200)"},
      {"max_statistics_pages", false,
       "statistics pages made or sent at once; more get 503 (default 16)"},
      {"page_send_timeout", false,
       "seconds a client may pause while taking a statistics page (default 20)"},
      {"page_min_rate", false,
       "bytes a second a client must take a statistics page at, at the least (default 1024)"},
      {"busy_timeout_ms", false, "how long a request waits for the database's write lock"},
      {"database_session_timeout_ms", false,
       "with database_url: how long a session holding a counter's write lock may go without "
       "a word from its server before the database server ends it, and how long an "
       "unanswered send to the database server may take (default 2000)"},
      {"database_url", true,
       "a libpq connection URI (postgresql://...): every counter's database is a schema of that "
       "PostgreSQL database, for several servers on one count (default: none, the database "
       "files)"},
      {"time_zone", false,
       "with database_url: the time zone of the day, read from the database server's clock "
       "(default: this process's TZ)"},
      {"startup_check_ms", false,
       "milliseconds serve spends checking the counter databases before it listens; the rest "
       "are checked in the background after (default 2000)"},
      {"synchronous", false, "database durability: FULL (default) or NORMAL"},
      {"clock_step_back_s", false,
       "seconds the clock may step back across midnight and keep the day last counted "
       "(default 600; 0: a day earlier always begins a new day)"},
      {"max_connections", false,
       "most connections at once (default: as many as the open-file limit leaves room for)"},
      {"max_connections_per_address", false,
       "most connections of one client address, trusted proxies aside (default 256; 0: no limit)"},
      {"first_byte_timeout", false,
       "seconds a new connection may take to send its first byte (default 10)"},
      {"reuse_port", false,
       "on: share the port with other servers that ask the same (default off: a port another "
       "process listens on is refused)"},
      {"visitor_addresses", false,
       "the statistics page's visitor addresses: full (default), masked (192.0.2.0, "
       "2001:db8:1::) or hidden"},
      {"statistics_allow", false,
       "addresses or CIDR ranges that may see the statistics page, comma-separated (default: "
       "everyone; others get 404)"},
      {"embed_origins", false,
       "origins whose pages may embed the counter's JSON, script and badge, comma-separated "
       "(https://example.org; default: any); a call from another origin's page counts nobody"},
      {"counter_charset", false,
       "what the counter URL writes in: gb2312 (default) or utf-8; the statistics page stays "
       "gb2312"},
      {"page_charset", false,
       "what a counted page's counter is written in when the page declares no charset in a "
       "meta tag: gb2312 (default) or utf-8"},
      {"access_log", false, "where access lines go: a file, stderr (default) or off"},
      {"access_log_format", false,
       "default, or combined (the Apache/nginx combined form, for log tools)"},
      {"error_log", false, "where all other log lines go: a file or stderr (default)"},
      {"admin_listen", false,
       "address and port of the admin listener, for /healthz and /metrics (default off); keep "
       "it local"},
  };
  return keys;
}

// Looks at the read bits of group and others: 0600 passes, while 0640 and 0604 do not.
bool IsPrivateMode(unsigned mode) { return (mode & (S_IRGRP | S_IROTH)) == 0; }

// Beyond private files this lets through one that root owns in a group other than root's, as long
// as others cannot read it. So 0640 passes for root:kq-counter, but not for root:root or for a
// file of an ordinary user.
bool MayHoldSecret(const struct stat& st) {
  return IsPrivateMode(st.st_mode) ||
         (st.st_uid == 0 && st.st_gid != 0 && (st.st_mode & S_IROTH) == 0);
}

// An empty variable counts as unset at both steps. With neither XDG_CONFIG_HOME nor HOME, the path
// is relative to the working folder.
std::filesystem::path DefaultConfigPath() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "kq-counter" / "kq-counter.conf";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".config" /
         "kq-counter" / "kq-counter.conf";
}

// Reads the whole file first and then parses it, so the descriptor is closed before any line can
// throw. The type and mode come from fstat on the open descriptor and so belong to the very file
// that is read, even if the path is replaced meanwhile. The first bad line throws, so a caller
// gets either every setting of the file or none.
std::map<std::string, std::string> Settings::ReadConfigFile(const std::filesystem::path& path) {
  // Opened without waiting (a FIFO would wait for a writer) and read only
  // when it is a regular file: a FIFO, a device or a folder is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw Error(ErrorCode::kConfig, "config", "cannot read config file " + path.string());
  struct stat st {};
  std::string text;
  // A failed fstat skips both the type test and the read loop, and ends in the "cannot read" error
  // below.
  bool read_ok = ::fstat(fd, &st) == 0;
  if (read_ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(ErrorCode::kConfig, "config",
                "config file " + path.string() + " is not a regular file");
  }
  while (read_ok) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative count is an error, and the text read so far is
      // then not used.
      read_ok = n == 0;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!read_ok)
    throw Error(ErrorCode::kConfig, "config", "cannot read config file " + path.string());

  std::map<std::string, std::string> out;
  std::map<std::string, int> first_line;
  std::istringstream in(text);
  std::string line;
  // number counts blank and comment lines too, so that the place given in an error matches what an
  // editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string trimmed = Trim(line);
    // A '#' starts a comment only at the beginning of a line; further on it is part of the value.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first '=' divides the line, so a connection URI with '=' in its query is kept whole.
    const auto eq = trimmed.find('=');
    const std::string where = path.string() + ":" + std::to_string(number);
    if (eq == std::string::npos) {
      throw Error(ErrorCode::kConfig, "config", where + ": expected \"key = value\"");
    }
    const std::string key = Trim(std::string_view(trimmed).substr(0, eq));
    const SettingKey* known = FindKey(key);
    if (known == nullptr) {
      std::string message = where;
      message += ": unknown setting \"";
      message += key;
      message += '"';
      throw Error(ErrorCode::kConfig, "config", message);
    }
    if (const auto [it, added] = first_line.emplace(key, number); !added) {
      std::string message = where;
      message += ": \"";
      message += key;
      message += "\" is set again (first on line ";
      message += std::to_string(it->second);
      message += ')';
      throw Error(ErrorCode::kConfig, "config", message);
    }
    // A secret in a file that others can read is refused, as ssh refuses
    // such a key file: the secret may already be known.
    if (known->secret && !MayHoldSecret(st)) {
      throw Error(ErrorCode::kConfig, "config",
                  "config file " + path.string() + " holds " + key +
                      " and other users can read it; make it private with: chmod 600 " +
                      path.string());
    }
    // Nothing after the '=' stores an empty value. The setting then counts as set, so GetOr
    // returns the empty text and GetNumber refuses it.
    out[key] = Trim(std::string_view(trimmed).substr(eq + 1));
  }
  return out;
}

// The flags are checked before any file is read, and values_ is filled from the weakest source to
// the strongest: file, environment, flags. That order alone makes the precedence, so the steps
// must not be swapped. config_may_be_new lets --config name a file that does not exist yet.
Settings Settings::Load(const std::map<std::string, std::string>& flags, EnvLookup env,
                        bool config_may_be_new) {
  Settings s;
  for (const auto& [key, value] : flags) {
    if (key == "config") continue;
    const SettingKey* known = FindKey(key);
    if (known == nullptr) throw Error(ErrorCode::kConfig, "flags", "unknown option --" + key);
    // Arguments of a running process can commonly be seen by other users of the machine, so a
    // secret has to come from another source.
    if (known->secret) {
      throw Error(ErrorCode::kConfig, "flags",
                  "--" + key + " is a secret and is not taken on the command line; set " +
                      EnvName(key) + " or put it in the config file");
    }
  }

  // --config wins over KQ_COUNTER_CONFIG, and an empty variable falls through to the default path.
  // config_explicit_ records that the path was named by the user.
  if (auto it = flags.find("config"); it != flags.end()) {
    s.config_path_ = it->second;
    s.config_explicit_ = true;
  } else if (auto named = env("KQ_COUNTER_CONFIG"); named && !named->empty()) {
    s.config_path_ = *named;
    s.config_explicit_ = true;
  } else {
    s.config_path_ = DefaultConfigPath();
  }
  // Passed to exists so that a failed lookup answers false instead of throwing.
  std::error_code ec;
  if (flags.contains("config") && !config_may_be_new &&
      !std::filesystem::exists(s.config_path_, ec)) {
    throw Error(ErrorCode::kConfig, "config",
                "config file " + s.config_path_.string() + " (--config) does not exist");
  }
  if (s.config_explicit_ || std::filesystem::exists(s.config_path_, ec)) {
    // This also covers a missing --config file when config_may_be_new is set; the settings then
    // come from the environment and the flags.
    if (s.config_explicit_ && !std::filesystem::exists(s.config_path_, ec)) {
      // KQ_COUNTER_CONFIG naming a file not made yet: init may write it.
    } else {
      for (auto& [key, value] : ReadConfigFile(s.config_path_)) s.values_[key] = value;
    }
  }
  for (const auto& key : KnownSettings()) {
    // A variable for which env returns an empty text still replaces the file's value.
    if (auto value = env(EnvName(key.name).c_str())) s.values_[std::string(key.name)] = *value;
  }
  for (const auto& [key, value] : flags) {
    // config names the file and is no setting, so it is kept out of values_.
    if (key != "config") s.values_[key] = value;
  }
  return s;
}

// Takes an array of "NAME=value" entries ended by a null pointer, in the form of environ; a null
// array gives an empty result. The names alone are returned, so no value, which might be a secret,
// gets into a warning.
std::vector<std::string> Settings::UnknownEnvironment(const char* const* environment) {
  // Read by the counter beside its settings.
  static constexpr std::string_view kOthers[] = {"KQ_COUNTER_CONFIG", "KQ_COUNTER_NEW_DB_PASSWORD"};
  std::vector<std::string> unknown;
  for (; environment != nullptr && *environment != nullptr; ++environment) {
    const std::string_view entry = *environment;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with("KQ_COUNTER_")) continue;
    bool known = std::find(std::begin(kOthers), std::end(kOthers), name) != std::end(kOthers);
    // Each known name is turned into its variable's form and compared whole, so a misspelt
    // KQ_COUNTER_THREAD is reported although KQ_COUNTER_THREADS exists.
    for (const auto& key : KnownSettings()) known = known || EnvName(key.name) == name;
    if (!known) unknown.emplace_back(name);
  }
  return unknown;
}

std::optional<std::string> Settings::Get(std::string_view key) const {
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

// The fallback stands in for an unset key alone; a key set to an empty text returns that.
std::string Settings::GetOr(std::string_view key, std::string_view fallback) const {
  auto v = Get(key);
  return v ? *v : std::string(fallback);
}

// The fallback is returned as given, without being held against min and max, so a caller may pass
// one outside the range to mark an unset key.
long Settings::GetNumber(std::string_view key, long fallback, long min, long max) const {
  const auto v = Get(key);
  if (!v) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long n = std::strtol(v->c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so a whole number is one that leaves end at
  // the terminator. With a range of 0 to 600000, "5s" fails on the 's' and "700000" on the range;
  // an empty value, for which strtol gives 0, needs its own test.
  if (v->empty() || *end != '\0' || errno != 0 || n < min || n > max) {
    throw Error(ErrorCode::kConfig, "settings",
                std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
  }
  return n;
}

// The words are matched exactly; "On", "1" or an empty value throws.
bool Settings::GetSwitch(std::string_view key, bool fallback) const {
  const auto v = Get(key);
  if (!v) return fallback;
  if (*v == "on") return true;
  if (*v == "off") return false;
  throw Error(ErrorCode::kConfig, "settings", std::string(key) + " must be on or off");
}

// The first choice doubles as the default, so choices must not be empty and its order matters. A
// value has to equal one of them exactly, capitals included.
std::string Settings::GetChoice(std::string_view key,
                                const std::vector<std::string_view>& choices) const {
  const auto v = Get(key);
  if (!v) return std::string(choices.front());
  if (std::find(choices.begin(), choices.end(), *v) != choices.end()) return *v;
  std::string names;
  // Joins the choices for the message, as in "gb2312, utf-8"; names is empty just before the first
  // one, which therefore gets no comma.
  for (std::string_view c : choices) names.append(names.empty() ? "" : ", ").append(c);
  throw Error(ErrorCode::kConfig, "settings", std::string(key) + " must be one of: " + names);
}

}  // namespace kq
