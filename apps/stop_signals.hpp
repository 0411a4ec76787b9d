#pragma once
// The programs' handling of the signals that ask a program to stop: Ctrl-C (SIGINT), SIGTERM,
// a closed terminal or dropped session (SIGHUP) and Ctrl-\ (SIGQUIT). Instead of ending the
// process at once, a signal is taken by a watcher thread and handed to the program, which
// stops what it is doing, leaves its device in a safe state and ends with the usual status for
// the signal (`exit_status`: 128 + its number, e.g. 130 for SIGINT, 143 for SIGTERM).
//
// SIGPIPE is ignored: a write to a pipe whose reader has gone (`prog | head`) fails with EPIPE
// instead of ending the process in the middle of a motion. A program that writes to such a
// pipe sees the failed write (the stream's error state) and stops as it does for a signal.
//
// Build a `StopSignals` in main before any other thread starts: it blocks the stop signals in
// the calling thread, and every thread started later inherits the mask, so no thread of the
// libraries is ended by them either.

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace hand::apps {

class StopSignals {
 public:
  /// Blocks the stop signals, ignores SIGPIPE and starts the watcher, which calls
  /// `on_signal(number)` for every stop signal that comes until this object goes (on the
  /// watcher thread, one call at a time; it may be empty).
  ///
  /// With a `program` name, the first signal is also announced on standard error
  /// ("<program>: <signal name>: stopping; another signal ends the program at once") before
  /// `on_signal` runs, and any later one ends the process at once with `exit_status` of that
  /// signal ("<program>: <signal name>: ending at once"): only after the call of `on_signal`
  /// for the first one has returned (that call stops the device), also when the later signal
  /// is still pending as this object goes.
  explicit StopSignals(std::function<void(int)> on_signal = {}, std::string program = {})
      : on_signal_(std::move(on_signal)), program_(std::move(program)) {
    sigemptyset(&signals_);
    for (const int number : kStopSignals) sigaddset(&signals_, number);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    watcher_ = std::thread([this] {
      for (;;) {
        siginfo_t info{};
        const int number = sigwaitinfo(&signals_, &info);
        if (number <= 0) continue;
        if (finished_.load()) {
          // The destructor's wake-up; a stop signal sent from elsewhere at that moment is
          // still a second one.
          const bool wake_up =
              info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kWakeUp;
          if (!wake_up) late(number);
          return;
        }
        take(number);
      }
    });
  }

  /// Ends the watcher (a call of `on_signal` under way is waited out); called again, does
  /// nothing. A stop signal that came before and that the watcher had not taken yet is taken
  /// here: as the first one, it is recorded (`signal_number`) and announced, but `on_signal` is
  /// not called (the program is done with its device); as a later one, with a `program` name,
  /// it ends the process at once. The signals stay blocked: one that comes afterwards no
  /// longer counts, since the program is about to end. A program calls this once its work is
  /// done and before it reads `signal_number` for its exit status, so that a signal sent while
  /// it was finishing is not lost.
  void finish() {
    if (finished_.exchange(true)) return;
    // Wakes the watcher with a signal of its set, aimed at it alone and marked, so that it is
    // not taken for a stop signal; once finished the watcher ends.
    pthread_sigqueue(watcher_.native_handle(), SIGTERM, sigval{.sival_int = kWakeUp});
    watcher_.join();
    const timespec none{};
    for (int i = 0; i < 2; ++i) {
      const int number = sigtimedwait(&signals_, nullptr, &none);
      if (number <= 0) break;
      late(number);
    }
  }

  /// Ends the watcher as `finish` does.
  ~StopSignals() { finish(); }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The number of the first signal taken; 0 while none came.
  int signal_number() const noexcept { return first_.load(); }
  /// A signal came.
  bool requested() const noexcept { return signal_number() != 0; }

  /// The exit status of a program ended by `signal_number` (128 + the number, as a shell
  /// reports a program killed by it): 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP, 131 for
  /// SIGQUIT, 141 for SIGPIPE.
  static constexpr int exit_status(int signal_number) noexcept { return 128 + signal_number; }

  /// The signals taken as stop signals.
  static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

 private:
  // Watcher thread: one stop signal.
  void take(int number) {
    int none = 0;
    const bool first = first_.compare_exchange_strong(none, number);
    if (!program_.empty()) {
      if (!first) end_at_once(number);
      say(program_ + ": " + strsignal(number) + ": stopping; another signal ends the program at once\n");
    }
    if (on_signal_) on_signal_(number);
  }

  // A stop signal taken once the watcher was told to finish: the first one is recorded and
  // announced (its stop is the program's own end); a later one ends the process at once.
  void late(int number) {
    int none = 0;
    const bool first = first_.compare_exchange_strong(none, number);
    if (program_.empty()) return;
    if (!first) end_at_once(number);
    say(program_ + ": " + strsignal(number) + ": stopping; another signal ends the program at once\n");
  }

  [[noreturn]] void end_at_once(int number) const {
    say(program_ + ": " + strsignal(number) + ": ending at once\n");
    std::_Exit(exit_status(number));
  }

  // Standard error may be closed: what cannot be written is dropped.
  static void say(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

  // The value that marks the destructor's wake-up of the watcher.
  static constexpr int kWakeUp = 0x57a4e;

  sigset_t signals_;
  const std::function<void(int)> on_signal_;
  const std::string program_;
  std::atomic<bool> finished_{false};
  std::atomic<int> first_{0};
  std::thread watcher_;
};

}  // namespace hand::apps
