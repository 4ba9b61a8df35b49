// talomer: start-up and exit paths of the service process.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fatal.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "common/write_all.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "vault/vault.hpp"
#include "web/router.hpp"

namespace {

constexpr std::string_view kBanner = "🚀 TALOMER V1.1 - Iniciando motor de consultoría...\n";
// The size counts bytes, not characters: the rocket takes four bytes in UTF-8 and the accented
// letter two. The check fails the build if the source is read or saved in another encoding.
static_assert(kBanner.size() == 55);

constexpr std::string_view kHost = "0.0.0.0";
constexpr std::uint16_t kPort = 8080;

// Descriptors 0, 1 and 2 always refer to something, so that nothing opened
// later (the database, a socket) can take their numbers and receive output.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means that the number is free; any other outcome leaves the descriptor as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    // open() returns the lowest free number, and the loop goes upwards, so a gap at 1 is filled by
    // 1 itself. Another number, or -1 on failure, would break the guarantee, and no output channel
    // can be relied on yet to report it.
    if (opened != fd) std::abort();
  }
}

void write_banner() {
  if (!talomer::write_all(STDOUT_FILENO, kBanner)) {
    // Saved first, because building the message allocates and may change errno.
    int err = errno;
    talomer::fatal_stop("failed printing to stdout: " + talomer::IoError::os(err).display());
  }
}

// The location is a default argument, so it is taken where this is called and the stop names the
// failing step rather than this helper.
template <class Error>
[[noreturn]] void required_success_failed(
    const Error& error, talomer::SourceLocation where = talomer::SourceLocation::current()) {
  talomer::fatal_stop(std::string(talomer::kRequiredSuccessLeadIn) + ": " + error.text_form(),
                      where);
}

// The start-up task: banner, vault, server. Holds the vault connection and
// the server, and releases them in reverse order.
talomer::Status start_up(talomer::server::EventLoop& main_runtime) {
  namespace vault = talomer::vault;
  write_banner();
  vault::create_vault_folder();

  auto opened = vault::open_vault_database();
  // Does not return, so value() below is reached only with an open connection.
  if (!opened.ok()) required_success_failed(opened.error());
  vault::VaultConnection connection = std::move(opened).value();

  if (auto ensured = vault::inicializar_sistema(connection); !ensured.ok()) {
    required_success_failed(ensured.error());
  }

  talomer::server::ServerConfig config;
  config.syscall_filter = TALOMER_SYSCALL_FILTER;
  talomer::server::HttpServer server(talomer::web::make_application, config);
  if (auto bound = server.bind(kHost, kPort); !bound.ok()) {
    connection.close();
    return bound;
  }
  talomer::Status result;
  {
    // The inner scope destroys the handle before the vault connection is closed.
    auto handle = server.run();
    result = handle.wait(main_runtime);
  }
  connection.close();
  return result;
}

}  // namespace

int main() {
  open_standard_descriptors();
  // Writing to a peer that has closed then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");

  // Declared outside the try block so that it outlives the event loop and can be examined after
  // the loop is gone.
  talomer::Status result;
  try {
    talomer::server::EventLoop main_runtime;
    if (auto opened = main_runtime.open(); !opened.ok()) {
      talomer::fatal_stop("failed to create the main runtime: " + opened.error().display());
    }
    result = start_up(main_runtime);
  } catch (const talomer::FatalStop&) {
    return talomer::kFatalExitStatus;
  }
  if (!result.ok()) {
    std::string line = "Error: " + result.error().debug_form() + "\n";
    (void)talomer::write_all(STDERR_FILENO, line);
    return 1;
  }
  return 0;
}
