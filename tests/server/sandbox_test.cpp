// The system-call allow-list, each case in a forked child, since the filter
// cannot be undone: a refused call ends the child with the fatal-stop status
// and one line naming the call; the serving path (threads, a replacement
// worker, the stop signal, the graceful stop) runs under it to the end.

#include "server/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "common/fatal.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "support/client.hpp"
#include "support/http_text.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;
using test_support::Client;

constexpr const char* kChildName = "sandbox-child";

// A sanitizer's runtime makes calls of its own as threads start (and the
// sanitized binary leaves the filter out for that reason): whole serves
// under the filter run in the release build (make test-release-e2e).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct ChildEnd {
  bool exited = false;
  int code = -1;  // exit status, or the signal number
  std::string err;
};

// A forked child that runs `body` with its standard error on a pipe.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::prctl(PR_SET_NAME, kChildName);
      // _exit: the test binary's exit handlers are not the service's.
      ::_exit(body());
    }
    ::close(fds[1]);
    err_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)finish();
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  pid_t pid() const { return pid_; }

  // For a failure message: ends the child and says how it had ended.
  std::string describe_end() {
    ::kill(pid_, SIGKILL);
    const ChildEnd end = finish();
    return (end.exited ? "exited with status " : "ended by signal ") + std::to_string(end.code) +
           ", standard error: " + end.err;
  }

  // Reads standard error to its end, then reaps the child.
  ChildEnd finish() {
    ChildEnd end;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      end.err.append(buf, std::size_t(n));
    }
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
      end.exited = WIFEXITED(st);
      end.code = end.exited ? WEXITSTATUS(st) : WTERMSIG(st);
    }
    pid_ = -1;
    return end;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

// Statuses by which a child says that something before the call went wrong.
constexpr int kNotInstalled = 3;
constexpr int kCallReturned = 4;
constexpr int kSetupFailed = 5;

// Whether `text` is exactly the one line a refused call leaves, for `call`
// with the native number `nr`, made on one of the threads named `threads`.
bool is_refusal_line(const std::string& text, std::initializer_list<std::string> threads,
                     const std::string& call, long nr) {
  const std::string tail = ") stopped by the system-call filter: " + call + " (" +
                           std::to_string(nr) + ") is not allowed while serving\n";
  for (const std::string& thread : threads) {
    const std::string head = "thread '" + thread + "' (";
    if (!text.starts_with(head) || !text.ends_with(tail)) continue;
    if (text.size() <= head.size() + tail.size()) continue;
    const std::string tid = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (tid.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  return false;
}

void expect_refusal(const ChildEnd& end, const std::string& thread, const std::string& call,
                    long nr) {
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, kFatalExitStatus);
  EXPECT_TRUE(is_refusal_line(end.err, {thread}, call, nr)) << end.err;
}

// What a worker under an attacker's control would try first.
struct ForbiddenCall {
  const char* what;
  const char* call;
  long nr;
  int (*prepare)();  // before the filter; its result goes to `make`
  long (*make)(int prepared);
};

int nothing() {
  return -1;
}

int tcp_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

constexpr std::size_t kPage = 4096;

// A page-sized file on disk, open for writing, as the vault's database is.
int writable_file() {
  const int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 && ::ftruncate(fd, kPage) != 0) return -1;
  return fd;
}

long map_shared(int fd, int prot, int flags) {
  void* page = ::mmap(nullptr, kPage, prot, flags, fd, 0);
  return page == MAP_FAILED ? -1 : 0;
}

// A page of a memory file, mapped shared before the filter: the kind of
// mapping through which advice reaches the file itself.
void* g_shared_page = nullptr;

int shared_memory_page() {
  const int fd = ::memfd_create("sandbox-test", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, kPage) != 0) return -1;
  void* page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return -1;
  static_cast<char*>(page)[0] = 'x';
  g_shared_page = page;
  return fd;
}

