// See front_server.h.
#include "e2e/front_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_site.h"

// POSIX leaves the declaration of this variable to the program. Start passes it on, so the front
// server gets the test's environment.
extern char** environ;

namespace kq::e2e {
namespace {

using testing::ReadText;

// The temporary stream is closed when the statement ends, so the file is complete before a front
// server reads it.
void WriteAll(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Replaces the one occurrence of `from`; a deploy file that lost or doubled
// the line is an error, not a silently different configuration.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to,
                 const std::string& file) {
  const size_t at = text.find(from);
  // The second search starts one character after the first match, so even an overlapping repeat is
  // found.
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error(file + " should hold \"" + from + "\" exactly once");
  }
  text.replace(at, from.size(), to);
}

// A loopback port nothing listens on now (the system's choice).
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  // The port in `sa` is still 0, which asks the system to choose; getsockname then reads the
  // choice back into `sa`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  // The probe socket is closed by now, because the front server has to bind this port itself.
  return ntohs(sa.sin_port);
}

// The template with @P@ (the prefix), @USER@ and @LISTEN@ filled in.
std::string Expand(std::string text, const std::string& prefix, const std::string& user,
                   const std::string& listen) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"@P@", prefix},
                                    {"@USER@", user},
                                    {"@LISTEN@", listen}}) {
    // Each search starts again from the beginning of the text, so a value must not contain its own
    // placeholder: the loop would not end.
    for (size_t at; (at = text.find(name)) != std::string::npos;) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Connects and closes without sending anything, which is enough for Start to learn that the server
// is listening.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The constructor turns each name into a LoadModule line: "dir" becomes dir_module from
// mod_dir.so. A module that the deployed site file comes to need must be added here; proxy_http
// works on top of proxy.
const char* const kApacheModules[] = {"mpm_event",  "authz_core", "mime",    "dir",   "alias",
                                      "substitute", "include",    "headers", "proxy", "proxy_http"};

}  // namespace

const char* FrontServer::Name(FrontKind kind) {
  return kind == FrontKind::kNginx ? "nginx" : "apache";
}

// Returns "" when the program is not installed or may not be run, so a caller can find that out
// before it makes a FrontServer.
std::string FrontServer::Program(FrontKind kind) {
  const char* path = kind == FrontKind::kNginx ? "/usr/sbin/nginx" : "/usr/sbin/apache2";
  return ::access(path, X_OK) == 0 ? path : "";
}

// Picks the port and writes the configuration, but starts nothing; that is left to Start, and
// CheckConfig can run before it. Throws when no port is found or the deploy file lacks an expected
// line.
FrontServer::FrontServer(FrontKind kind, const std::filesystem::path& prefix,
                         const std::filesystem::path& site, uint16_t counter_port)
    : kind_(kind), prefix_(prefix), port_(FreePort()) {
  std::filesystem::create_directories(prefix_ / "tmp");
  const std::string p = prefix_.string();
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const std::string counter = "127.0.0.1:" + std::to_string(counter_port);
  // A server started by root has its workers run as nobody. Without root it cannot change user, so
  // the @USER@ lines are left out.
  const bool root = ::geteuid() == 0;
  if (kind_ == FrontKind::kNginx) {
    // The site file is the one in deploy/, changed just in address, counter port and site folder,
    // so that the tests run the configuration meant for users.
    const std::string file = KQ_SOURCE_DIR "/deploy/nginx-site.conf";
    std::string site_conf = ReadText(file);
    ReplaceOnce(site_conf, "listen 80;", "listen " + listen + ";", file);
    ReplaceOnce(site_conf, "server 127.0.0.1:8080;", "server " + counter + ";", file);
    ReplaceOnce(site_conf, "root /srv/site;", "root " + site.string() + ";", file);
    WriteAll(prefix_ / "site.conf", site_conf);
    // Debian's nginx.conf, reduced to what the site needs, in the prefix.
    config_ = prefix_ / "nginx.conf";
    // The pid file, logs and temporary folders all lie under the prefix, away from the system's
    // own nginx.
    WriteAll(config_, Expand(R"(@USER@worker_processes 1;
pid @P@/nginx.pid;
error_log @P@/error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log @P@/access.log;
  client_body_temp_path @P@/tmp/body;
  proxy_temp_path @P@/tmp/proxy;
  fastcgi_temp_path @P@/tmp/fastcgi;
  uwsgi_temp_path @P@/tmp/uwsgi;
  scgi_temp_path @P@/tmp/scgi;
  include @P@/site.conf;
}
)",
                             p, root ? "user nobody nogroup;\n" : "", listen));
  } else {
    const std::string file = KQ_SOURCE_DIR "/deploy/apache-site.conf";
    std::string site_conf = ReadText(file);
    // The site folder appears in two directives, so each is replaced with its directive's name as
    // context; "/srv/site" alone would occur more than once and throw.
    ReplaceOnce(site_conf, "<VirtualHost *:80>", "<VirtualHost " + listen + ">", file);
    ReplaceOnce(site_conf, "DocumentRoot /srv/site", "DocumentRoot " + site.string(), file);
    ReplaceOnce(site_conf, "<Directory /srv/site>", "<Directory " + site.string() + ">", file);
    ReplaceOnce(site_conf, "http://127.0.0.1:8080", "http://" + counter, file);
    WriteAll(prefix_ / "site.conf", site_conf);
    // Debian's apache2.conf with its default modules and the ones the site
    // enables (a2enmod include proxy_http headers), in the prefix.
    std::string main = Expand(R"(ServerRoot @P@
DefaultRuntimeDir @P@/tmp
PidFile @P@/apache2.pid
Mutex file:@P@/tmp default
ErrorLog @P@/error.log
LogLevel warn
Listen @LISTEN@
ServerName 127.0.0.1
@USER@TypesConfig /etc/mime.types
)",
                              p, root ? "User nobody\nGroup nogroup\n" : "", listen);
    for (const char* module : kApacheModules) {
      main += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" +
              module + ".so\n";
    }
    main += "Include " + p + "/site.conf\n";
    config_ = prefix_ / "apache2.conf";
    WriteAll(config_, main);
  }
}

