/*
 * Checks the diagnostic that a fatal stop writes to standard error. StderrCapture points the
 * descriptor at a temporary file, the code under test writes, and expect_diagnostic() compares the
 * captured lines with the expected thread, location and failure text. Tests take a SourceLocation
 * first and hand the same one to the call and to the check, so both sides name the same place.
 */
#include "common/fatal.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace talomer {
namespace {

// Sends standard error to a temporary file for the life of the object.
class StderrCapture {
 public:
  // Redirects the descriptor rather than the stdio stream, so direct writes to it are caught too.
  // The change is process-wide and therefore covers other threads.
  StderrCapture() {
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture before reading. The redirected descriptor shares its file offset with file_,
  // which stands at the end of the written text, hence the rewind.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Runs from both text() and the destructor; saved_ becomes -1 after the first run, which makes
  // the second do nothing.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

// Text after the last line feed is not returned but fails the check below: "\nA\n" gives "" and
// "A", while "A" alone gives no lines and a failure.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the diagnostic must end with a line feed";
  return lines;
}

std::string location_text(const SourceLocation& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

// Names the calling thread for the life of the object.
class ThreadName {
 public:
  explicit ThreadName(const char* name) {
    pthread_getname_np(pthread_self(), old_, sizeof old_);
    pthread_setname_np(pthread_self(), name);
  }
  ~ThreadName() { pthread_setname_np(pthread_self(), old_); }

 private:
  // A Linux thread name has at most 15 bytes plus the terminating NUL.
  char old_[16] = {};
};

void expect_diagnostic(const std::string& text, const std::string& thread, pid_t tid,
                       const SourceLocation& where, const std::string& failure) {
  const std::vector<std::string> lines = lines_of(text);
  // The assertion leaves this function on a wrong count, which keeps the indexing below in range.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "thread '" + thread + "' (" + std::to_string(tid) + ") stopped at " +
                          location_text(where) + ":");
  EXPECT_EQ(lines[2], failure);
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[3].rfind("note: ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("gdb -ex run"), std::string::npos) << lines[3];
}

TEST(FatalTest, DiagnosticNamesThreadLocationAndFailure) {
  ThreadName name("main");
  // The text holds quotes and braces and is expected back unescaped.
  const std::string failure = std::string(kRequiredSuccessLeadIn) +
                              ": SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, "
                              "Some(\"file is not a database\"))";
  StderrCapture capture;
  const auto where = SourceLocation::current();
  write_fatal_diagnostic(failure, where);
  expect_diagnostic(capture.text(), "main", ::gettid(), where, failure);
}

TEST(FatalTest, DefaultLocationIsTheCallSite) {
  StderrCapture capture;
  // The default argument is taken where the call is written: the next line.
  const auto here = SourceLocation::current();
  write_fatal_diagnostic("x");
  const std::vector<std::string> lines = lines_of(capture.text());
  ASSERT_EQ(lines.size(), 4u);
  // The + 1 needs the write to stay on the line right after here is taken. The column is left out,
  // since the two calls start at different ones.
  const std::string prefix =
      std::string(here.file_name()) + ":" + std::to_string(here.line() + 1) + ":";
  EXPECT_NE(lines[1].find(") stopped at " + prefix), std::string::npos) << lines[1];
}

TEST(FatalTest, OtherThreadGivesItsOwnNameAndId) {
  StderrCapture capture;
  const auto where = SourceLocation::current();
  // A plain variable is enough: join() orders the worker's write before the reads below.
  pid_t worker_tid = 0;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "talomer-w3");
    worker_tid = ::gettid();
    write_fatal_diagnostic("failed to spawn thread", where);
  });
  worker.join();
  EXPECT_NE(worker_tid, ::gettid());
  expect_diagnostic(capture.text(), "talomer-w3", worker_tid, where, "failed to spawn thread");
}

TEST(FatalTest, FatalStopWritesThenThrows) {
  ThreadName name("main");
  StderrCapture capture;
  const auto where = SourceLocation::current();
  // The exception is caught here, so the test can go on to check that the diagnostic was written
  // as well.
  EXPECT_THROW(fatal_stop("failed printing to stdout: Broken pipe (os error 32)", where),
               FatalStop);
  expect_diagnostic(capture.text(), "main", ::gettid(), where,
                    "failed printing to stdout: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace talomer