const ForbiddenCall kForbidden[] = {
    {"OpenAFile", "openat", SYS_openat, nothing,
     [](int) -> long { return ::open("/etc/hostname", O_RDONLY | O_CLOEXEC); }},
    {"StartAProgram", "execve", SYS_execve, nothing,
     [](int) -> long {
       char program[] = "/bin/true";
       char* argv[] = {program, nullptr};
       char* envp[] = {nullptr};
       return ::execve(program, argv, envp);
     }},
    {"StartAProcess", "clone", SYS_clone, nothing, [](int) -> long { return ::fork(); }},
    {"OpenASocket", "socket", SYS_socket, nothing, [](int) -> long { return tcp_socket(); }},
    {"ConnectOut", "connect", SYS_connect, tcp_socket,
     [](int fd) -> long {
       sockaddr_in to{};
       to.sin_family = AF_INET;
       to.sin_port = htons(9);
       to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
     }},
    {"WriteIntoAFileOpenedBefore", "write", SYS_write,
     [] { return ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); },
     [](int fd) -> long { return ::write(fd, "x", 1); }},
    {"MakeMemoryExecutable", "mprotect", SYS_mprotect, nothing,
     [](int) -> long {
       void* page =
           ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       if (page == MAP_FAILED) return -1;
       return ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
     }},
    {"MapAFileOpenedBeforeSharedForWriting", "mmap", SYS_mmap, writable_file,
     [](int fd) -> long { return map_shared(fd, PROT_READ | PROT_WRITE, MAP_SHARED); }},
    {"MapAFileOpenedBeforeSharedToRead", "mmap", SYS_mmap, writable_file,
     [](int fd) -> long { return map_shared(fd, PROT_READ, MAP_SHARED); }},
    {"MapAFileOpenedBeforeSharedWithValidatedFlags", "mmap", SYS_mmap, writable_file,
     [](int fd) -> long { return map_shared(fd, PROT_READ | PROT_WRITE, MAP_SHARED_VALIDATE); }},
    {"RemoveTheFileBlocksBehindASharedMapping", "madvise", SYS_madvise, shared_memory_page,
     [](int) -> long { return ::madvise(g_shared_page, kPage, MADV_REMOVE); }},
    {"SignalAnotherProcess", "kill", SYS_kill, [] { return int(::getppid()); },
     [](int parent) -> long { return ::kill(parent, 0); }},
    {"ReadAnotherSocketOption", "getsockopt", SYS_getsockopt, tcp_socket,
     [](int fd) -> long {
       int type = 0;
       socklen_t len = sizeof type;
       return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
     }},
    {"BeTraced", "ptrace", SYS_ptrace, nothing,
     [](int) -> long { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
};

void PrintTo(const ForbiddenCall& row, std::ostream* os) {
  *os << row.what << " (" << row.call << ")";
}

class RefusedCall : public testing::TestWithParam<ForbiddenCall> {};

TEST_P(RefusedCall, EndsTheProcessWithTheFatalStatusAndOneLineNamingTheCall) {
  const ForbiddenCall& row = GetParam();
  Child child([&row] {
    const int prepared = row.prepare();
    if (!install_syscall_filter().ok()) return kNotInstalled;
    (void)row.make(prepared);
    return kCallReturned;
  });
  expect_refusal(child.finish(), kChildName, row.call, row.nr);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, RefusedCall, testing::ValuesIn(kForbidden),
                         [](const auto& info) { return std::string(info.param.what); });

// What the allocator and thread stacks do with memory while serving. Each
// use must go through and do what it says; the shared mapping that follows
// it must not, which shows that the filter held while the use was made.
struct MemoryUse {
  const char* what;
  bool (*use)();
  // Goes through the C library's allocator or thread start, which a
  // sanitizer's runtime replaces with calls of its own.
  bool through_runtime = false;
};

void* private_pages(std::size_t size, int prot) {
  void* p = ::mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

const MemoryUse kMemoryUses[] = {
    {"MapPrivateMemory",
     [] {
       auto* p = static_cast<char*>(private_pages(kPage, PROT_READ | PROT_WRITE));
       if (p == nullptr) return false;
       p[0] = 'x';
       return ::munmap(p, kPage) == 0;
     }},
    // A heap or a stack: reserved inaccessible, then opened up in part.
    {"ReserveThenOpenUpMemory",
     [] {
       auto* p = static_cast<char*>(private_pages(4 * kPage, PROT_NONE));
       if (p == nullptr || ::mprotect(p + kPage, kPage, PROT_READ | PROT_WRITE) != 0) return false;
       p[kPage] = 'x';
       return true;
     }},
    {"GrowAMapping",
     [] {
       void* p = private_pages(kPage, PROT_READ | PROT_WRITE);
       return p != nullptr && ::mremap(p, kPage, 4 * kPage, MREMAP_MAYMOVE) != MAP_FAILED;
     }},
    // Given back: the page reads as zeros again.
    {"GivePagesBackWithDontNeed",
     [] {
       auto* p = static_cast<volatile char*>(private_pages(kPage, PROT_READ | PROT_WRITE));
       if (p == nullptr) return false;
       p[0] = 'x';
       return ::madvise(const_cast<char*>(p), kPage, MADV_DONTNEED) == 0 && p[0] == '\0';
     }},
    // What a worker does after a flood: the free blocks inside the heap,
    // given back (malloc_trim() says whether it gave any).
    {"TrimTheHeap",
     [] {
       constexpr int kBlocks = 16;
       void* blocks[kBlocks];
       for (void*& b : blocks) b = std::malloc(64 * 1024);
       for (int i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
       const bool trimmed = ::malloc_trim(0) == 1;
       std::free(blocks[kBlocks - 1]);
       return trimmed;
     },
     true},
    // A thread's start maps and protects its stack; its end gives the stack
    // back.
    {"StartAndEndAThread",
     [] {
       std::atomic<bool> ran{false};
       std::thread([&ran] { ran = true; }).join();
       return ran.load();
     },
     true},
};

void PrintTo(const MemoryUse& row, std::ostream* os) {
  *os << row.what;
}

class AllowedMemoryUse : public testing::TestWithParam<MemoryUse> {};

TEST_P(AllowedMemoryUse, GoesThroughWhileASharedMappingIsRefused) {
  const MemoryUse& row = GetParam();
  if (kSanitized && row.through_runtime) GTEST_SKIP() << "the sanitizer's runtime does this";
  constexpr int kUseFailed = 6;
  Child child([&row] {
    const int file = writable_file();
    if (file < 0) return kSetupFailed;
    if (!install_syscall_filter().ok()) return kNotInstalled;
    if (!row.use()) return kUseFailed;
    if (::write(STDERR_FILENO, "used\n", 5) != 5) return kSetupFailed;
    (void)map_shared(file, PROT_READ | PROT_WRITE, MAP_SHARED);
    return kCallReturned;
  });
  const ChildEnd end = child.finish();
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, kFatalExitStatus);
  ASSERT_TRUE(end.err.starts_with("used\n")) << end.err;
  EXPECT_TRUE(is_refusal_line(end.err.substr(5), {kChildName}, "mmap", SYS_mmap)) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Sandbox, AllowedMemoryUse, testing::ValuesIn(kMemoryUses),
                         [](const auto& info) { return std::string(info.param.what); });

// systemd's @system-service set refuses seccomp() itself (with EPERM); the
// filter then goes in through prctl(), which that set allows.
void refuse_seccomp_call_like_systemd() {
  static sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    ::_exit(kSetupFailed);
  }
}

TEST(Sandbox, InstallsUnderAnOuterFilterThatRefusesTheSeccompCall) {
  Child child([] {
    refuse_seccomp_call_like_systemd();
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_STRICT, 0, nullptr) != -1 || errno != EPERM) {
      return kSetupFailed;
    }
    if (!install_syscall_filter().ok()) return kNotInstalled;
    (void)::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    return kCallReturned;
  });
  expect_refusal(child.finish(), kChildName, "openat", SYS_openat);
}

