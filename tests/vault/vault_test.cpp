/*
 * Runs the vault's start-up against real files and a real SQLite library: creating the folder,
 * opening the database, then ensuring the table. The names involved are relative, so the fixture
 * moves the process into a temporary directory of its own before each test and back afterwards.
 * Results are checked from outside the code under test, through a second connection, raw file
 * bytes, file status and the process's open descriptors. The working directory belongs to the
 * whole process, so these tests cannot run in parallel threads of one process.
 */
#include "vault/vault.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace talomer::vault {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content. The temporary stream is destroyed at the end of the statement, so the
// bytes are written out before the caller goes on.
void write_bytes(const char* path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A second, independent connection for setting up and checking the database.
class RawDb {
 public:
  // Creates the file if it is missing. EXPECT is used because ASSERT contains a return statement
  // that a constructor cannot take.
  RawDb() { EXPECT_EQ(sqlite3_open(kDatabasePath, &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* error = nullptr;
    // The message is streamed only on failure; on success the pointer stays null, and
    // sqlite3_free() accepts null.
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    sqlite3_free(error);
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    // If preparing failed, the statement is null and sqlite3_step() reports misuse instead of a
    // row, so the result is empty.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // SQL NULL becomes "<null>" to keep it apart from an empty text. The text is copied here
      // because SQLite's pointer is valid only until the next step.
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// SQLite keeps the statement as written, less its IF NOT EXISTS.
std::string stored_schema() {
  std::string sql(kSchemaStatement);
  const std::string_view clause = "IF NOT EXISTS ";
  // "CREATE TABLE IF NOT EXISTS baul_tesoros" becomes "CREATE TABLE baul_tesoros". Should the
  // clause vanish from the constant, find() gives npos and erase() throws, so the test fails
  // visibly.
  sql.erase(sql.find(clause), clause.size());
  return sql;
}

// Descriptors of this process open on `name` in the working directory.
int open_descriptors_on(const char* name) {
  // The links in /proc/self/fd hold absolute paths, so the name is made absolute first. Only an
  // exact match counts, which leaves out SQLite's side files such as a journal.
  const fs::path target = fs::current_path() / name;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be gone by the time its link is read; the error code form then returns an
    // empty path, which does not match, instead of throwing.
    if (fs::read_symlink(entry.path(), ec) == target) ++count;
  }
  return count;
}

// Runs every test in a fresh, empty working directory.
class VaultTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail, because TearDown() goes back to it even when SetUp() stops
    // early.
    old_cwd_ = fs::current_path();
    // Must be a writable array: mkdtemp() puts the chosen name in place of the X characters.
    char dir[] = "/tmp/talomer-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so that the process does not stay in one that no
    // longer exists.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // Restores access first, so that a directory whose mode was restricted can still be emptied.
    // Errors are dropped here and in the removal: cleaning up does not fail a test.
    fs::permissions(dir_, fs::perms::all, ec);
    fs::remove_all(dir_, ec);
  }

  // The start-up sequence; fails the test on a VaultError.
  void prepare_vault() {
    // The connection lives only inside this function and is closed on return, so callers can read
    // the file or open their own connection afterwards. A failed ASSERT here returns from this
    // function only; the calling test carries on.
    create_vault_folder();
    auto opened = open_vault_database();
    ASSERT_TRUE(opened.ok()) << opened.error().text_form();
    auto& connection = opened.value();
    const auto ensured = inicializar_sistema(connection);
    EXPECT_TRUE(ensured.ok()) << ensured.error().text_form();
  }

  fs::path old_cwd_;
  fs::path dir_;
};

// Throws std::bad_variant_access, failing the test, if the error is not a SqliteFailure.
const SqliteFailure& failure_of(const VaultError& error) {
  return std::get<SqliteFailure>(error.value());
}

TEST_F(VaultTest, FirstStartCreatesFolderFileAndTable) {
  // Makes the expected folder mode independent of the caller's mask: 0777 without the bits of 027
  // is 0750. The mask is process-wide, so it is put back right after the start-up.
  const mode_t old_mask = ::umask(027);
  prepare_vault();
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat("baul_tesoros", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 07777 drops the file type but keeps the set-id and sticky bits, so an unexpected one of those
  // fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(fs::is_empty("baul_tesoros"));
  ASSERT_TRUE(fs::is_regular_file("talomer.db"));

  RawDb db;
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"baul_tesoros"});
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master WHERE name = 'baul_tesoros'"),
            std::vector<std::string>{stored_schema()});
  // The last number is the column's place in the primary key, counted from 1, with 0 for a column
  // outside it. The extra parentheses keep the preprocessor from splitting the list at its commas.
  EXPECT_EQ(
      db.column("SELECT name || ' ' || type || ' ' || pk FROM pragma_table_info('baul_tesoros')"),
      (std::vector<std::string>{"id INTEGER 1", "referencia TEXT 0", "indicador_impacto TEXT 0"}));
  // The UNIQUE constraint is backed by an index of SQLite's own.
  EXPECT_EQ(db.column("SELECT count(*) FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"1"});
}

// Spaces and line breaks matter because SQLite stores the statement's text in the database file; a
// reformatted constant would make new files differ from existing ones.
TEST_F(VaultTest, SchemaStatementIsTheExactText) {
  EXPECT_EQ(kSchemaStatement,
            "CREATE TABLE IF NOT EXISTS baul_tesoros (\n"
            "            id INTEGER PRIMARY KEY,\n"
            "            referencia TEXT UNIQUE,\n"
            "            indicador_impacto TEXT\n"
            "        )");
}

TEST_F(VaultTest, SecondStartChangesNothing) {
  prepare_vault();
  {
    // The inner scope closes this connection before the file's bytes are taken as the reference.
    RawDb db;
    db.exec("INSERT INTO baul_tesoros (referencia, indicador_impacto) VALUES ('MGA-1', 'alto')");
  }
  const std::string before = read_bytes("talomer.db");
  struct stat folder_before {};
  ASSERT_EQ(::stat("baul_tesoros", &folder_before), 0);

  prepare_vault();

  // Comparing the whole file is stricter than comparing rows: a committed write would show in
  // SQLite's header or pages even if the data stayed equal.
  EXPECT_EQ(read_bytes("talomer.db"), before);
  struct stat folder_after {};
  ASSERT_EQ(::stat("baul_tesoros", &folder_after), 0);
  // The same inode shows that the folder was kept, not removed and made again.
  EXPECT_EQ(folder_after.st_ino, folder_before.st_ino);
  EXPECT_EQ(folder_after.st_mode, folder_before.st_mode);
  RawDb db;
  EXPECT_EQ(db.column("SELECT referencia || '/' || indicador_impacto FROM baul_tesoros"),
            std::vector<std::string>{"MGA-1/alto"});
}

// A file occupying the folder's name must neither be replaced nor stop the start-up: the table is
// still created in the database.
TEST_F(VaultTest, RegularFileNamedLikeTheFolderIsLeftAlone) {
  write_bytes("baul_tesoros", "no soy una carpeta");
  prepare_vault();
  EXPECT_TRUE(fs::is_regular_file("baul_tesoros"));
  EXPECT_EQ(read_bytes("baul_tesoros"), "no soy una carpeta");
  RawDb db;
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master WHERE name = 'baul_tesoros'"),
            std::vector<std::string>{stored_schema()});
}

TEST_F(VaultTest, ExistingTableWithOtherColumnsIsLeftUnchanged) {
  {
    RawDb db;
    db.exec("CREATE TABLE baul_tesoros (otra TEXT)");
    db.exec("INSERT INTO baul_tesoros VALUES ('se queda')");
  }
  prepare_vault();
  RawDb db;
  // IF NOT EXISTS looks at the name only, so the differing columns are no error. Without a WHERE
  // clause the query also shows that no other table or index was added.
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{"CREATE TABLE baul_tesoros (otra TEXT)"});
  EXPECT_EQ(db.column("SELECT otra FROM baul_tesoros"), std::vector<std::string>{"se queda"});
}

