#pragma once
// The programs' handling of Ctrl-C (SIGINT) and SIGTERM: instead of ending the process at
// once, a signal is taken by a watcher thread and handed to the program, which stops what it
// is doing, leaves its device in a safe state and ends with the usual status for the signal
// (`exit_status`: 130 for SIGINT, 143 for SIGTERM).
//
// Build a `StopSignals` in main before any other thread starts: it blocks both signals in the
// calling thread, and every thread started later inherits the mask, so no thread of the
// libraries is ended by them either.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace hand::apps {

class StopSignals {
 public:
  /// Blocks SIGINT and SIGTERM and starts the watcher, which calls `on_signal(number)` for
  /// every one of them that comes until this object goes (on the watcher thread, one call at
  /// a time; it may be empty).
  explicit StopSignals(std::function<void(int)> on_signal = {}) : on_signal_(std::move(on_signal)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread([this] {
      for (;;) {
        int number = 0;
        if (sigwait(&signals_, &number) != 0) continue;
        if (finished_.load()) return;
        int none = 0;
        first_.compare_exchange_strong(none, number);
        if (on_signal_) on_signal_(number);
      }
    });
  }

  /// Ends the watcher (a call of `on_signal` under way is waited out). The signals stay
  /// blocked: one that comes afterwards no longer ends the program, which is about to end.
  ~StopSignals() {
    finished_.store(true);
    // Wakes the watcher with a signal of its set, aimed at it alone; once finished it ends on
    // any signal it takes.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The number of the first signal taken; 0 while none came.
  int signal_number() const noexcept { return first_.load(); }
  /// A signal came.
  bool requested() const noexcept { return signal_number() != 0; }

  /// The exit status of a program ended by `signal_number` (128 + the number, as a shell
  /// reports a program killed by it): 130 for SIGINT, 143 for SIGTERM.
  static constexpr int exit_status(int signal_number) noexcept { return 128 + signal_number; }

 private:
  sigset_t signals_;
  const std::function<void(int)> on_signal_;
  std::atomic<bool> finished_{false};
  std::atomic<int> first_{0};
  std::thread watcher_;
};

}  // namespace hand::apps
