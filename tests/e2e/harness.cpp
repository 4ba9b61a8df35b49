#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/ascii.hpp"

namespace e2e {

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long long now_ms() {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talomer-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Talomer::Talomer(Options options) {
  if (options.workdir.empty()) {
    own_dir_.emplace();
    workdir_ = own_dir_->path();
  } else {
    workdir_ = options.workdir;
  }
  // Output files live beside the working directory's content, not in it,
  // so that they never look like vault files.
  static int counter = 0;
  out_path_ =
      std::filesystem::temp_directory_path() /
      ("talomer-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".out");
  err_path_ =
      std::filesystem::temp_directory_path() /
      ("talomer-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");

  std::vector<std::string> args = options.command_prefix;
  args.emplace_back(TALOMER_BINARY);
  // The reading end is closed before the fork, so no reader exists at any
  // moment of the child's life.
  int broken_pipe = -1;
  if (options.stdout_broken_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(fds[0]);
    broken_pipe = fds[1];
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(workdir_.c_str()) != 0) _exit(127);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    if (options.close_stdout) ::close(1);
    if (broken_pipe >= 0) ::dup2(broken_pipe, 1);
    if (options.umask) ::umask(*options.umask);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(devnull);
    // Restore default signal dispositions and an empty mask for the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (broken_pipe >= 0) ::close(broken_pipe);
}

Talomer::~Talomer() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

bool Talomer::wait_listening(Ms timeout) {
  const long long end = now_ms() + timeout.count();
  while (now_ms() < end) {
    if (!running()) return false;
    Client c;
    if (c.connect()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {
// True when /proc/<pid>/status shows SIGINT, SIGTERM and SIGQUIT caught by a
// handler or blocked (as for a signalfd).
bool stop_signals_taken(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  unsigned long long taken = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
      taken |= std::stoull(line.substr(7), nullptr, 16);
    }
  }
  const unsigned long long wanted =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
  return (taken & wanted) == wanted;
}
}  // namespace

bool Talomer::wait_serving(Ms timeout) {
  const long long end = now_ms() + timeout.count();
  std::optional<Client> probe;
  while (now_ms() < end) {
    if (!running()) return false;
    if (!probe) {
      Client c;
      if (c.connect()) {
        c.send(get("/wait-serving-probe"));
        if (status_of(c.read_response(Ms(end - now_ms()))) != 0) {
          // The half-close ends the exchange; waiting for the service to let
          // go of the connection keeps it from delaying a graceful stop.
          c.shutdown_write();
          probe.emplace(std::move(c));
        }
      }
    }
    if (probe && !holds_connection(pid_, *probe) && stop_signals_taken(pid_)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> Talomer::thread_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Talomer::signal(int signo) {
  ::kill(pid_, signo);
}

bool Talomer::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ExitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : WTERMSIG(st);
    s.core_dumped = !s.exited && WCOREDUMP(st);
    status_ = s;
  }
  return false;
}

std::optional<ExitStatus> Talomer::wait_exit(Ms timeout) {
  const long long end = now_ms() + timeout.count();
  while (running()) {
    if (now_ms() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::string Talomer::out() const {
  return slurp(out_path_);
}
std::string Talomer::err() const {
  return slurp(err_path_);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::connect(std::uint16_t port) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    errno = saved;
    return false;
  }
  return true;
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    bytes.remove_prefix(std::size_t(n));
  }
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

namespace {
// Reads once with a deadline: >0 bytes appended, 0 on close, -1 on timeout,
// -2 on reset.
int read_some(int fd, std::string& into, long long deadline) {
  long long left = deadline - now_ms();
  if (left < 0) left = 0;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, int(left));
  if (r <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    into.append(buf, std::size_t(n));
    return 1;
  }
  if (n == 0) return 0;
  return errno == ECONNRESET ? -2 : -1;
}
}  // namespace

std::string Client::read_until_close(Ms timeout) {
  const long long deadline = now_ms() + timeout.count();
  std::string out = std::move(pending_);
  pending_.clear();
  for (;;) {
    int r = read_some(fd_, out, deadline);
    if (r == 1) continue;
    if (r == -2) reset_seen_ = true;
    return out;
  }
}

std::string Client::read_response(Ms timeout, bool head_request) {
  const long long deadline = now_ms() + timeout.count();
  std::string& buf = pending_;
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string_view head(buf.data(), end + 4);
      int status = status_of(head);
      std::size_t body = 0;
      if (!head_request && status != 100 && status != 204 && status != 304) {
        if (auto cl = header_of(head, "content-length")) body = std::stoull(*cl);
      }
      if (buf.size() >= end + 4 + body) {
        std::string response = buf.substr(0, end + 4 + body);
        buf.erase(0, end + 4 + body);
        return response;
      }
    }
    int r = read_some(fd_, buf, deadline);
    if (r == 1) continue;
    if (r == -2) reset_seen_ = true;
    return {};
  }
}

bool Client::closed_without_data(Ms timeout) {
  std::string got;
  int r = read_some(fd_, got, now_ms() + timeout.count());
  if (r == -2) reset_seen_ = true;
  return r == 0 || r == -2;
}

std::string Client::read_for(Ms timeout) {
  const long long deadline = now_ms() + timeout.count();
  std::string out = std::move(pending_);
  pending_.clear();
  while (now_ms() < deadline) {
    int r = read_some(fd_, out, deadline);
    if (r != 1) break;
  }
  return out;
}

void expect_clean_exit(const std::optional<ExitStatus>& status) {
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->core_dumped);
}

int status_of(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::optional<std::string> header_of(std::string_view response, std::string_view name) {
  std::size_t head_end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        if (talomer::ascii_lower(line[i]) != talomer::ascii_lower(name[i])) {
          same = false;
          break;
        }
      }
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    pos = next;
  }
  return std::nullopt;
}

std::string body_of(std::string_view response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

std::string mask_date(std::string_view response) {
  constexpr std::string_view kField = "\r\ndate: ";
  const std::size_t head_end = response.find("\r\n\r\n");
  const std::size_t at = response.find(kField);
  std::string out(response);
  if (at == std::string_view::npos || at >= head_end) return out;
  const std::size_t start = at + kField.size();
  const std::string value(response.substr(start, 29));
  if (response.substr(start + 29, 2) != "\r\n") return out;
  if (!is_http_date(value)) return out;
  std::tm tm{};
  if (!::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return out;
  const std::time_t when = ::timegm(&tm);
  // Formatting the parsed instant again rejects a wrong weekday or an
  // out-of-range field that strptime let through.
  std::tm again{};
  ::gmtime_r(&when, &again);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &again);
  if (value != text) return out;
  if (std::abs(static_cast<long long>(when - std::time(nullptr))) > 5) return out;
  out.replace(start, 29, "<date>");
  return out;
}

std::string get(std::string_view target, std::string_view version, std::string_view extra_headers) {
  std::string r = "GET ";
  r.append(target).append(" ").append(version).append("\r\nHost: 127.0.0.1:8080\r\n");
  r.append(extra_headers);
  r.append("\r\n");
  return r;
}

bool is_http_date(std::string_view t) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29) return false;
  auto one_of = [](std::string_view v, const auto& names) {
    for (std::string_view n : names) {
      if (v == n) return true;
    }
    return false;
  };
  auto number = [&](std::size_t at, std::size_t len, int lo, int hi) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  return one_of(t.substr(0, 3), kDays) && t.substr(3, 2) == ", " && number(5, 2, 1, 31) &&
         t[7] == ' ' && one_of(t.substr(8, 3), kMonths) && t[11] == ' ' &&
         number(12, 4, 1970, 9999) && t[16] == ' ' && number(17, 2, 0, 23) && t[19] == ':' &&
         number(20, 2, 0, 59) && t[22] == ':' && number(23, 2, 0, 60) && t.substr(25) == " GMT";
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::uint16_t local_port(const Client& client) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool holds_connection(pid_t pid, const Client& client) {
  const std::uint16_t port = local_port(client);
  if (port == 0) return false;
  // The server end: local port 8080, remote port the client's.
  char want_local[8];
  char want_remote[8];
  std::snprintf(want_local, sizeof want_local, ":%04X", 8080);
  std::snprintf(want_remote, sizeof want_remote, ":%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column titles
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local.ends_with(want_local) && remote.ends_with(want_remote) && inode != "0") {
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    for (const auto& want : inodes) {
      if (!link_ec && target == want) return true;
    }
  }
  return false;
}

}  // namespace e2e
