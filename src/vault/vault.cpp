#include "vault/vault.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "common/fatal.hpp"
#include "common/text.hpp"

namespace talomer::vault {
namespace {

static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// What SQLite hands out for every mutex request while it runs single-threaded.
constexpr std::uintptr_t kNoopMutex = 8;

using OpenResult = std::variant<VaultConnection, VaultError>;

// The error is built in place: a VaultError moved into the result trips a
// false maybe-uninitialized warning of g++ 12 in optimised builds.
template <class Kind>
OpenResult open_failure(Kind&& kind) {
  return OpenResult(std::in_place_type<VaultError>, std::forward<Kind>(kind));
}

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
  if (sqlite3_threadsafe() == 0) return open_failure(SqliteSingleThreadedMode{});
  if (sqlite3_libversion_number() > 3006999) {
    sqlite3_mutex* probe = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
    sqlite3_mutex_free(probe);
    if (reinterpret_cast<std::uintptr_t>(probe) == kNoopMutex) {
      return open_failure(SqliteSingleThreadedMode{});
    }
  } else {
    initialize_legacy_sqlite_once();
  }

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(kDatabasePath, &handle, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    if (handle == nullptr)
      return open_failure(SqliteFailure{result_class_of(rc), rc, std::string(kDatabasePath)});
    SqliteFailure failure = failure_from_handle(handle, rc);
    if (failure.code == ResultClass::CannotOpen) {
      *failure.message += ": ";
      *failure.message += kDatabasePath;
    }
    sqlite3_close(handle);
    return open_failure(std::move(failure));
  }

  sqlite3_extended_result_codes(handle, 1);
  if (const int busy_rc = sqlite3_busy_timeout(handle, kBusyTimeoutMs); busy_rc != SQLITE_OK) {
    SqliteFailure failure = failure_from_handle(handle, busy_rc);
    sqlite3_close(handle);
    return open_failure(std::move(failure));
  }
  return OpenResult(std::in_place_type<VaultConnection>, handle);
}

std::optional<VaultError> inicializar_sistema(VaultConnection& connection) {
  sqlite3* handle = connection.handle();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int prepare_rc =
      sqlite3_prepare_v2(handle, kSchemaStatement.data(), static_cast<int>(kSchemaStatement.size()),
                         &statement, &tail);
  if (prepare_rc != SQLITE_OK) {
    return std::optional<VaultError>(std::in_place, failure_from_handle(handle, prepare_rc));
  }

  std::optional<VaultError> result;
  if (const int count = sqlite3_bind_parameter_count(statement); count != 0) {
    result.emplace(InvalidParameterCount{0, static_cast<std::uint64_t>(count)});
  } else {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc == SQLITE_ROW) {
      result.emplace(ExecuteReturnedResults{});
    } else if (rc != SQLITE_DONE) {
      result.emplace(failure_from_handle(handle, rc));
    }
  }
  sqlite3_finalize(statement);
  return result;
}

}  // namespace talomer::vault
