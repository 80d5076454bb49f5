// ServerProcess: the real kq-counter binary run as a child process for
// black-box tests. It starts the binary with the given arguments and extra
// environment, collects everything it writes on standard error (on a thread
// of its own, so the pipe never fills), and waits for its "listening on
// ADDR:PORT" line to learn the port (start it with --listen 127.0.0.1:0).
// Stopping sends SIGTERM and waits; the destructor does the same, with
// SIGKILL if the child does not exit in time. Used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kq::testing {

class ServerProcess {
 public:
  // Throws std::runtime_error when the child cannot start or exits, or does
  // not announce its port within the timeout (with its standard error).
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends the signal and waits for the exit; the exit code (128 + signal
  // when killed by one), or -1 when it did not exit within the timeout.
  int Stop(int signal_number = 15, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Standard error so far.
  std::string Stderr() const;
  // Waits until standard error holds the text; false on timeout.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The lines of standard error that contain the text.
  std::vector<std::string> StderrLines(std::string_view containing) const;

 private:
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool exited_ = false;
  int exit_code_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a command to its end (standard input empty) and collects its output.
CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

}  // namespace kq::testing