FrontServer::~FrontServer() { Stop(); }

// With -t the program reads the configuration, reports and exits, so this needs no running server
// and does not touch pid_.
testing::CommandResult FrontServer::CheckConfig() const {
  const std::string program = Program(kind_);
  if (kind_ == FrontKind::kNginx) {
    return testing::RunCommand({program, "-t", "-p", prefix_.string() + "/", "-e",
                                (prefix_ / "error.log").string(), "-c", config_.string()});
  }
  return testing::RunCommand({program, "-t", "-f", config_.string()});
}

void FrontServer::Start() {
  std::vector<std::string> args;
  // Both servers are kept in the foreground. As daemons they would fork away, and pid_ would name
  // a process that has already ended, out of reach of Stop.
  if (kind_ == FrontKind::kNginx) {
    args = {Program(kind_),
            "-p",
            prefix_.string() + "/",
            "-e",
            (prefix_ / "error.log").string(),
            "-c",
            config_.string(),
            "-g",
            "daemon off;"};
  } else {
    args = {Program(kind_), "-f", config_.string(), "-DFOREGROUND"};
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (prefix_ / "stderr.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so descriptor 1 is already the log file when 2
  // is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not set errno, hence strerror(rc). pid_ is set
  // to -1 because its value is unspecified after a failure, and Stop must find nothing to end.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(port_)) {
    int status = 0;
    // Two ways to give up: the server has ended by itself, as with a bad configuration, or 30
    // seconds have passed. Stop runs first, so the logs in the message are final.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error(std::string(Name(kind_)) + " did not start:\n" + Logs());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FrontServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (pid_ < 0) return;
  // nginx: fast shutdown; Apache: stop (its parent ends its children).
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  // waitpid gives 0 while the server still runs, and anything else ends the wait. After 15 seconds
  // the process is killed, and the blocking waitpid collects it so that no zombie stays behind.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string FrontServer::Logs() const {
  return "--- error.log\n" + ReadText(prefix_ / "error.log") + "--- standard error\n" +
         ReadText(prefix_ / "stderr.log");
}

std::set<std::string> ConnectionsTo(uint16_t port) {
  char server[16];
  std::snprintf(server, sizeof server, "0100007F:%04X", port);
  // Read in large pieces: the system makes the table anew for each read,
  // and a busy machine changes it in between.
  std::string table;
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(4 << 20);
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    table.append(buffer.data(), static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  std::set<std::string> out;
  std::istringstream tcp(table);
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A") continue;  // a listener
    // A connection within this machine has two rows, one seen from each end. Both yield the
    // client's end here, and the set keeps it once.
    if (local == server) out.insert(remote);
    if (remote == server) out.insert(local);
  }
  return out;
}

}  // namespace kq::e2e