TEST_F(VaultTest, DatabaseThatCannotBeCreatedIsCannotOpen) {
  // A directory in its place: refused even to root.
  ASSERT_EQ(::mkdir("talomer.db", 0777), 0);
  auto opened = open_vault_database();
  ASSERT_FALSE(opened.ok());
  const VaultError& error = opened.error();
  const SqliteFailure& failure = failure_of(error);
  EXPECT_EQ(failure.code, ResultClass::CannotOpen);
  // The plain primary code, with no detail number above the low byte.
  EXPECT_EQ(failure.extended_code, 14);
  ASSERT_TRUE(failure.message.has_value());
  EXPECT_TRUE(failure.message->ends_with(": talomer.db")) << *failure.message;
  // Together with the suffix check this requires some text before ": talomer.db", without fixing
  // SQLite's wording.
  EXPECT_GT(failure.message->size(), std::string_view(": talomer.db").size());
  EXPECT_EQ(error.text_form(),
            "SqliteFailure(Error { code: CannotOpen, extended_code: 14 }, Some(\"" +
                *failure.message + "\"))");
  // The handle that came with the failure was closed.
  EXPECT_EQ(open_descriptors_on("talomer.db"), 0);
}

TEST_F(VaultTest, FileThatIsNoDatabaseFailsWhenTheTableIsEnsured) {
  // SQLite does not check the file header when opening, only when a statement first needs the
  // file. That is why opening succeeds here and the error comes from inicializar_sistema().
  write_bytes("talomer.db", std::string(4096, 'x'));
  auto opened = open_vault_database();
  ASSERT_TRUE(opened.ok());
  const auto ensured = inicializar_sistema(opened.value());
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().text_form(),
            "SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, "
            "Some(\"file is not a database\"))");
  // The foreign file must come through the failed start byte for byte.
  EXPECT_EQ(read_bytes("talomer.db"), std::string(4096, 'x'));
}

