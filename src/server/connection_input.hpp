#pragma once
// What a connection has read and not yet parsed. Input is read into the
// worker's scratch area while the connection holds no buffer of its own;
// what a turn leaves unparsed (part of a head, say) moves into a buffer of
// its own before the turn ends, and that buffer goes back to the worker as
// soon as it is empty. So a connection that waits (silent, idle) holds no
// input buffer, and one that reads whole requests at a time never takes one.

#include <cstddef>
#include <span>

#include "server/buffer_pool.hpp"
#include "server/memory_governor.hpp"

namespace talomer::server {

class ConnectionInput {
 public:
  enum class Room : std::uint8_t {
    Ready,     // space() has room for a read
    Full,      // parse (or drop) what is there first
    NoMemory,  // the buffer it needs cannot be had
  };

  ConnectionInput(MemoryGovernor& governor, MemoryHolder& asking) noexcept
      : governor_(governor), asking_(asking) {}
  ConnectionInput(const ConnectionInput&) = delete;
  ConnectionInput& operator=(const ConnectionInput&) = delete;

  // Makes room for the next read. `unparsed_fresh`: bytes of this turn are
  // not yet parsed (they may complete a head that needs no buffer of its
  // own); `head`: what is buffered is a head still arriving, which may grow
  // the buffer up to the head limit (body bytes are dropped first instead).
  Room make_room(bool unparsed_fresh, bool head);
  std::span<char> space() noexcept { return {base() + end_, capacity() - end_}; }
  // `n` bytes were read into space(); true if they hold a line feed.
  bool added(std::size_t n) noexcept;

  char* data() noexcept { return base() + begin_; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return end_ == begin_; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) clear();
  }
  void clear() noexcept { begin_ = end_ = 0; }

  // At the end of a turn: nothing of the scratch area stays with the
  // connection; false if what is left cannot get a buffer of its own.
  [[nodiscard]] bool leave_scratch();
  // Gives the buffer back when it is empty.
  void give_back() noexcept;
  // Gives back the buffer and what it holds.
  void give_back_all() noexcept;
  // Bytes of the budget it holds.
  std::size_t held() const noexcept { return own_.capacity; }

 private:
  char* base() noexcept { return on_scratch_ ? governor_.scratch().data() : own_.data.get(); }
  std::size_t capacity() noexcept {
    return on_scratch_ ? governor_.scratch().size() : own_.capacity;
  }
  // Moves what is buffered to the start; true if that made room.
  bool compact() noexcept;

  MemoryGovernor& governor_;
  MemoryHolder& asking_;
  InputBlock own_;
  bool on_scratch_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace talomer::server
