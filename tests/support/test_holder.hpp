#pragma once
// A stand-in for a connection in the victim order: it holds what a test
// says and records that it was shed.

#include <cstddef>

#include "server/victim_order.hpp"

namespace talomer::test_support {

struct TestHolder final : server::MemoryHolder {
  std::size_t bytes = 0;
  bool was_shed = false;
  std::size_t held() const noexcept override { return bytes; }
  void shed() noexcept override { was_shed = true; }
};

}  // namespace talomer::test_support
