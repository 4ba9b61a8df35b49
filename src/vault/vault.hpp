#pragma once
// The project vault: the folder "./baul_tesoros" and the SQLite database
// "talomer.db" with the table baul_tesoros, prepared once at start-up.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vault/vault_error.hpp"

struct sqlite3;

namespace talomer::vault {

inline constexpr const char* kVaultFolder = "./baul_tesoros";
inline constexpr const char* kDatabasePath = "talomer.db";
inline constexpr int kOpenFlags = 0x8046;  // READWRITE | CREATE | URI | NOMUTEX
inline constexpr int kBusyTimeoutMs = 5000;
// The schema statement, exactly as run: five lines joined by LF, no final
// newline, no semicolon. Its length is passed to SQLite as is.
inline constexpr std::string_view kSchemaStatement =
    "CREATE TABLE IF NOT EXISTS baul_tesoros (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            referencia TEXT UNIQUE,\n"
    "            indicador_impacto TEXT\n"
    "        )";
static_assert(kSchemaStatement.size() == 158);

// The one SQLite connection of the process. Closing it (destruction or
// close()) calls sqlite3_close exactly once and ignores its result.
class VaultConnection {
 public:
  explicit VaultConnection(sqlite3* handle) noexcept : handle_(handle) {}
  VaultConnection(VaultConnection&& other) noexcept;
  VaultConnection& operator=(VaultConnection&& other) noexcept;
  VaultConnection(const VaultConnection&) = delete;
  VaultConnection& operator=(const VaultConnection&) = delete;
  ~VaultConnection();

  sqlite3* handle() const noexcept { return handle_; }
  void close() noexcept;

 private:
  sqlite3* handle_ = nullptr;
};

// Creates "./baul_tesoros" (0777 less the umask, parents first); every
// failure is ignored.
void create_vault_folder() noexcept;

Result<VaultConnection, VaultError> open_vault_database();

// Runs the schema statement once.
Result<void, VaultError> inicializar_sistema(VaultConnection& connection);

}  // namespace talomer::vault
