// Every end-to-end test process gets a private network namespace with its
// own loopback, so the service can bind port 8080 in each test, in parallel
// with others, and nothing outside the namespace is reachable.

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (the end-to-end tests need root)");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "could not bring up the loopback interface\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
