// FrontServer: Debian's nginx or Apache put in front of a running kq-counter
// the way deploy/ sets them up, for end-to-end tests. Its configuration is
// the deploy file adapted only in its paths and ports (the site, the
// counter's port, a free loopback port of its own), inside a main
// configuration of the test's own: prefix, pid file, logs and temporary
// paths in a folder of the test, never the system service's. As root, its
// workers run as nobody. Used by one test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "support/server_process.h"

namespace kq::e2e {

enum class FrontKind { kNginx, kApache };

class FrontServer {
 public:
  // Writes the configuration into `prefix` (made if missing). Throws
  // std::runtime_error when the deploy file no longer has the lines that
  // are adapted.
  FrontServer(FrontKind kind, const std::filesystem::path& prefix,
              const std::filesystem::path& site, uint16_t counter_port);
  ~FrontServer();
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  static const char* Name(FrontKind kind);
  // The server's program, or "" when it is not installed.
  static std::string Program(FrontKind kind);

  // The server's own check of the configuration (nginx -t, apache2 -t).
  testing::CommandResult CheckConfig() const;
  // Starts it in the foreground and waits until it accepts connections;
  // throws with its logs when it does not.
  void Start();
  void Stop();

  uint16_t port() const { return port_; }
  // Its error log and standard error so far.
  std::string Logs() const;

 private:
  FrontKind kind_;
  std::filesystem::path prefix_;
  std::filesystem::path config_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The connections to the listener at 127.0.0.1:port that are open now, or
// closed so recently that the system still keeps them (TIME_WAIT), each
// named by the other end's address and port (as in /proc/net/tcp).
std::set<std::string> ConnectionsTo(uint16_t port);

// For test names and messages: "nginx", "apache".
inline void PrintTo(FrontKind kind, std::ostream* out) { *out << FrontServer::Name(kind); }

}  // namespace kq::e2e