// glibc's allocator opens /proc/sys/vm/overcommit_memory the first time a
// thread's heap shrinks, which a flood of requests brings about while
// serving: that open gets a descriptor opened beforehand, once, with the
// file's content; a second one fails; any other open is still refused.
TEST(Sandbox, TheAllocatorsOneFileReadIsAnsweredOnceAndNoOtherOpen) {
  constexpr const char* kPath = "/proc/sys/vm/overcommit_memory";
  char expected = 0;
  {
    const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::read(fd, &expected, 1), 1);
    ::close(fd);
  }
  constexpr int kFirstOpenFailed = 6;
  constexpr int kOtherContent = 7;
  constexpr int kSecondOpenAnswered = 8;
  Child child([&] {
    if (!install_syscall_filter().ok()) return kNotInstalled;
    const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kFirstOpenFailed;
    char got = 0;
    if (::read(fd, &got, 1) != 1 || got != expected) return kOtherContent;
    ::close(fd);
    if (::open(kPath, O_RDONLY | O_CLOEXEC) != -1 || errno != ENOENT) return kSecondOpenAnswered;
    // Reached only if the opens above were answered, not refused.
    if (::write(STDERR_FILENO, "answered\n", 9) != 9) return kSetupFailed;
    (void)::open("/proc/sys/vm/swappiness", O_RDONLY | O_CLOEXEC);
    return kCallReturned;
  });
  const ChildEnd end = child.finish();
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, kFatalExitStatus);
  ASSERT_TRUE(end.err.starts_with("answered\n")) << end.err;
  EXPECT_TRUE(is_refusal_line(end.err.substr(9), {kChildName}, "openat", SYS_openat)) << end.err;
}

