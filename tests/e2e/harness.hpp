#pragma once
// Helpers for tests of the real binary. Every test process runs in a private
// network namespace (see e2e_main.cpp), so port 8080 is always free and
// suites run in parallel.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/client.hpp"
#include "support/golden.hpp"
#include "support/http_text.hpp"

namespace e2e {

using namespace std::chrono_literals;
using talomer::test_support::body_of;
using talomer::test_support::Client;
using talomer::test_support::content_length;
using talomer::test_support::get;
using talomer::test_support::golden_impact_analysis;
using talomer::test_support::golden_landing_page;
using talomer::test_support::head_of;
using talomer::test_support::header_of;
using talomer::test_support::is_http_date;
using talomer::test_support::mask_dates;
using talomer::test_support::post;
using talomer::test_support::status_of;
using Ms = std::chrono::milliseconds;

inline constexpr std::string_view kBanner =
    "\xF0\x9F\x9A\x80 TALOMER V1.1 - Iniciando motor de consultor\xC3\xAD"
    "a...\n";

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit status, or the signal number
  bool core_dumped = false;
};

// One run of the talomer binary in a working directory.
class Talomer {
 public:
  struct Options {
    std::filesystem::path workdir;            // default: a fresh temp dir
    std::vector<std::string> command_prefix;  // e.g. {"taskset", "-c", "0"}
    bool close_stdout = false;
    // Standard output is a pipe whose reading end is already closed.
    bool stdout_broken_pipe = false;
    // The umask the process starts with; default: the test's own.
    std::optional<mode_t> umask;
  };
  Talomer() : Talomer(Options{}) {}
  explicit Talomer(Options options);
  ~Talomer();  // SIGKILLs the process if it still runs

  pid_t pid() const { return pid_; }
  const std::filesystem::path& workdir() const { return workdir_; }

  // Waits until 127.0.0.1:8080 accepts a connection (true), or the process
  // ended / the time ran out (false).
  bool wait_listening(Ms timeout = 10s);
  // Waits until a request gets an answer and SIGINT, SIGTERM and SIGQUIT
  // are caught or blocked: the server runs and a stop signal now starts the
  // stop sequence instead of killing the process. The service has let go of
  // the probe connection when this returns, so it holds no connection.
  bool wait_serving(Ms timeout = 10s);
  // The names of the process's threads (/proc/<pid>/task/*/comm), sorted.
  std::vector<std::string> thread_names() const;
  void signal(int signo);
  // Waits for the process to end; nullopt if it still runs after timeout.
  std::optional<ExitStatus> wait_exit(Ms timeout = 10s);
  bool running();

  std::string out() const;  // what it wrote to standard output
  std::string err() const;  // and to standard error

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path workdir_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Checks (as test expectations) that the process has ended by itself with
// status 0: not still running, not killed by a signal, no core dump.
void expect_clean_exit(const std::optional<ExitStatus>& status);

// The resident memory of a process in KiB (VmRSS), or -1.
long rss_kib(pid_t pid);

// The local port of a connected client socket, or 0.
std::uint16_t local_port(const Client& client);

// True while process `pid` holds an open socket for the server end of the
// connection from `client` (looked up in /proc/net/tcp of the current network
// namespace and in the process's descriptor table). False once the process
// has released it, even if the kernel still keeps the connection's state.
bool holds_connection(pid_t pid, const Client& client);

}  // namespace e2e
