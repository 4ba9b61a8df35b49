#include "common/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
}  // namespace talomer
