#pragma once
// How long the connectivity probes took: a histogram with fixed buckets,
// counted since the program started. The monitor observes every probe that
// got an answer; the metrics read it at any time from any thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "utils/calendar.h"

namespace pulsevane::metrics {

class ProbeTimes {
 public:
  // The buckets' upper bounds in seconds; one more bucket (+Inf) holds the rest.
  static constexpr std::array<double, 10> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

  struct Counts {
    std::array<std::uint64_t, kBounds.size()> cumulative{};  // probes at or under each bound
    std::uint64_t count = 0;                                  // every probe (the +Inf bucket)
    double sum_sec = 0;
    utils::Time created{};
  };

  ProbeTimes() : created_(utils::Clock::now()) {}

  void Observe(std::chrono::nanoseconds took) {
    const double sec = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < kBounds.size() && sec > kBounds[i]) ++i;
    if (i < kBounds.size()) buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())), std::memory_order_relaxed);
  }

  // A reading; taken while probes are observed it may be off by the probe
  // being counted, never more.
  Counts Read() const {
    Counts c;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      running += buckets_[i].load(std::memory_order_relaxed);
      c.cumulative[i] = running;
    }
    c.count = std::max(running, count_.load(std::memory_order_relaxed));
    c.sum_sec = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    c.created = created_;
    return c;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
  const utils::Time created_;
};

}  // namespace pulsevane::metrics
