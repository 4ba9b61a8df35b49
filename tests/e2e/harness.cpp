/*
 * Runs the service as a child process and lets a test watch it from outside. The constructor
 * forks, prepares descriptors, umask and signal state, and executes the binary; the wait functions
 * then poll connections, /proc and waitpid until the child is ready or gone. running() is where
 * the child is reaped and status_ filled, and the waits and the destructor build on it. Standard
 * output and error go to files that can be read back until the object is destroyed.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {
// A file that cannot be opened yields an empty string rather than an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steady clock keeps deadlines correct when the wall clock is changed.
long long now_ms() {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talomer-e2e-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the real
  // name is known only after the call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Talomer::Talomer(Options options) {
  if (options.workdir.empty()) {
    // A directory made here belongs to this object and is removed after the destructor body has
    // stopped the process.
    own_dir_.emplace();
    workdir_ = own_dir_->path();
  } else {
    workdir_ = options.workdir;
  }
  // Output files live beside the working directory's content, not in it,
  // so that they never look like vault files.
  static int counter = 0;
  // Both files share one number, as the counter advances only in the second name: the first
  // instance gets -0.out and -0.err, the next -1.
  out_path_ =
      std::filesystem::temp_directory_path() /
      ("talomer-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".out");
  err_path_ =
      std::filesystem::temp_directory_path() /
      ("talomer-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");

  // A prefix comes first in the argument list, so its first word becomes the program executed and
  // the binary is one of its arguments.
  std::vector<std::string> args = options.command_prefix;
  // The binary the build made, or the one the environment names: the arm64
  // suite runs inside a VM, where the build tree's paths do not exist.
  const char* binary = std::getenv("TALOMER_BINARY");
  args.emplace_back(binary != nullptr ? binary : TALOMER_BINARY);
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
  // The child leaves this branch only through exec or _exit, so it does not run the test process's
  // destructors or exit handlers.
  if (pid_ == 0) {
    // Changing directory comes first, so a relative binary path containing a slash is resolved
    // against the working directory.
    if (::chdir(workdir_.c_str()) != 0) _exit(127);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    // These overrides follow the redirection to files and replace it. The umask comes later still,
    // so it does not affect the mode of the output files.
    if (options.close_stdout) ::close(1);
    if (broken_pipe >= 0) ::dup2(broken_pipe, 1);
    if (options.umask) ::umask(*options.umask);
    // With stdout closed, this open may itself receive descriptor 1; the close after the dup2 then
    // frees it again, and stdout stays closed.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(devnull);
    // Restore default signal dispositions and an empty mask for the child.
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec. An inherited block on the stop signals would also make
    // stop_signals_taken report true too early.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when exec fails; the parent then sees an ordinary exit with code 127.
    _exit(127);
  }
  if (broken_pipe >= 0) ::close(broken_pipe);
}

Talomer::~Talomer() {
  // The check avoids signalling a pid that was already reaped and may have been reused. Waiting
  // after SIGKILL collects the child.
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
    // A successful connect shows a listening socket, not that the service has begun to answer;
    // wait_serving tests for that.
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
      // Bit n-1 stands for signal n. SIGINT 2, SIGQUIT 3 and SIGTERM 15 give 0x2, 0x4 and 0x4000,
      // so the wanted mask is 0x4006. Caught and blocked sets are merged, so one signal may be
      // handled and another blocked.
      taken |= std::stoull(line.substr(7), nullptr, 16);
    }
  }
  const unsigned long long wanted =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
  return (taken & wanted) == wanted;
}
}  // namespace

// Success needs an answered probe, the release of that connection and the stop signals taken. An
// early SIGTERM would otherwise meet the default action and kill the process.
bool Talomer::wait_serving(Ms timeout) {
  const long long end = now_ms() + timeout.count();
  std::optional<Client> probe;
  while (now_ms() < end) {
    if (!running()) return false;
    if (!probe) {
      Client c;
      if (c.connect()) {
        c.send(get("/wait-serving-probe"));
        // Any nonzero status counts, a 404 included. On 0 the client is dropped and the next round
        // connects anew.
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
  // Directory order is unspecified, so sorting gives callers a stable list to compare.
  std::sort(names.begin(), names.end());
  return names;
}

void Talomer::signal(int signo) {
  ::kill(pid_, signo);
}

bool Talomer::running() {
  // waitpid reports an exit once, so the stored status answers later calls.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ExitStatus s;
    s.exited = WIFEXITED(st);
    // The code is an exit code or a signal number depending on exited: death by SIGKILL gives
    // exited false and code 9.
    s.code = s.exited ? WEXITSTATUS(st) : WTERMSIG(st);
    s.core_dumped = !s.exited && WCOREDUMP(st);
    status_ = s;
  }
  return false;
}

std::optional<ExitStatus> Talomer::wait_exit(Ms timeout) {
  const long long end = now_ms() + timeout.count();
  // The state is checked before the deadline, so even a zero timeout notices a child that has
  // already ended.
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

void expect_clean_exit(const std::optional<ExitStatus>& status) {
  // ASSERT returns from this helper only, which protects the dereferences below but does not end
  // the calling test.
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->core_dumped);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks after the six-character label and stops at the unit. A process without
    // this line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::uint16_t local_port(const Client& client) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Port 0 serves as the failure value, which holds_connection checks for.
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Works in two steps: the port pair finds the socket's inode in the kernel's TCP table, then the
// process's descriptors are searched for a link to that inode.
bool holds_connection(pid_t pid, const Client& client) {
  const std::uint16_t port = local_port(client);
  if (port == 0) return false;
  // The server end: local port 8080, remote port the client's.
  char want_local[8];
  char want_remote[8];
  // The table prints ports as four upper-case hex digits: 8080 becomes :1F90 and 51234 becomes
  // :C822.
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
    // Requiring the server's port on the local side skips the client's own row. Inode 0 marks a
    // row without an owning descriptor, such as one in TIME_WAIT.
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
      // A descriptor may close between listing and reading its link; that entry is passed over.
      if (!link_ec && target == want) return true;
    }
  }
  return false;
}

}  // namespace e2e
