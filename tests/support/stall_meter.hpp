// How long a loaded machine kept this process's threads from running: a thread asks to sleep
// 1 ms over and over and notes how much later than asked it woke. A test that bounds how long
// something takes allows the idle machine's figure plus what the load took from it in that
// span, rather than a fixed figure a stalled machine breaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace hand::testing {

class StallMeter {
 public:
  using Clock = std::chrono::steady_clock;

  StallMeter() : thread_([this] { run(); }) {}
  ~StallMeter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StallMeter(const StallMeter&) = delete;
  StallMeter& operator=(const StallMeter&) = delete;

  /// The time the meter's thread waited for a processor inside [from, to], added up.
  Clock::duration stalled(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    Clock::duration total{};
    for (const Stall& stall : stalls_) {
      const auto begin = std::max(stall.begin, from);
      const auto end = std::min(stall.end, to);
      if (end > begin) total += end - begin;
    }
    return total;
  }
  /// `idle` on an idle machine; longer by three times the stall met between `from` and `to`
  /// (what is timed hands work between several threads, each of which waits for a processor).
  Clock::duration limit(Clock::duration idle, Clock::time_point from, Clock::time_point to) const {
    return idle + 3 * stalled(from, to);
  }
  /// The same for a span that ends now.
  Clock::duration limit(Clock::duration idle, Clock::time_point from) const { return limit(idle, from, Clock::now()); }

 private:
  struct Stall {
    Clock::time_point begin, end;  // the thread could have run again at `begin`, ran at `end`
  };
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto asleep = Clock::now();
      wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
      const auto woke = Clock::now();
      if (woke - asleep > std::chrono::microseconds(1200)) {
        stalls_.push_back(Stall{asleep + std::chrono::milliseconds(1), woke});
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;          // guarded by mutex_
  std::vector<Stall> stalls_;  // guarded by mutex_
  std::thread thread_;         // last: it uses the members above
};

}  // namespace hand::testing
