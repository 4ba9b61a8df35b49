// Start-up of the real binary: banner, vault preparation, the listening
// socket, and every way in which start-up ends early.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// SQLite stores a CREATE statement from the table name on, behind its own
// "CREATE TABLE ": what the vault runs shows up without IF NOT EXISTS.
constexpr std::string_view kStoredSchema =
    "CREATE TABLE baul_tesoros (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            referencia TEXT UNIQUE,\n"
    "            indicador_impacto TEXT\n"
    "        )\n";

// Runs SQL with the sqlite3 command-line shell and returns what it prints
// (standard error included, so that a failure shows in the comparison).
std::string sqlite(const fs::path& db, const std::string& sql) {
  // The shell sees the path in single quotes and the SQL in double quotes. SQL literals such as
  // 'ref-1' therefore pass through as written, but a double quote, a dollar sign or a backquote in
  // the SQL would be taken by the shell.
  const std::string command = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  // Output of more than 4096 bytes arrives in several rounds; only the n bytes just read are
  // appended, as buf is not null-terminated.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in place before a process started next looks at them.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// What the vault looks like from outside: every object of the database and
// every row of the table.
std::string vault_dump(const fs::path& dir) {
  // Both queries are ordered, so two dumps of an unchanged vault compare equal as plain strings.
  // Columns are joined by "|" and NULL prints as nothing.
  return sqlite(dir / "talomer.db",
                "SELECT type, name, sql FROM sqlite_master ORDER BY name; "
                "SELECT * FROM baul_tesoros ORDER BY 1;");
}

// Naming the directory lets a test prepare it before the start, look at it after the end, or give
// it to two runs.
Talomer::Options in_dir(const fs::path& dir) {
  Talomer::Options o;
  o.workdir = dir;
  return o;
}

// SIGTERM on an idle service, then the normal end: status 0, the banner
// and nothing else.
void stop_normally(Talomer& t) {
  // The output is compared only after the wait, when the process can write no more.
  t.signal(SIGTERM);
  expect_clean_exit(t.wait_exit());
  EXPECT_EQ(t.out(), kBanner);
  EXPECT_EQ(t.err(), "");
}

TEST(Startup, FirstStartCreatesTheVaultAndAnswersWithTheFallThrough) {
  Talomer::Options options;
  // Differs from the common 022, under which the folder would come out as 0755, so the mode
  // checked below shows that the process's own umask was applied.
  options.umask = 027;
  Talomer t(options);
  ASSERT_TRUE(t.wait_serving());

  // The keyword struct is needed: the function stat hides the type of the same name.
  struct stat folder {};
  ASSERT_EQ(::stat((t.workdir() / "baul_tesoros").c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(folder.st_mode & 07777, 0750u) << "0777 reduced by the umask 027";
  EXPECT_TRUE(fs::is_empty(t.workdir() / "baul_tesoros"));

  // SQLite adds nothing but the index behind the UNIQUE constraint.
  EXPECT_EQ(sqlite(t.workdir() / "talomer.db",
                   "SELECT sql FROM sqlite_master WHERE name = 'baul_tesoros'"),
            kStoredSchema);
  // The integer primary key is the rowid itself and needs no index; the one listed belongs to the
  // UNIQUE column referencia.
  EXPECT_EQ(sqlite(t.workdir() / "talomer.db", "SELECT type, name FROM sqlite_master ORDER BY 2"),
            "table|baul_tesoros\nindex|sqlite_autoindex_baul_tesoros_1\n");

  {
    // The inner scope closes the client before the stop: SIGTERM waits for open connections, and
    // stop_normally expects an idle service.
    Client c;
    ASSERT_TRUE(c.connect());
    c.send(get("/nada"));
    EXPECT_EQ(mask_dates(c.read_response()),
              "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n");
  }
  stop_normally(t);
}

TEST(Startup, SecondStartRightAfterAStopBindsAndChangesNothing) {
  // Declared before both processes and so destroyed after them: the directory is not removed under
  // a running service.
  TempDir dir;
  {
    Talomer first(in_dir(dir.path()));
    ASSERT_TRUE(first.wait_serving());
    // The service closes this connection first, so its side lingers in
    // TIME_WAIT on port 8080 while the second start binds.
    {
      Client c;
      ASSERT_TRUE(c.connect());
      c.send(get("/", "HTTP/1.1", "Connection: close\r\n"));
      // Reading to the end of the stream makes sure that the service has closed before the
      // client's destructor does; TIME_WAIT falls to the side that closes first.
      EXPECT_EQ(status_of(c.read_until_close()), 200);
    }
    stop_normally(first);
  }
  // The shell prints nothing for an INSERT that works, so any text here is an error message.
  ASSERT_EQ(sqlite(dir.path() / "talomer.db",
                   "INSERT INTO baul_tesoros VALUES (1, 'ref-1', 'alto'), (2, 'ref-2', NULL)"),
            "");
  const std::string before = vault_dump(dir.path());
  // Guards the later comparison: had the dump failed, the same error text before and after would
  // count as unchanged. Row 2 ends in "|" because its last column is NULL.
  ASSERT_NE(before.find("2|ref-2|"), std::string::npos) << before;
  const std::string file_before = read_file(dir.path() / "talomer.db");
  struct stat folder_before {};
  ASSERT_EQ(::stat((dir.path() / "baul_tesoros").c_str(), &folder_before), 0);

  Talomer second(in_dir(dir.path()));
  ASSERT_TRUE(second.wait_serving());
  stop_normally(second);

  EXPECT_EQ(vault_dump(dir.path()), before);
  // Compared inside EXPECT_TRUE so that a failure prints the message and not two binary files.
  EXPECT_TRUE(read_file(dir.path() / "talomer.db") == file_before) << "not one byte changed";
  struct stat folder_after {};
  ASSERT_EQ(::stat((dir.path() / "baul_tesoros").c_str(), &folder_after), 0);
  // The inode number tells the folder kept from one put in its place under the same name.
  EXPECT_EQ(folder_after.st_ino, folder_before.st_ino);
  EXPECT_EQ(folder_after.st_mode, folder_before.st_mode);
}

// Working directories and standard streams that start-up must live with.
struct TolerableCase {
  const char* name;
  // Runs on the empty directory before the start; null means nothing to prepare.
  std::function<void(const fs::path&)> prepare;
  bool close_stdout;
  // Runs after the process has ended, while its directory still exists.
  std::function<void(Talomer&)> check;
};

TEST(Startup, ServesDespiteOddButHarmlessSurroundings) {
  const std::vector<TolerableCase> cases = {
      {"a regular file takes the folder's name: it stays as it was",
       [](const fs::path& d) { write_file(d / "baul_tesoros", "no soy una carpeta"); }, false,
       [](Talomer& t) {
         EXPECT_EQ(read_file(t.workdir() / "baul_tesoros"), "no soy una carpeta");
         EXPECT_EQ(sqlite(t.workdir() / "talomer.db", "SELECT sql FROM sqlite_master LIMIT 1"),
                   kStoredSchema);
       }},
      {"a table of that name with other columns is left alone",
       [](const fs::path& d) {
         ASSERT_EQ(sqlite(d / "talomer.db",
                          "CREATE TABLE baul_tesoros (otra BLOB); "
                          "INSERT INTO baul_tesoros VALUES (42)"),
                   "");
       },
       false,
       [](Talomer& t) {
         EXPECT_EQ(vault_dump(t.workdir()),
                   "table|baul_tesoros|CREATE TABLE baul_tesoros (otra BLOB)\n42\n");
       }},
      {"standard output closed: the banner goes nowhere, least of all into the database", nullptr,
       true,
       [](Talomer& t) {
         // With descriptor 1 closed, the next file opened gets that number, as the lowest one
         // free. If this were the database, the banner would be written into it.
         EXPECT_EQ(read_file(t.workdir() / "talomer.db").find("TALOMER"), std::string::npos);
         EXPECT_EQ(sqlite(t.workdir() / "talomer.db", "SELECT sql FROM sqlite_master LIMIT 1"),
                   kStoredSchema);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.prepare) c.prepare(dir.path());
    Talomer::Options options = in_dir(dir.path());
    options.close_stdout = c.close_stdout;
    Talomer t(options);
    ASSERT_TRUE(t.wait_serving());
    t.signal(SIGTERM);
    expect_clean_exit(t.wait_exit());
    EXPECT_EQ(t.out(), c.close_stdout ? "" : kBanner);
    EXPECT_EQ(t.err(), "");
    c.check(t);
  }
}

TEST(Startup, PortInUseEndsTheSecondInstanceWithStatusOne) {
  Talomer first;
  ASSERT_TRUE(first.wait_serving());
  const std::string vault_before = vault_dump(first.workdir());

  // Shares the first instance's directory, so the second goes through vault preparation on a
  // database in use before it fails to bind; the dump below must not show it.
  Talomer second(in_dir(first.workdir()));
  auto st = second.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(second.out(), kBanner);
  EXPECT_EQ(second.err(),
            "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
  EXPECT_EQ(vault_dump(first.workdir()), vault_before);

  {
    Client c;
    ASSERT_TRUE(c.connect());
    c.send(get("/nada"));
    EXPECT_EQ(status_of(c.read_response()), 404) << "the first instance still serves";
  }
  stop_normally(first);
}

// Failures that start-up cannot go on from: a diagnostic on standard error
// and status 101, before any socket is bound.
struct FatalCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;
  bool stdout_broken_pipe;
  // Only the end of the third diagnostic line is compared; whatever stands before it is left open.
  std::string_view failure_text_end;
  std::function<void(const fs::path&)> check;
};

TEST(Startup, FatalStopsWriteTheDiagnosticAndExitWith101) {
  // Static, so that the lambdas below can use it without a capture.
  static constexpr std::string_view kGarbage = "esto no es una base de datos\n";
  const std::vector<FatalCase> cases = {
      {"talomer.db is not a database: the prepare fails",
       [](const fs::path& d) {
         std::string garbage;
         // 64 times 29 bytes make 1856, more than the 100 bytes of a SQLite file header.
         for (int i = 0; i < 64; ++i) garbage += kGarbage;
         write_file(d / "talomer.db", garbage);
       },
       false,
       "SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, "
       "Some(\"file is not a database\"))",
       [](const fs::path& d) {
         EXPECT_EQ(fs::file_size(d / "talomer.db"), 64 * kGarbage.size()) << "left as it was";
         // The folder exists although the start failed: it is made before the database is found to
         // be unusable.
         EXPECT_TRUE(fs::is_directory(d / "baul_tesoros"));
       }},
      {"talomer.db cannot be opened or created: the open fails",
       [](const fs::path& d) { fs::create_directory(d / "talomer.db"); }, false,
       "SqliteFailure(Error { code: CannotOpen, extended_code: 14 }, "
       "Some(\"unable to open database file: talomer.db\"))",
       [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "talomer.db")); }},
      {"standard output is a pipe nobody reads: the banner fails before the vault", nullptr, true,
       "failed printing to stdout: Broken pipe (os error 32)",
       [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d)) << "neither folder nor database"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.prepare) c.prepare(dir.path());
    Talomer::Options options = in_dir(dir.path());
    options.stdout_broken_pipe = c.stdout_broken_pipe;
    Talomer t(options);
    bool connected = false;
    // Keeps trying port 8080 for as long as the process lives. One success is remembered, and
    // after it no further attempt is made.
    while (t.running()) {
      Client probe;
      connected = connected || probe.connect();
      std::this_thread::sleep_for(1ms);
    }
    auto st = t.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 101);
    EXPECT_FALSE(connected) << "no socket may be bound";
    EXPECT_EQ(t.out(), c.stdout_broken_pipe ? "" : kBanner);

    // An empty line, the thread line, the failure text, the hint.
    const std::string err = t.err();
    std::vector<std::string> lines;
    // Only text closed by a newline becomes a line: "\na\nb\nc\n" gives "", "a", "b" and "c". An
    // unterminated rest is not counted, which is why the final newline is checked separately.
    for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(err.substr(start, end - start));
    }
    // Must stop the test on failure, as the lines are indexed up to 3 below.
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_TRUE(err.ends_with('\n')) << err;
    EXPECT_EQ(lines[0], "");
    EXPECT_NE(lines[1].find("'main'"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(std::to_string(t.pid())), std::string::npos)
        << "the main thread's id is the process id: " << lines[1];
    EXPECT_TRUE(lines[2].ends_with(c.failure_text_end)) << lines[2];
    EXPECT_FALSE(lines[3].empty());
    c.check(dir.path());
  }
}

TEST(Startup, IPv6ConnectionsAreRefused) {
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(8080);
  a.sin6_addr = in6addr_loopback;
  // The service already answers over IPv4 at this point, so a refusal means that its listener does
  // not cover IPv6; a dual-stack socket would accept here.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  stop_normally(t);
}

}  // namespace
}  // namespace e2e
