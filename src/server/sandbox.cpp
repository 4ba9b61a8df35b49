#include "server/sandbox.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/fatal.hpp"
#include "common/write_all.hpp"

// The allow-list names the calls each architecture's glibc makes; an
// architecture without a list would serve under a filter nobody checked.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "no system-call allow-list for this architecture (src/server/sandbox.cpp)"
#endif

namespace talomer::server {

namespace {

// Names of the native system calls by number, looked up while the filter is
// being built: the SIGSYS handler may only read them, since the lookup itself
// allocates. x86-64 and aarch64 numbers stay below 512.
constexpr int kNamedCalls = 512;
std::array<const char*, kNamedCalls> g_call_names{};
std::uint32_t g_native_arch = 0;

// Async-signal-safe pieces of the refusal line.
struct Line {
  char text[192];
  std::size_t size = 0;
  void add(const char* s) noexcept {
    while (*s != '\0' && size < sizeof text) text[size++] = *s++;
  }
  void add(long long n) noexcept {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (const char* d = digits; d != end && size < sizeof text; ++d) text[size++] = *d;
  }
};

// glibc's allocator reads this file once in the life of a process, the first
// time a thread's heap shrinks (to choose how to give the memory back), and
// that may well happen while serving. The file is opened before the filter,
// and the refused openat() of exactly this path is answered with that
// descriptor, once; it is the only call answered instead of refused.
constexpr char kOvercommitPath[] = "/proc/sys/vm/overcommit_memory";
std::atomic<int> g_overcommit_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// True when the refused call is glibc's openat() of kOvercommitPath; then
// the call returns that descriptor (or ENOENT once it has been handed out).
bool answered_overcommit_open(const siginfo_t* info, void* context) noexcept {
  if (info->si_syscall != SYS_openat) return false;
  auto* uc = static_cast<ucontext_t*>(context);
  // openat(dirfd, path, ...): the path is the second argument; the result
  // goes where the call's return value would.
#if defined(__x86_64__)
  auto& path_arg = uc->uc_mcontext.gregs[REG_RSI];
  auto& result = uc->uc_mcontext.gregs[REG_RAX];
#elif defined(__aarch64__)
  auto& path_arg = uc->uc_mcontext.regs[1];
  auto& result = uc->uc_mcontext.regs[0];
#endif
  const auto* path = reinterpret_cast<const char*>(path_arg);
  if (path == nullptr) return false;
  for (std::size_t i = 0; i < sizeof kOvercommitPath; ++i) {
    if (path[i] != kOvercommitPath[i]) return false;
  }
  const int fd = g_overcommit_fd.exchange(-1);
  result = fd >= 0 ? fd : -ENOENT;
  return true;
}

// si_code of a SIGSYS raised by a seccomp filter (the kernel's SYS_SECCOMP,
// which glibc's headers do not carry).
constexpr int kSeccompSignalCode = 1;

// A call off the list: one line naming the thread and the call, then the
// fatal-stop status. Nothing here allocates or takes a lock.
extern "C" void on_refused_call(int, siginfo_t* info, void* context) {
  if (info->si_code != kSeccompSignalCode) {
    // Sent by someone (kill -SYS): the signal keeps its default effect,
    // delivered as soon as this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGSYS, &dfl, nullptr);
    ::raise(SIGSYS);
    return;
  }
  if (info->si_arch == g_native_arch && answered_overcommit_open(info, context)) return;
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
  const int nr = info->si_syscall;
  Line line;
  line.add("thread '");
  line.add(name[0] != '\0' ? name : "<unnamed>");
  line.add("' (");
  line.add(static_cast<long long>(::gettid()));
  line.add(") stopped by the system-call filter: ");
  if (info->si_arch != g_native_arch) {
    line.add("call ");
    line.add(static_cast<long long>(nr));
    line.add(" of a foreign architecture");
  } else {
    const char* call = nr >= 0 && nr < kNamedCalls ? g_call_names[nr] : nullptr;
    line.add(call != nullptr ? call : "unknown call");
    line.add(" (");
    line.add(static_cast<long long>(nr));
    line.add(")");
  }
  line.add(" is not allowed while serving\n");
  (void)write_all(STDERR_FILENO, {line.text, line.size});
  // The system call itself: a sanitizer's _exit() would first do work of
  // its own, off the list.
  ::syscall(SYS_exit_group, kFatalExitStatus);
}

// Argument comparisons, spelled out: libseccomp's SCMP_A* macros build C
// compound literals.
constexpr scmp_arg_cmp arg_is(unsigned index, std::uint64_t value) {
  return {index, SCMP_CMP_EQ, value, 0};
}
// True when the bits of `mask` in argument `index` are exactly `bits`.
constexpr scmp_arg_cmp arg_bits(unsigned index, std::uint64_t mask, std::uint64_t bits) {
  return {index, SCMP_CMP_MASKED_EQ, mask, bits};
}

struct FilterDeleter {
  void operator()(scmp_filter_ctx ctx) const noexcept { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<std::remove_pointer_t<scmp_filter_ctx>, FilterDeleter>;

// Collects the first failure of a rule, so the list below reads as a list.
class Rules {
 public:
  explicit Rules(scmp_filter_ctx ctx) : ctx_(ctx) {}

  // Allowed whatever the arguments.
  void allow(int call) { add(SCMP_ACT_ALLOW, call, {}); }
  // Allowed when every comparison holds; one call may have several rules,
  // and any one that matches allows it.
  void allow(int call, std::initializer_list<scmp_arg_cmp> args) {
    add(SCMP_ACT_ALLOW, call, args);
  }
  // Fails with `error`, quietly, when every comparison holds.
  void fail_with(int call, int error, std::initializer_list<scmp_arg_cmp> args = {}) {
    add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, args);
  }
  // Refused, loudly, when every comparison holds (in a filter that allows
  // by default).
  void refuse(int call, std::initializer_list<scmp_arg_cmp> args) {
    add(SCMP_ACT_TRAP, call, args);
  }

  int result() const { return rc_; }

 private:
  void add(std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args) {
    if (rc_ != 0) return;
    rc_ = seccomp_rule_add_array(ctx_, action, call, static_cast<unsigned>(args.size()),
                                 args.begin());
  }
  scmp_filter_ctx ctx_;
  int rc_ = 0;
};

// The whole list. Every call the serving process makes, from the acceptor,
// the workers (also one started in place of a dead one), the controller,
// the stop sequence and the exit paths; nothing else.
void add_allow_list(Rules& r, pid_t self) {
  // Connections: taken from the listening socket, read, written, shut down,
  // closed. No socket() and no connect(): the only sockets are accepted ones.
  r.allow(SCMP_SYS(accept4));
  r.allow(SCMP_SYS(recvfrom));  // recv()
  r.allow(SCMP_SYS(sendto));    // send() with MSG_NOSIGNAL
  r.allow(SCMP_SYS(read));      // eventfd and timerfd counters
  r.allow(SCMP_SYS(write));     // eventfd wake-ups, the diagnostic lines (no file: the guard)
  r.allow(SCMP_SYS(readv));
  r.allow(SCMP_SYS(writev));
  r.allow(SCMP_SYS(pread64));  // a descriptor opened before serving
  r.allow(SCMP_SYS(shutdown));
  r.allow(SCMP_SYS(close));
  // The status of an open descriptor: glibc's fstat() is newfstatat(fd, "",
  // AT_EMPTY_PATH). The rule reads only the flags; the path is a pointer
  // into the caller's memory, which a filter cannot follow, so it cannot
  // tell that the path is empty. And AT_EMPTY_PATH permits an empty path
  // without requiring one: given a path, the call looks it up as stat()
  // does. What gets through is therefore the status (type, size, owner,
  // times) of any path the process may search, never a file's content or
  // a descriptor. Without the flag the call fails, quietly: SQLite checks
  // by name, as the vault connection closes at the end of a stop, whether
  // its file was renamed meanwhile, and only warns (to nobody) when it
  // cannot tell.
  r.allow(SCMP_SYS(fstat));
  r.allow(SCMP_SYS(newfstatat), {arg_bits(3, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  r.fail_with(SCMP_SYS(newfstatat), EACCES, {arg_bits(3, AT_EMPTY_PATH, 0)});
  // A connection shed with answers still queued is closed with a reset
  // (a zero linger time), so that the kernel drops them. What the kernel
  // holds of a connection's answers, and may hold of its input while it is
  // not read, is asked of it, to be charged. The send queue's size is set
  // on the listening socket before serving, and accepted sockets inherit it.
  r.allow(SCMP_SYS(setsockopt), {arg_is(1, SOL_SOCKET), arg_is(2, std::uint64_t(SO_LINGER))});
  r.allow(SCMP_SYS(getsockopt), {arg_is(1, SOL_SOCKET), arg_is(2, std::uint64_t(SO_MEMINFO))});

  // Event loops, wake-up channels and clocks, also for a replacement worker.
  r.allow(SCMP_SYS(epoll_create1));
  r.allow(SCMP_SYS(epoll_ctl));
  r.allow(SCMP_SYS(epoll_pwait));
#if defined(__x86_64__)
  // aarch64 has no epoll_wait(): glibc's epoll_wait() is epoll_pwait() there.
  r.allow(SCMP_SYS(epoll_wait));
#endif
  r.allow(SCMP_SYS(eventfd2));
  r.allow(SCMP_SYS(timerfd_create));
  r.allow(SCMP_SYS(timerfd_settime));
  r.allow(SCMP_SYS(clock_gettime));  // the vDSO's fallback
  r.allow(SCMP_SYS(gettimeofday));
  r.allow(SCMP_SYS(clock_nanosleep));  // the final pause of a stop
  r.allow(SCMP_SYS(nanosleep));

  // Threads: new ones only, never a process. clone() must carry
  // CLONE_THREAD; fork(), vfork() and execve() stay off the list. glibc
  // tries clone3() first and falls back to clone() on ENOSYS, whose flags
  // the filter can read (clone3's sit in memory, out of its reach).
  r.allow(SCMP_SYS(clone), {arg_bits(0, CLONE_THREAD, CLONE_THREAD)});
  r.fail_with(SCMP_SYS(clone3), ENOSYS);
  r.allow(SCMP_SYS(set_robust_list));
  r.allow(SCMP_SYS(rseq));
  r.allow(SCMP_SYS(futex));
  r.allow(SCMP_SYS(sched_yield));
  r.allow(SCMP_SYS(gettid));
  r.allow(SCMP_SYS(getpid));
  r.allow(SCMP_SYS(exit));
  r.allow(SCMP_SYS(exit_group));
  // Thread names: only the calling thread's own (no /proc file involved).
  r.allow(SCMP_SYS(prctl), {arg_is(0, PR_SET_NAME)});
  r.allow(SCMP_SYS(prctl), {arg_is(0, PR_GET_NAME)});
  // The acceptor's own scheduling policy, batch and nothing else.
  r.allow(SCMP_SYS(sched_setscheduler), {arg_is(1, SCHED_BATCH)});

  // Memory for the allocator and thread stacks: private mappings, never
  // executable, so no code can be brought in. Never shared either (the
  // MAP_SHARED bit, which MAP_SHARED_VALIDATE carries too): a shared
  // mapping of the vault's database, open for writing, would change the
  // file by plain stores, where the write guard sees no call at all.
  r.allow(SCMP_SYS(brk));
  r.allow(SCMP_SYS(mmap), {arg_bits(2, PROT_EXEC, 0), arg_bits(3, MAP_SHARED, 0)});
  // mprotect() and mremap() change only mappings that exist. The process
  // holds no shared one when the filter goes in and can make none after,
  // so adding PROT_WRITE, or moving or growing a mapping, reaches no file.
  r.allow(SCMP_SYS(mprotect), {arg_bits(2, PROT_EXEC, 0)});
  r.allow(SCMP_SYS(munmap));
  r.allow(SCMP_SYS(mremap));
  // MADV_DONTNEED gives pages back: free() and malloc_trim() on an arena,
  // and glibc on the stack of a thread that ends; on a private mapping it
  // drops only the process's own copies. MADV_HUGEPAGE comes from the
  // allocator, on memory it takes from the kernel, only where the
  // environment sets glibc.malloc.hugetlb=1 and transparent huge pages are
  // on "madvise": it changes how pages are backed, never what they hold;
  // so does MADV_NOHUGEPAGE, which a sanitizer's runtime asks for as it
  // maps memory around a signal handler (the filter's tests run under it).
  // Any other advice is refused, MADV_REMOVE (which frees the file's blocks
  // behind a shared mapping) among them; glibc's allocator gives nothing
  // back with MADV_FREE.
  r.allow(SCMP_SYS(madvise), {arg_is(2, MADV_DONTNEED)});
  r.allow(SCMP_SYS(madvise), {arg_is(2, MADV_HUGEPAGE)});
  r.allow(SCMP_SYS(madvise), {arg_is(2, MADV_NOHUGEPAGE)});

  // Signals: the stop signals' handlers (installed once the workers run),
  // masks, returns from handlers, and signals to the process's own threads
  // (abort() ends the process with SIGABRT that way).
  // glibc's first new thread sets up the signal with which it makes every
  // thread change ids together (its first internal real-time signal).
  constexpr int kGlibcSetxidSignal = 33;
  // SIGSYS itself, back to its default when someone else sends it.
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, kGlibcSetxidSignal, SIGSYS}) {
    r.allow(SCMP_SYS(rt_sigaction), {arg_is(0, std::uint64_t(signo))});
  }
  r.allow(SCMP_SYS(rt_sigprocmask));
  r.allow(SCMP_SYS(rt_sigreturn));
  r.allow(SCMP_SYS(restart_syscall));
  r.allow(SCMP_SYS(tgkill), {arg_is(0, std::uint64_t(self))});
}

// Descriptors above the standard ones that refer to a regular file open
// for writing: in practice the vault's database, which SQLite holds open
// until the stop.
std::vector<int> writable_files() {
  std::vector<int> fds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed != std::errc() || end != name.data() + name.size() || fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Settings both filters share.
int configure(scmp_filter_ctx ctx) {
  // A call made through another architecture's entry (int 0x80 and x32 on
  // x86-64, a 32-bit task on aarch64) is refused as loudly as any other.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP); rc != 0) return rc;
  // A binary tree over the call numbers: a call costs a few comparisons
  // whatever its place in the list.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2); rc != 0) return rc;
  // The kernel's own error number when loading fails, not a generic one.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1); rc != 0) return rc;
  // Every thread that exists is covered as well, where the kernel's
  // seccomp() call can be reached. Under an outer filter that refuses it
  // (systemd's @system-service) libseccomp loads through prctl() instead,
  // which covers the calling thread and every thread it starts later.
  (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  return 0;
}

// A second, small filter: no write into the files the process holds open
// (the allow-list lets write() through for sockets, counters and standard
// error, and one rule can compare the descriptor with only one value). The
// kernel runs both; a call must pass each.
int load_write_guard(const std::vector<int>& files) {
  if (files.empty()) return 0;
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return -ENOMEM;
  if (int rc = configure(filter.get()); rc != 0) return rc;
  Rules rules(filter.get());
  for (int fd : files) {
    for (int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
      rules.refuse(call, {arg_is(0, std::uint64_t(fd))});
    }
  }
  if (rules.result() != 0) return rules.result();
  return seccomp_load(filter.get());
}

int build_and_load() {
  Filter filter(seccomp_init(SCMP_ACT_TRAP));
  if (!filter) return -ENOMEM;
  scmp_filter_ctx ctx = filter.get();
  if (int rc = configure(ctx); rc != 0) return rc;

  Rules rules(ctx);
  add_allow_list(rules, ::getpid());
  if (rules.result() != 0) return rules.result();
  return seccomp_load(ctx);
}

}  // namespace

Status install_syscall_filter() {
  // no_new_privs first: nothing this process could still run would gain
  // privileges, and the kernel then lets an unprivileged process filter
  // itself.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return IoError::os(errno);

  // glibc reads the time-zone file on the first date conversion of the
  // process, even one to UTC (the workers' date field): read it now, while
  // files can still be opened.
  ::tzset();

  if (g_overcommit_fd.load() < 0) {
    g_overcommit_fd.store(::open(kOvercommitPath, O_RDONLY | O_CLOEXEC));
  }

  g_native_arch = seccomp_arch_native();
  for (int nr = 0; nr < kNamedCalls; ++nr) {
    if (g_call_names[nr] == nullptr) {
      // Kept for the life of the process: the handler reads them.
      g_call_names[nr] = seccomp_syscall_resolve_num_arch(g_native_arch, nr);
    }
  }

  struct sigaction sa {};
  sa.sa_sigaction = on_refused_call;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) return IoError::os(errno);

  // The guard first: once the allow-list holds, no filter can be added.
  if (int rc = load_write_guard(writable_files()); rc != 0) return IoError::os(-rc);
  if (int rc = build_and_load(); rc != 0) return IoError::os(-rc);
  return {};
}

}  // namespace talomer::server