TEST_F(VaultTest, LockHeldByAnotherConnectionIsBusyAfterTheTimeout) {
  RawDb other;
  other.exec("CREATE TABLE otra (x)");
  // An exclusive transaction keeps other connections from writing and, with a rollback journal,
  // from reading too. SQLite applies this between two connections of one process as well.
  other.exec("BEGIN EXCLUSIVE");

  auto opened = open_vault_database();
  ASSERT_TRUE(opened.ok());
  const auto start = std::chrono::steady_clock::now();
  const auto ensured = inicializar_sistema(opened.value());
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(ensured.ok());
  const SqliteFailure& failure = failure_of(ensured.error());
  EXPECT_EQ(failure.code, ResultClass::DatabaseBusy);
  // Only the low byte is compared, so a more detailed busy code would pass too.
  EXPECT_EQ(failure.extended_code & 0xFF, 5);
  EXPECT_EQ(failure.message, "database is locked");
  // The lower bound fails a connection that gives up at once instead of waiting for the lock; the
  // upper one fails a wait that drags on.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(15000));
  other.exec("ROLLBACK");
}

TEST_F(VaultTest, SingleThreadedLibraryIsRefused) {
  // The threading mode can only be chosen before SQLite's first use in a
  // process, so the check runs in a freshly started copy of this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs SetUp() again and so has its own directory. Its exit status tells which step
  // went wrong: 2 the mode could not be set, 3 the database opened anyway, 4 a file was left
  // behind. Only with 0 is the error text written, straight to the descriptor because _Exit()
  // flushes no stream buffers.
  EXPECT_EXIT(
      {
        int status = 0;
        std::string text;
        if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
          status = 2;
        } else if (auto opened = open_vault_database(); opened.ok()) {
          status = 3;
        } else if (fs::exists("talomer.db")) {
          status = 4;
        } else {
          text = opened.error().text_form() + "\n";
        }
        // The child ends without TearDown: clean up its directory here.
        TearDown();
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        std::_Exit(status);
      },
      testing::ExitedWithCode(0), "^SqliteSingleThreadedMode\n$");
}

// Follows one connection through move construction, move assignment and close(). Each step must
// leave the source's handle null, so that the destructors of the emptied objects have nothing left
// to close. The descriptor count shows what the handles alone cannot: the file stays open exactly
// until close().
TEST_F(VaultTest, ConnectionIsClosedOnceByItsLastOwner) {
  auto opened = open_vault_database();
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(open_descriptors_on("talomer.db"), 1);
  {
    VaultConnection moved(std::move(opened.value()));
    EXPECT_EQ(opened.value().handle(), nullptr);
    ASSERT_NE(moved.handle(), nullptr);
    VaultConnection assigned(nullptr);
    assigned = std::move(moved);
    EXPECT_EQ(moved.handle(), nullptr);
    EXPECT_EQ(open_descriptors_on("talomer.db"), 1);
    assigned.close();
    EXPECT_EQ(assigned.handle(), nullptr);
    EXPECT_EQ(open_descriptors_on("talomer.db"), 0);
    assigned.close();  // a second close does nothing
  }
  EXPECT_EQ(open_descriptors_on("talomer.db"), 0);
}

TEST_F(VaultTest, MoveAssignmentClosesTheConnectionItReplaces) {
  auto first = open_vault_database();
  auto second = open_vault_database();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(open_descriptors_on("talomer.db"), 2);
  // Two descriptors are open before this line. If the replaced connection were merely overwritten,
  // its descriptor would leak and the count would stay at 2.
  first.value() = std::move(second.value());
  EXPECT_EQ(open_descriptors_on("talomer.db"), 1);
}

}  // namespace
}  // namespace talomer::vault
