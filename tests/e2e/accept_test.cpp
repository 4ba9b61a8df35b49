// The acceptor when accepting fails: with the process out of file
// descriptors, new connections wait in the listen backlog, the acceptor
// rests 500 ms between tries instead of spinning, and a waiting connection
// is taken within about half a second once a descriptor is free again.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(Accept, OutOfDescriptorsRestsThenTakesTheWaitingConnection) {
  Talomer::Options options;
  options.command_prefix = {"prlimit", "--nofile=40:40"};
  Talomer t(options);
  ASSERT_TRUE(t.wait_serving());

  // Fill the descriptor table with kept-alive connections until one is
  // no longer answered: that one waits in the backlog.
  std::vector<Client> held;
  Client waiting;
  for (int i = 0; i < 64; ++i) {
    Client c;
    ASSERT_TRUE(c.connect());
    c.send(get("/nada"));
    if (status_of(c.read_response(1500ms)) != 404) {
      waiting = std::move(c);
      break;
    }
    held.push_back(std::move(c));
  }
  ASSERT_GE(waiting.fd(), 0) << "every connection was served; the limit did not bite";
  ASSERT_FALSE(held.empty());

  // While it waits, the acceptor retries twice a second, not in a loop. The
  // quarter second puts the freeing below between two tries (the first
  // failed try came when the client connected, 1.5 s before this point).
  const long before = cpu_ticks(t.pid());
  std::this_thread::sleep_for(2250ms);
  const long spent = cpu_ticks(t.pid()) - before;
  EXPECT_LT(spent, 20) << "ticks of CPU over 2.25 s while accepting fails";

  const auto freed = std::chrono::steady_clock::now();
  held.back().close();
  std::string answer = waiting.read_response(3s);
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
  std::printf("waiting connection answered %.3f s after a descriptor was freed\n", after);
  EXPECT_EQ(status_of(answer), 404);
  EXPECT_LT(after, 0.6) << "the acceptor wakes at least every 510 ms";

  held.clear();
  waiting.close();
  t.signal(SIGTERM);
  expect_clean_exit(t.wait_exit(10s));
  EXPECT_EQ(t.err(), "");
}

}  // namespace
}  // namespace e2e
