/*
 * Builds the settings from a config file, the environment and the command line, and hands them out
 * as text or as checked numbers. Load checks the flags, picks the config file, then lays file,
 * environment and flags into one map in that order, so a later source replaces an earlier one. One
 * table of known names serves all three sources. Values stay plain text until GetNumber parses
 * one, so a bad number fails when it is read, not in Load.
 */
#include "host/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "host/ascii.h"
#include "host/error.h"

namespace kq {
namespace {

std::string Trim(std::string_view s) {
  // The carriage return is in the set because getline strips only the newline: a file with CRLF
  // line ends would otherwise leave one on its values.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

const SettingKey* FindKey(std::string_view name) {
  for (const auto& k : KnownSettings()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string EnvName(std::string_view key) {
  std::string name = "KQ_COUNTER_";
  name += AsciiUpper(key);
  return name;
}

}  // namespace

const std::vector<SettingKey>& KnownSettings() {
  // Built on the first call and kept from then on, so the pointers FindKey gives into it stay
  // valid. An entry marked true is refused as a flag by Load.
  static const std::vector<SettingKey> keys = {
      {"listen", false, "address and port to listen on (default 127.0.0.1:8080)"},
      {"threads", false, "server threads (default: the number of cores)"},
      {"db_password", true, "password of the database files (8 lower-case letters)"},
      {"trusted_proxies", false,
       "addresses or CIDR ranges whose X-Forwarded-For is believed, comma-separated"},
      {"date_format", false, "short-date form (default yyyy/M/d)"},
      {"time_format", false, "time form (default H:mm:ss)"},
      {"credit_link_target", false, "target of the statistics page's credit link"},
      {"credit_link_text", false, "text of the credit link"},
      {"credit_line", false, "the credit line after the link"},
      {"session_capacity", false, "most sessions kept at once (default 10000)"},
      {"session_timeout", false, "seconds of idleness after which a session ends (default 1200)"},
      {"busy_timeout_ms", false, "how long a request waits for the database's write lock"},
      {"synchronous", false, "database durability: FULL (default) or NORMAL"},
  };
  return keys;
}

std::filesystem::path DefaultConfigPath() {
  // An empty variable counts as unset, here and for HOME below. With neither, the path is
  // relative: ./.config/kq-counter/kq-counter.conf.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "kq-counter" / "kq-counter.conf";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".config" /
         "kq-counter" / "kq-counter.conf";
}

std::map<std::string, std::string> Settings::ReadConfigFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw Error(ErrorCode::kConfig, "config", "cannot read config file " + path.string());
  std::map<std::string, std::string> out;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string trimmed = Trim(line);
    // A '#' starts a comment only at the front of the trimmed line; after a value it belongs to
    // the value.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first '=' splits the line, so "credit_link_target = /a?b=c" gives the value "/a?b=c".
    const auto eq = trimmed.find('=');
    const std::string where = path.string() + ":" + std::to_string(number);
    if (eq == std::string::npos) {
      throw Error(ErrorCode::kConfig, "config", where + ": expected \"key = value\"");
    }
    const std::string key = Trim(std::string_view(trimmed).substr(0, eq));
    if (FindKey(key) == nullptr) {
      std::string message = where;
      message += ": unknown setting \"";
      message += key;
      message += '"';
      throw Error(ErrorCode::kConfig, "config", message);
    }
    // A repeated key keeps its last value, and "key =" stores an empty string, which Get returns
    // as set.
    out[key] = Trim(std::string_view(trimmed).substr(eq + 1));
  }
  return out;
}

Settings Settings::Load(const std::map<std::string, std::string>& flags, EnvLookup env) {
  Settings s;
  // Runs before the file is read, so a wrong flag is reported first. "config" names the file and
  // is no setting, hence the skip.
  for (const auto& [key, value] : flags) {
    if (key == "config") continue;
    const SettingKey* known = FindKey(key);
    if (known == nullptr) throw Error(ErrorCode::kConfig, "flags", "unknown option --" + key);
    if (known->secret) {
      throw Error(ErrorCode::kConfig, "flags",
                  "--" + key + " is a secret and is not taken on the command line; set " +
                      EnvName(key) + " or put it in the config file");
    }
  }

  if (auto it = flags.find("config"); it != flags.end()) {
    s.config_path_ = it->second;
    s.config_explicit_ = true;
  } else if (auto named = env("KQ_COUNTER_CONFIG"); named && !named->empty()) {
    s.config_path_ = *named;
    s.config_explicit_ = true;
  } else {
    s.config_path_ = DefaultConfigPath();
  }
  std::error_code ec;
  // A missing default file is passed over, but one that is found must be readable and well formed,
  // or ReadConfigFile throws.
  if (s.config_explicit_ || std::filesystem::exists(s.config_path_, ec)) {
    if (s.config_explicit_ && !std::filesystem::exists(s.config_path_, ec)) {
      // An explicit file that does not exist yet is allowed: init may write it.
    } else {
      for (auto& [key, value] : ReadConfigFile(s.config_path_)) s.values_[key] = value;
    }
  }
  for (const auto& key : KnownSettings()) {
    // A variable that env returns as set but empty still replaces the file's value, unlike an
    // empty KQ_COUNTER_CONFIG above.
    if (auto value = env(EnvName(key.name).c_str())) s.values_[std::string(key.name)] = *value;
  }
  for (const auto& [key, value] : flags) {
    if (key != "config") s.values_[key] = value;
  }
  return s;
}

std::optional<std::string> Settings::Get(std::string_view key) const {
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

std::string Settings::GetOr(std::string_view key, std::string_view fallback) const {
  auto v = Get(key);
  return v ? *v : std::string(fallback);
}

long Settings::GetNumber(std::string_view key, long fallback, long min, long max) const {
  const auto v = Get(key);
  if (!v) return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v->c_str(), &end, 10);
  // Empty text needs its own test, since strtol gives 0 for it with end at the terminator. "12x"
  // stops at the x and is refused; overflow shows only in errno, cleared above.
  if (v->empty() || *end != '\0' || errno != 0 || n < min || n > max) {
    throw Error(ErrorCode::kConfig, "settings",
                std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
  }
  return n;
}

}  // namespace kq
