#include "vault/vault.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "common/fatal.hpp"
#include "common/text.hpp"

namespace talomer::vault {
namespace {

static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// What SQLite hands out for every mutex request while it runs single-threaded.
constexpr std::uintptr_t kNoopMutex = 8;

using OpenResult = Result<VaultConnection, VaultError>;

// Finalizing is best effort: its result only repeats the step's.
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

SqliteFailure failure_from_handle(sqlite3* handle, int rc) {
  return SqliteFailure{result_class_of(rc), rc, utf8_lossy(sqlite3_errmsg(handle))};
}

// A library older than 3.7.0 has no way to tell its threading mode, so it is
// put into multi-thread mode once, before anything else uses it.
void initialize_legacy_sqlite_once() {
  static bool done = false;
  if (done) return;
  int rc = sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  if (rc == SQLITE_OK) rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    fatal_stop(
        "the safe initialization of SQLite failed: SQLite 3.7.0 or later, or an SQLite already "
        "initialized in multi-thread or serialized mode, is needed");
  }
  done = true;
}

}  // namespace

VaultConnection::VaultConnection(VaultConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

VaultConnection& VaultConnection::operator=(VaultConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

VaultConnection::~VaultConnection() {
  close();
}

void VaultConnection::close() noexcept {
  if (handle_ != nullptr) {
    sqlite3_close(std::exchange(handle_, nullptr));
  }
}

void create_vault_folder() noexcept {
  // Each prefix ending before a '/' is a parent, created first; mkdir on one
  // that exists fails harmlessly, and every failure is ignored.
  char path[] = "./baul_tesoros";
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0777);
    *p = '/';
  }
  ::mkdir(path, 0777);
}

OpenResult open_vault_database() {
  if (sqlite3_threadsafe() == 0) return SqliteSingleThreadedMode{};
  if (sqlite3_libversion_number() > 3006999) {
    sqlite3_mutex* probe = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
    sqlite3_mutex_free(probe);
    if (reinterpret_cast<std::uintptr_t>(probe) == kNoopMutex) {
      return SqliteSingleThreadedMode{};
    }
  } else {
    initialize_legacy_sqlite_once();
  }

  // Owned from the moment SQLite hands it out, even with a failure: every
  // way out below closes it, after its message has been read.
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(kDatabasePath, &opened, kOpenFlags, nullptr);
  VaultConnection connection(opened);
  sqlite3* handle = connection.handle();
  if (rc != SQLITE_OK) {
    if (handle == nullptr)
      return SqliteFailure{result_class_of(rc), rc, std::string(kDatabasePath)};
    SqliteFailure failure = failure_from_handle(handle, rc);
    if (failure.code == ResultClass::CannotOpen) {
      *failure.message += ": ";
      *failure.message += kDatabasePath;
    }
    return failure;
  }

  // Its result tells nothing: the call only sets a flag.
  sqlite3_extended_result_codes(handle, 1);
  if (const int busy_rc = sqlite3_busy_timeout(handle, kBusyTimeoutMs); busy_rc != SQLITE_OK) {
    return failure_from_handle(handle, busy_rc);
  }
  return connection;
}

Result<void, VaultError> inicializar_sistema(VaultConnection& connection) {
  sqlite3* handle = connection.handle();
  sqlite3_stmt* prepared = nullptr;
  const char* tail = nullptr;
  const int prepare_rc = sqlite3_prepare_v2(
      handle, kSchemaStatement.data(), static_cast<int>(kSchemaStatement.size()), &prepared, &tail);
  // Finalized on every way out, after the error has been read from the handle.
  const Statement statement(prepared);
  if (prepare_rc != SQLITE_OK) return failure_from_handle(handle, prepare_rc);

  if (const int count = sqlite3_bind_parameter_count(statement.get()); count != 0) {
    return InvalidParameterCount{0, static_cast<std::uint64_t>(count)};
  }
  const int rc = sqlite3_step(statement.get());
  // The step's own code says what went wrong; the reset's repeats it.
  sqlite3_reset(statement.get());
  if (rc == SQLITE_ROW) return ExecuteReturnedResults{};
  if (rc != SQLITE_DONE) return failure_from_handle(handle, rc);
  return {};
}

}  // namespace talomer::vault
