#include "server/connection_input.hpp"

#include <algorithm>
#include <cstring>

#include "http/parser.hpp"

namespace talomer::server {

namespace {
// The least input buffer a connection takes when it must read into its own.
constexpr std::size_t kInputChunk = 4096;
}  // namespace

bool ConnectionInput::compact() noexcept {
  if (begin_ == 0) return false;
  std::memmove(base(), base() + begin_, size());
  end_ -= begin_;
  begin_ = 0;
  return true;
}

ConnectionInput::Room ConnectionInput::make_room(bool unparsed_fresh, bool head) {
  if (!on_scratch_ && !own_.data && empty()) {
    on_scratch_ = true;
    clear();
  }
  if (on_scratch_) {
    if (end_ < capacity() || compact()) return Room::Ready;
    // Full of bytes not yet parsed: parse them first. Only a head longer
    // than the scratch area needs a buffer of the connection's own.
    if (unparsed_fresh || !head) return Room::Full;
    if (!leave_scratch()) return Room::NoMemory;
  }
  if (!own_.data && !governor_.take_input(own_, kInputChunk, asking_)) return Room::NoMemory;
  if (end_ < own_.capacity || compact()) return Room::Ready;
  if (!head || own_.capacity >= http::kMaxHeadBytes) return Room::Full;
  InputBlock bigger;
  if (!governor_.take_input(bigger, std::min(own_.capacity * 2, http::kMaxHeadBytes), asking_)) {
    return Room::NoMemory;
  }
  std::memcpy(bigger.data.get(), own_.data.get(), end_);
  governor_.give_input(own_);
  own_ = std::move(bigger);
  return Room::Ready;
}

bool ConnectionInput::added(std::size_t n) noexcept {
  const bool new_line = std::memchr(base() + end_, '\n', n) != nullptr;
  end_ += n;
  return new_line;
}

bool ConnectionInput::leave_scratch() {
  if (!on_scratch_) return true;
  const std::size_t n = size();
  if (n > 0) {
    InputBlock own;
    if (!governor_.take_input(own, n, asking_)) return false;
    std::memcpy(own.data.get(), governor_.scratch().data() + begin_, n);
    own_ = std::move(own);
  }
  on_scratch_ = false;
  begin_ = 0;
  end_ = n;
  return true;
}

void ConnectionInput::give_back() noexcept {
  if (!empty() || !own_.data) return;
  clear();
  governor_.give_input(own_);
}

void ConnectionInput::give_back_all() noexcept {
  on_scratch_ = false;
  clear();
  governor_.give_input(own_);
}

}  // namespace talomer::server
