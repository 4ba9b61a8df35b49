// Serving must not touch the heap once buffers have grown. This binary
// replaces the global allocation functions to count calls made while a
// measured section runs on the current thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "web/router.hpp"

// GCC, once it inlines these replacements, takes the malloc/free pair for a
// new/free mismatch; the pairing is correct by construction here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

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

  allocations = 0;
  counting = true;
  for (int i = 0; i < 50; ++i) serve_all();
  counting = false;
  EXPECT_EQ(allocations, 0u);

  // The counter does see allocations, so a zero above means something.
  counting = true;
  std::string* grown = new std::string(100, 'x');
  counting = false;
  delete grown;
  EXPECT_GE(allocations, 1u);
}

}  // namespace
}  // namespace talomer::web
