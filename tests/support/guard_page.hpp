#pragma once
// Test inputs placed right before an unreadable page, so that a parser that
// reads one byte past its input crashes instead of reading stale memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace talomer::http::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t capacity) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (capacity + page - 1) / page * page;
    void* base =
        mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(base);
    if (mprotect(base_ + size_, page, PROT_NONE) != 0) std::abort();
    total_ = size_ + page;
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Copies `bytes` so that their last byte is the last readable one.
  std::span<const char> place(std::string_view bytes) {
    if (bytes.size() > size_) std::abort();
    char* dst = base_ + size_ - bytes.size();
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    return {dst, bytes.size()};
  }

  std::size_t capacity() const { return size_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t total_ = 0;
};

// One buffer for a whole test binary, large enough for the biggest head.
inline GuardedBuffer& guarded_buffer() {
  static GuardedBuffer buffer(256 * 1024);
  return buffer;
}

}  // namespace talomer::http::testing
