#pragma once
// Fixed-length timeouts as FIFO lists: every timer of a list has the same
// duration, so arming appends at the tail, expiry pops from the head, and
// disarming unlinks; all O(1), no allocation.

#include <chrono>

namespace talomer::server {

template <class Owner>
class TimerList;

// Embedded in the object that owns the timer, which it names.
template <class Owner>
struct TimerHook {
  TimerHook* prev = nullptr;
  TimerHook* next = nullptr;
  TimerList<Owner>* list = nullptr;
  std::chrono::steady_clock::time_point deadline{};
  Owner* owner = nullptr;

  bool armed() const noexcept { return list != nullptr; }
};

template <class Owner>
class TimerList {
 public:
  using Hook = TimerHook<Owner>;
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TimerList(std::chrono::milliseconds duration) noexcept : duration_(duration) {}
  TimerList(const TimerList&) = delete;
  TimerList& operator=(const TimerList&) = delete;

  std::chrono::milliseconds duration() const noexcept { return duration_; }

  // (Re)arms `hook` to run out at now + duration.
  void arm(Hook& hook, TimePoint now) noexcept {
    disarm(hook);
    hook.deadline = now + duration_;
    hook.list = this;
    hook.prev = tail_;
    hook.next = nullptr;
    if (tail_)
      tail_->next = &hook;
    else
      head_ = &hook;
    tail_ = &hook;
  }

  static void disarm(Hook& hook) noexcept {
    TimerList* l = hook.list;
    if (!l) return;
    if (hook.prev)
      hook.prev->next = hook.next;
    else
      l->head_ = hook.next;
    if (hook.next)
      hook.next->prev = hook.prev;
    else
      l->tail_ = hook.prev;
    hook.prev = hook.next = nullptr;
    hook.list = nullptr;
  }

  // Unlinks and returns the first hook whose deadline is at or before
  // `now`, or null.
  Hook* pop_expired(TimePoint now) noexcept {
    Hook* h = head_;
    if (!h || h->deadline > now) return nullptr;
    disarm(*h);
    return h;
  }

  // Unlinks and returns the first hook, whatever its deadline, or null.
  Hook* pop_front() noexcept {
    Hook* h = head_;
    if (h) disarm(*h);
    return h;
  }

  bool empty() const noexcept { return head_ == nullptr; }

 private:
  std::chrono::milliseconds duration_;
  Hook* head_ = nullptr;
  Hook* tail_ = nullptr;
};

}  // namespace talomer::server
