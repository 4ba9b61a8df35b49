#include "common/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace talomer {
namespace {

// A value that can only move, as a connection or a descriptor owner.
Result<std::unique_ptr<int>> make(bool succeed) {
  if (!succeed) return IoError::os(EMFILE);
  return std::make_unique<int>(7);
}

TEST(Result, CarriesAMoveOnlyValueOrTheError) {
  auto made = make(true);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  const auto failed = make(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EMFILE);
}

TEST(Result, StatusIsSuccessUntilGivenAnError) {
  Status status;
  EXPECT_TRUE(status.ok());
  status = IoError::os(EAGAIN);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::WouldBlock);

  // An error of another type, built from what converts to it.
  const Result<void, std::string> text = "failed to build the worker's runtime";
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "failed to build the worker's runtime");
  const Result<int, std::string> number = 3;
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number.value(), 3);
}

// Asking for what a result does not hold stops the process (the caller's
// fault), and the diagnostic names the caller's line.
TEST(Result, MisusedAccessorsStopAndNameTheCaller) {
  const Status success;
  const Result<int> failure = IoError::os(EMFILE);
  struct Case {
    const char* what;
    std::function<void()> misuse;
    std::string_view says;
  } const cases[] = {
      {"error of a success", [&] { (void)success.error(); }, kErrorOfASuccess},
      {"error of a value", [] { (void)Result<int>(3).error(); }, kErrorOfASuccess},
      {"value of a failure", [&] { (void)failure.value(); }, kValueOfAFailure},
      {"value of a moved failure", [&] { (void)Result<int>(IoError::os(EIO)).value(); },
       kValueOfAFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_THROW(c.misuse(), FatalStop);
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(c.says), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("result_test.cpp:"), std::string::npos) << diagnostic;
  }
}

}  // namespace
}  // namespace talomer
