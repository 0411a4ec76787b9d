// The programs' stop-signal handling (apps/stop_signals.hpp): a stop signal that came as the
// program finished, before the watcher took it, still counts. Each test runs in a process of
// its own, so the signal mask it leaves behind reaches no other test.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "apps/stop_signals.hpp"

namespace stop_signals_test {

// A stop signal aimed at the thread that builds the watcher stays pending there, blocked: the
// watcher waits for the process's signals and its own, so it never takes this one, as if it
// had not got to it yet when the program finished.
TEST(StopSignals, ASignalPendingWhenTheProgramFinishesIsTakenAsTheFirst) {
  hand::apps::StopSignals signals;
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  EXPECT_EQ(signals.signal_number(), 0);
  signals.finish();
  EXPECT_EQ(signals.signal_number(), SIGTERM);
  EXPECT_TRUE(signals.requested());
  signals.finish();  // once finished, nothing more happens
  EXPECT_EQ(signals.signal_number(), SIGTERM);
}

TEST(StopSignals, AFirstSignalTakenByTheWatcherIsKeptAndFinishingWithNonePendingChangesNothing) {
  std::atomic<int> calls{0};
  hand::apps::StopSignals signals([&calls](int) { ++calls; });
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);  // to the process: the watcher takes it
  for (int i = 0; i < 60000 && calls.load() == 0; ++i) usleep(1000);
  ASSERT_EQ(calls.load(), 1);
  signals.finish();
  EXPECT_EQ(signals.signal_number(), SIGHUP);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace stop_signals_test
