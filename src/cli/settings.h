// Settings: the counter's configuration, from flags, KQ_COUNTER_* environment
// variables and a plain "key = value" config file, in that order of
// precedence.
//
// The config file is the one named by --config (which must exist, but for
// init), else by KQ_COUNTER_CONFIG, else DefaultConfigPath() when that file
// exists. Lines are "key = value"; blank lines and lines starting with "#"
// are skipped. A key "foo_bar" is read from the environment as
// KQ_COUNTER_FOO_BAR. Secret keys (the database password) are refused as
// flags, so they never stand on a command line, and refused in a config file
// that others may read (MayHoldSecret).
//
// Errors: every refusal is Error(kConfig) naming the flag, or the file and
// line (an unknown key, a key given twice, a line without "="). A loaded
// Settings is an immutable value, read from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

struct SettingKey {
  std::string_view name;
  bool secret;
  std::string_view help;
};

// Every key the counter knows.
const std::vector<SettingKey>& KnownSettings();

std::filesystem::path DefaultConfigPath();

// True for a file mode that lets neither group nor others read the file.
bool IsPrivateMode(unsigned mode);
// True for a config file that may hold a secret: one of private mode, or one
// of root's that others cannot read, in a group not root's (the installed
// service's config: root:kq-counter, mode 0640, read through that group).
bool MayHoldSecret(const struct stat& st);

class Settings {
 public:
  // flags: key -> value as given on the command line (with "-" already
  // turned into "_"). env: a lookup of environment variables (getenv in
  // main, a map in tests). Throws Error(kConfig).
  // `config_may_be_new`: a --config file that does not exist yet is taken
  // (for init, which may write it) instead of refused.
  using EnvLookup = std::optional<std::string> (*)(const char* name);
  static Settings Load(const std::map<std::string, std::string>& flags, EnvLookup env,
                       bool config_may_be_new = false);

  std::optional<std::string> Get(std::string_view key) const;
  std::string GetOr(std::string_view key, std::string_view fallback) const;
  // A whole number within [min, max]; Error(kConfig) otherwise.
  long GetNumber(std::string_view key, long fallback, long min, long max) const;
  // "on" or "off"; Error(kConfig) otherwise.
  bool GetSwitch(std::string_view key, bool fallback) const;
  // One of `choices`; Error(kConfig) naming them otherwise.
  std::string GetChoice(std::string_view key, const std::vector<std::string_view>& choices) const;

  // The config file that was read or would be written; may not exist.
  const std::filesystem::path& config_path() const { return config_path_; }
  bool config_explicit() const { return config_explicit_; }

  // The KQ_COUNTER_* names in the environment (entries "NAME=value") that
  // name no setting and no other variable the counter reads: a typo that
  // would silently change nothing.
  static std::vector<std::string> UnknownEnvironment(const char* const* environment);

  // Reads a config file into key/value pairs. Throws Error(kConfig), also
  // for anything but a regular file (a FIFO, a device, a folder), which it
  // does not wait on.
  static std::map<std::string, std::string> ReadConfigFile(const std::filesystem::path& path);

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::filesystem::path config_path_;
  bool config_explicit_ = false;
};

}  // namespace kq
