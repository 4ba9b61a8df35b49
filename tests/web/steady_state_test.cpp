// Serving must not touch the heap once buffers have grown. This binary
// replaces the global allocation functions to count calls made while a
// measured section runs on the current thread.

#include <gtest/gtest.h>

#include <string_view>

#include "support/allocation_counter.hpp"
#include "web/router.hpp"

namespace talomer::web {
namespace {

TEST(SteadyState, DispatchDoesNotAllocate) {
  struct Req {
    std::string_view method, target;
  };
  const Req requests[] = {
      {"GET", "/"},       {"POST", "/formular"},    {"HEAD", "/"}, {"POST", "/formul%61r"},
      {"GET", "/%FF%C3"}, {"GET", "http://h/?q=1"},
  };
  http::Application app = make_application();
  http::Response response;
  const auto serve_all = [&] {
    for (const Req& r : requests) {
      http::Request request;
      request.method = r.method;
      request.target = r.target;
      response.reset();
      app.service->dispatch(request, response);
    }
  };
  serve_all();  // buffers grow here

  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  for (int i = 0; i < 50; ++i) serve_all();
  allocation_counter::counting = false;
  EXPECT_EQ(allocation_counter::allocations, 0u);

  // The counter does see allocations, so a zero above means something.
  allocation_counter::counting = true;
  std::string* grown = new std::string(100, 'x');
  allocation_counter::counting = false;
  delete grown;
  EXPECT_GE(allocation_counter::allocations, 1u);
}

}  // namespace
}  // namespace talomer::web
