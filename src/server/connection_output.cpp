#include "server/connection_output.hpp"

namespace talomer::server {

bool ConnectionOutput::reserve(std::size_t bound) {
  // Bytes move only under back-pressure: a client that keeps up leaves the
  // buffer empty after every write.
  if (sent_ > 0) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
  return governor_.reserve_output(out_, out_.size() + bound, asking_);
}

void ConnectionOutput::sent(std::size_t n) noexcept {
  sent_ += n;
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
}

bool ConnectionOutput::charge_socket(std::size_t kernel_bytes) {
  if (socket_charge_ > 0) return true;
  const std::size_t charge = governor_.blocked_socket() + kernel_bytes;
  if (!governor_.charge(charge, &asking_)) return false;
  socket_charge_ = charge;
  return true;
}

void ConnectionOutput::all_sent() noexcept {
  if (socket_charge_ == 0) return;
  governor_.uncharge(socket_charge_);
  socket_charge_ = 0;
}

void ConnectionOutput::give_back() noexcept {
  if (pending() > 0) return;
  sent_ = 0;
  governor_.give_output(out_);
}

void ConnectionOutput::release() noexcept {
  out_.clear();
  sent_ = 0;
  governor_.give_output(out_);
  all_sent();
}

}  // namespace talomer::server