// A service whose answers tell which application served them, and which
// can be made to end its worker's thread or to make a refused call there.
std::atomic<int> g_applications{0};

class ProbeService final : public http::Service {
 public:
  explicit ProbeService(int number) : number_(number) {}
  void dispatch(const http::Request& request, http::Response& response) override {
    if (request.target == "/fail") throw std::bad_alloc();
    if (request.target == "/open") (void)::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    std::string& body = response.body_buffer();
    body = std::to_string(number_);
    response.use_buffer_body();
  }

 private:
  const int number_;
};

http::Application probe_application() {
  return {std::make_unique<ProbeService>(++g_applications), {}};
}

// A child that serves under the filter, as the binary does: two workers
// unless told otherwise, the stop signals. Its port comes back on a pipe.
class ServingChild {
 public:
  explicit ServingChild(std::size_t workers = 2) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    child_.emplace([fds, workers] {
      ::close(fds[0]);
      int status = 0;
      {
        HttpServer server(&probe_application, {.workers = workers, .syscall_filter = true});
        EventLoop loop;
        if (!server.bind("127.0.0.1", 0).ok() || !loop.open().ok()) return kSetupFailed;
        const std::uint16_t port = server.local_port();
        if (::write(fds[1], &port, sizeof port) != sizeof port) return kSetupFailed;
        ::close(fds[1]);
        try {
          status = server.run().wait(loop).ok() ? 0 : 1;
        } catch (const FatalStop&) {
          status = kFatalExitStatus;
        }
      }
      return status;
    });
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) (void)!::read(fds[0], &port_, sizeof port_);
    ::close(fds[0]);
  }
  std::uint16_t port() const { return port_; }
  Child& child() { return *child_; }

  // The application number that answers `target` on a new connection, or
  // -1 without an answer.
  int ask(const std::string& target) {
    Client c;
    if (!c.connect(port_)) return -1;
    c.send("GET " + target + " HTTP/1.1\r\n\r\n");
    const std::string response = c.read_response(3000ms);
    if (test_support::status_of(response) != 200) return -1;
    return std::stoi(test_support::body_of(response));
  }

  // Waits until the server answers and catches the stop signals.
  bool wait_serving() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (ask("/probe") > 0 && stop_signals_caught()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string status_field(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
  }

 private:
  bool stop_signals_caught() const {
    const std::string caught = status_field("SigCgt");
    if (caught.empty()) return false;
    const unsigned long long mask = std::stoull(caught, nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
  }

  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

TEST(Sandbox, ServesReplacesAWorkerAndStopsGracefullyUnderTheFilter) {
  if (kSanitized) GTEST_SKIP() << "threads of a sanitized build make calls off the list";
  g_applications = 0;
  ServingChild serving;
  ASSERT_NE(serving.port(), 0);
  ASSERT_TRUE(serving.wait_serving()) << serving.child().describe_end();
  EXPECT_EQ(serving.status_field("NoNewPrivs"), "\t1");
  EXPECT_EQ(serving.status_field("Seccomp"), "\t2");

  // Ending a worker's thread brings a replacement, started under the filter:
  // a third application, which answers in turn with the other worker's.
  EXPECT_EQ(serving.ask("/fail"), -1);
  bool replaced = false;
  for (int i = 0; i < 200 && !replaced; ++i) {
    replaced = serving.ask("/after") == 3;
    if (!replaced) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(replaced) << "no replacement worker answered";

  // A graceful stop: its clock, the final pause, the joins, the exit.
  ::kill(serving.child().pid(), SIGTERM);
  const ChildEnd end = serving.child().finish();
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, "");
}

// What differs with the size of the machine: a thread per processor, each
// with an allocator arena of its own, past the eight after which glibc
// would look the number of processors up in a file. Threads, not
// processors, take that path, so two processors show it too.
TEST(Sandbox, EveryOneOfManyWorkersServesUnderTheFilterAndStopsGracefully) {
  if (kSanitized) GTEST_SKIP() << "threads of a sanitized build make calls off the list";
  constexpr int kWorkers = 24;
  g_applications = 0;
  ServingChild serving(kWorkers);
  ASSERT_NE(serving.port(), 0);
  ASSERT_TRUE(serving.wait_serving()) << serving.child().describe_end();
  EXPECT_EQ(serving.status_field("Seccomp"), "\t2");
  // Connections go round in turn: as many new ones as workers reach each
  // once, and every one answers after allocating for its connection.
  std::set<int> answered;
  for (int i = 0; i < kWorkers; ++i) {
    const int number = serving.ask("/round");
    ASSERT_GT(number, 0) << "no answer from the worker in turn " << i << ": "
                         << serving.child().describe_end();
    answered.insert(number);
  }
  EXPECT_EQ(answered.size(), std::size_t(kWorkers));
  ::kill(serving.child().pid(), SIGTERM);
  const ChildEnd end = serving.child().finish();
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, "");
}

TEST(Sandbox, ARefusedCallOnAWorkerEndsTheWholeProcessNamingThatWorker) {
  if (kSanitized) GTEST_SKIP() << "threads of a sanitized build make calls off the list";
  g_applications = 0;
  ServingChild serving;
  ASSERT_NE(serving.port(), 0);
  ASSERT_TRUE(serving.wait_serving()) << serving.child().describe_end();
  EXPECT_EQ(serving.ask("/open"), -1);
  const ChildEnd end = serving.child().finish();
  EXPECT_TRUE(end.exited) << "killed by signal " << end.code;
  EXPECT_EQ(end.code, kFatalExitStatus);
  EXPECT_TRUE(is_refusal_line(end.err, {"talomer-w0", "talomer-w1"}, "openat", SYS_openat))
      << end.err;
}

}  // namespace
}  // namespace talomer::server
