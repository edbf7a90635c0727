#pragma once
// Hand-over queues.
//
// Queue<T>: bounded, thread-safe, never waits on send. When it is full a new
// value is refused and the value already waiting stays ("the older value
// wins"). With capacity 1 this is the subscription queue of the broadcaster.
//
// Handoff<T>: the capacity-0 hand-over of probe and diagnosis results. A
// value is offered together with its sender's context; it reaches the
// receiver only if the receiver takes it before that context ends, otherwise
// it is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "comm/check.h"
#include "comm/context.h"
#include "comm/doorbell.h"

namespace pulsevane::comm {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Puts v in if there is room; false (v dropped) when full.
  bool TrySend(T v) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      bell = bell_;
    }
    cv_.notify_all();
    if (bell) bell->Ring();
    return true;
  }

  // With a doorbell of a coroutine set, on that coroutine's executor
  // (checked): a subscription has one receiver, the one its bell wakes.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    PV_CHECK(!bell_ || bell_->OnWaiterSide(), "a queue is received from off its doorbell's strand");
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits until a value arrives or ctx ends (then none).
  std::optional<T> Receive(const Context& ctx) {
    Registration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Rings `bell` on every accepted value from now on, and at once if a
  // value is already waiting.
  void SetDoorbell(std::shared_ptr<Doorbell> bell) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      bell_ = bell;
      waiting = !items_.empty();
    }
    if (bell && waiting) bell->Ring();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::shared_ptr<Doorbell> bell_;
};

template <class T>
class Handoff {
 public:
  explicit Handoff(std::shared_ptr<Doorbell> bell = nullptr) : bell_(std::move(bell)) {}

  // Offers v on behalf of a sender whose context is `sender`. Never waits.
  void Offer(const Context& sender, T v) {
    {
      std::lock_guard lock(mu_);
      std::erase_if(items_, [](const auto& item) { return item.first.Done(); });
      if (sender.Done()) return;
      items_.emplace_back(sender, std::move(v));
    }
    if (bell_) bell_->Ring();
  }

  // The oldest offer whose sender is still live; offers of ended senders
  // are dropped.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    while (!items_.empty()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      if (!item.first.Done()) return std::move(item.second);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Doorbell> bell_;
  std::mutex mu_;
  std::deque<std::pair<Context, T>> items_;
};

}  // namespace pulsevane::comm
