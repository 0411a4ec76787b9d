// yantle: the CAN bus exerciser. Everything but the process entry lives in
// hand/can_utils/yantle.hpp.
//
// SIGINT and SIGTERM do not end the process at once: they are blocked in every thread (before
// any thread starts) and taken by one watcher thread, which requests the running scenario's
// interrupt. The scenario then stops, closes the adapter's channel, and the program ends with
// status 130 (SIGINT) or 143 (SIGTERM).

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hand/can_utils/yantle.hpp"

int main(int argc, char** argv) {
  const std::string prog =
      argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "yantle";
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  hand::can_utils::yantle::Interrupt interrupt;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&stop_signals, &signal_number) != 0) continue;
      if (finished.load()) return;
      interrupt.request(signal_number);
    }
  });
  const int status = hand::can_utils::yantle::run_main(arguments, prog, &interrupt);
  // Wake the watcher with a signal of its set, aimed at it alone; once the run is over it
  // ends on any signal it takes.
  finished.store(true);
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return status;
}
