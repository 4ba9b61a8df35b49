#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

TEST(Startup, BannerThenServesTheFallThroughAndStopsOnTerm) {
  Talomer t;
  ASSERT_TRUE(t.wait_listening());
  Client c;
  ASSERT_TRUE(c.connect());
  c.send(get("/nada"));
  std::string r = c.read_response();
  EXPECT_EQ(status_of(r), 404);
  t.signal(SIGTERM);
  auto st = t.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(t.out(), kBanner);
  EXPECT_EQ(t.err(), "");
}

}  // namespace
}  // namespace e2e
