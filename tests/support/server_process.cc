// See server_process.h.
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Starts child processes with posix_spawn and gathers what they print through pipes. ServerProcess
// keeps its child running: the constructor spawns it and starts a reader thread, which appends
// standard error to a log shared under a mutex, and each append wakes the waiting calls. The port
// is parsed from that log, so the constructor returns only once the child has announced it.
// RunCommand needs no thread: it polls both output pipes in turn and then reaps the child.
extern char** environ;

namespace kq::testing {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  // Close-on-exec keeps these descriptors out of every child; a child gets only the copies that
  // dup2 makes as 1 and 2. A stray inherited write end would hold back end of file.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
};

// The current environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Compares whole names up to '=', so an extra "PATH=/b" drops the inherited "PATH=/a" but
    // leaves "PATHEXT=x".
    for (const std::string& x : extra) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into the strings' own storage, so `strings` must outlive the result unchanged.
// The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with its standard output and error on the given pipes.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int err_fd) {
  std::vector<std::string> argv_strings = args;
  std::vector<std::string> env_strings = Environment(env);
  auto argv = Pointers(argv_strings);
  auto envp = Pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// A child ended by SIGKILL (9) gives 128 + 9 = 137.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             std::chrono::milliseconds timeout) {
  Pipe err;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = Spawn(args, env, devnull, err.write);
  ::close(devnull);
  ::close(err.write);
  reader_ = std::thread([this, fd = err.read] { ReadStderr(fd); });

  std::unique_lock lock(mutex_);
  const std::string marker = "listening on ";
  // A read can cut the line inside the port number, so the wait also asks for the newline. A
  // closed stream ends it early, without using up the timeout.
  bool announced = changed_.wait_for(lock, timeout, [&] {
    size_t at = stderr_.find(marker);
    return (at != std::string::npos && stderr_.find('\n', at) != std::string::npos) ||
           stderr_closed_;
  });
  size_t at = stderr_.find(marker);
  if (!announced || at == std::string::npos) {
    std::string log = stderr_;
    // The reader needs this mutex to finish, so joining with it held would deadlock. The join must
    // happen here because a throwing constructor runs no destructor.
    lock.unlock();
    Stop(SIGKILL);
    reader_.join();
    throw std::runtime_error("the server did not start; its standard error:\n" + log);
  }
  std::string line = stderr_.substr(at, stderr_.find('\n', at) - at);
  port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

ServerProcess::~ServerProcess() {
  if (!exited_) {
    if (Stop(SIGTERM) < 0) Stop(SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

int ServerProcess::Stop(int signal_number, std::chrono::milliseconds timeout) {
  // After waitpid has reaped the child its pid may be reused, so later calls send no signal and
  // return the stored code.
  if (exited_) return exit_code_;
  ::kill(pid_, signal_number);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      exit_code_ = ExitCode(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::ReadStderr(int fd) {
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after the blocking read, so a silent child does not hold up the other methods.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stderr_closed_ = true;
      changed_.notify_all();
      break;
    }
    stderr_.append(chunk, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

std::string ServerProcess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Searches the whole log, so text that arrived before the call matches at once.
  return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

std::vector<std::string> ServerProcess::StderrLines(std::string_view containing) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < stderr_.size()) {
    size_t end = stderr_.find('\n', pos);
    // An unfinished last line counts too.
    if (end == std::string::npos) end = stderr_.size();
    std::string line = stderr_.substr(pos, end - pos);
    if (line.find(containing) != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  Pipe out, err;
  CommandResult result;
  pid_t pid = Spawn(args, env, out.write, err.write);
  ::close(out.write);
  ::close(err.write);
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // The 60 seconds limit one silence, not the whole run.
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = ExitCode(status);
  return result;
}

}  // namespace kq::testing
