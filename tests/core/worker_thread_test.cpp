#include "hand/core/worker_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hand::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A value shared with a worker body; tests wait until it reaches what they need.
template <typename T>
class Watched {
 public:
  explicit Watched(T initial = {}) : value_(std::move(initial)) {}
  template <typename F>
  void update(F&& change) {
    // Notified under the lock: a waiter that then destroys this value (a detached worker's
    // last step) cannot do so while the notification is still under way.
    std::lock_guard lock(mutex_);
    change(value_);
    changed_.notify_all();
  }
  void set(T value) {
    update([&](T& v) { v = std::move(value); });
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  /// Waits (generously) until `ready(value)`; true when it came.
  template <typename P>
  bool wait_until(P&& ready) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ready(value_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_;
};

TEST(WorkerThread, StopEndsALongPauseAtOnce) {
  WorkerThread worker;
  Watched<int> passes;
  Watched<bool> ended{false};
  worker.start([&](WorkerContext& ctx) {
    while (!ctx.stop_requested()) {
      passes.update([](int& n) { ++n; });
      if (ctx.pause_for(1h)) break;
    }
    ended.set(true);
  });
  ASSERT_TRUE(passes.wait_until([](int n) { return n == 1; }));
  EXPECT_TRUE(worker.running());
  const auto t0 = Clock::now();
  worker.stop();
  EXPECT_LT(Clock::now() - t0, 10s);  // far below the hour of the pause
  EXPECT_TRUE(ended.get());
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(passes.get(), 1);
  worker.stop();  // a second stop, and one of a worker that never ran, do nothing
  WorkerThread idle;
  idle.stop();
  EXPECT_FALSE(idle.running());
}

TEST(WorkerThread, WakeEndsOnePauseWithoutStoppingAndIsNotLostWhileTheBodyIsBusy) {
  WorkerThread worker;
  Watched<std::vector<bool>> pause_results;  // what each pause returned
  Watched<bool> busy_gate{false};            // holds the second pass until the test opens it
  worker.start([&](WorkerContext& ctx) {
    for (int pass = 1;; ++pass) {
      if (pass == 2) busy_gate.wait_until([](bool open) { return open; });
      const bool stop = ctx.pause_for(1h);
      pause_results.update([&](std::vector<bool>& r) { r.push_back(stop); });
      if (stop) return;
    }
  });
  worker.wake();  // ends the first pause (or the one about to begin)
  ASSERT_TRUE(pause_results.wait_until([](const auto& r) { return r.size() == 1; }));
  // The body is held before its second pause: a wake-up now ends that pause when it comes.
  worker.wake();
  worker.wake();  // wake-ups do not add up: one pause uses them all
  busy_gate.set(true);
  ASSERT_TRUE(pause_results.wait_until([](const auto& r) { return r.size() == 2; }));
  // The third pause waits again, until the stop.
  worker.stop();
  EXPECT_EQ(pause_results.get(), (std::vector<bool>{false, false, true}));
}

TEST(WorkerThread, JoinForReportsWhetherTheBodyHasEnded) {
  WorkerThread worker;
  EXPECT_TRUE(worker.join_for(0ms));  // nothing to wait for
  Watched<bool> release{false};
  Watched<bool> stop_seen{false};
  worker.start([&](WorkerContext& ctx) {
    release.wait_until([](bool r) { return r; });  // a body that is slow to notice the stop
    stop_seen.set(ctx.stop_requested());
  });
  worker.request_stop();
  EXPECT_FALSE(worker.join_for(50ms));
  EXPECT_TRUE(worker.running());
  release.set(true);
  EXPECT_TRUE(worker.join_for(30s));
  EXPECT_FALSE(worker.running());
  EXPECT_TRUE(stop_seen.get());
  EXPECT_TRUE(worker.join_for(0ms));
}

TEST(WorkerThread, OnStopWakesABodyBlockedOutsideItsPausesOncePerRun) {
  // The body blocks on something of its own (a read), which only the on_stop function ends.
  WorkerThread worker;
  Watched<bool> unblocked{false};
  std::atomic<int> on_stop_calls{0};
  std::atomic<bool> body_saw_stop{false};
  worker.start(
      [&](WorkerContext& ctx) {
        unblocked.wait_until([](bool u) { return u; });
        body_saw_stop = ctx.stop_requested();
      },
      {},
      [&] {
        ++on_stop_calls;
        unblocked.set(true);
      });
  // Several threads ask at once; the function runs once.
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      worker.request_stop();
      worker.wake();
      (void)worker.running();
    });
  }
  for (auto& t : askers) t.join();
  worker.join();
  EXPECT_EQ(on_stop_calls.load(), 1);
  EXPECT_TRUE(body_saw_stop.load());
  EXPECT_FALSE(worker.running());
}

TEST(WorkerThread, StartRunsAFreshBodyAfterStoppingThePreviousOne) {
  WorkerThread worker;
  Watched<std::vector<std::string>> events;
  const auto body = [&](std::string name) {
    return [&events, name](WorkerContext& ctx) {
      char os_name[32] = {};
      ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name);
      events.update([&](auto& e) { e.push_back(name + " started as " + os_name); });
      while (!ctx.pause_for(1h)) {
      }
      events.update([&](auto& e) { e.push_back(name + " stopped"); });
    };
  };
  worker.start(body("first"), "FirstWorkerThreadName");
  ASSERT_TRUE(events.wait_until([](const auto& e) { return e.size() == 1; }));
  worker.start(body("second"), "Second");  // stops and joins the first before it starts
  ASSERT_TRUE(events.wait_until([](const auto& e) { return e.size() == 3; }));
  EXPECT_TRUE(worker.running());
  worker.stop();
  EXPECT_EQ(events.get(), (std::vector<std::string>{"first started as FirstWorkerThre", "first stopped",
                                                    "second started as Second", "second stopped"}));
}

TEST(WorkerThread, StopJoinsTheRunItAskedToStopAndNotOneStartedMeanwhile) {
  // The first run's on_stop function runs on the stopping thread after the request and before
  // the wait: a start() on another thread lands exactly there. That start() waits for the first
  // run to end and begins a second run, which nobody asked to stop: the stop must return without
  // waiting for it, and the second run goes on until a stop of its own.
  WorkerThread worker;
  Watched<std::vector<std::string>> events;
  const auto body = [&](std::string name) {
    return [&events, name](WorkerContext& ctx) {
      events.update([&](auto& e) { e.push_back(name + " started"); });
      while (!ctx.pause_for(1h)) {
      }
      events.update([&](auto& e) { e.push_back(name + " stopped"); });
    };
  };
  worker.start(body("first"), {}, [&] {
    std::thread starter([&] { worker.start(body("second")); });
    starter.join();
  });
  ASSERT_TRUE(events.wait_until([](const auto& e) { return e.size() == 1; }));
  Watched<bool> returned{false};
  std::thread stopper([&] {
    worker.stop();
    returned.set(true);
  });
  const bool stop_returned = returned.wait_until([](bool r) { return r; });
  EXPECT_TRUE(stop_returned) << "stop() waits for the run that started after its request";
  if (!stop_returned) worker.request_stop();  // lets the stuck stop() end, so the test can report
  stopper.join();
  EXPECT_TRUE(events.wait_until([](const auto& e) { return e.size() >= 3; }));
  EXPECT_EQ(worker.running(), stop_returned);
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(events.get(),
            (std::vector<std::string>{"first started", "first stopped", "second started", "second stopped"}));
}

TEST(WorkerThread, StoppedOrDestroyedFromItsOwnBodyTheThreadEndsByItself) {
  // An owner stopped from a callback on its worker's thread cannot wait for that thread: the
  // thread is detached, sees the stop and ends; its context outlives the WorkerThread.
  struct Case {
    const char* what;
    bool destroy;
  };
  for (const Case c : {Case{"stop", false}, Case{"destroy", true}}) {
    SCOPED_TRACE(c.what);
    auto worker = std::make_unique<WorkerThread>();
    Watched<int> step{0};  // 1: the body may act, 2: it acted, 3: it ended
    Watched<bool> saw_stop{false};
    worker->start([&, destroy = c.destroy](WorkerContext& ctx) {
      step.wait_until([](int s) { return s == 1; });
      if (destroy) {
        worker.reset();
      } else {
        worker->stop();
      }
      step.set(2);
      saw_stop.set(ctx.stop_requested() && ctx.pause_for(1h));
      step.set(3);
    });
    step.set(1);
    ASSERT_TRUE(step.wait_until([](int s) { return s == 3; }));
    EXPECT_TRUE(saw_stop.get());
    if (worker) {
      EXPECT_FALSE(worker->running());  // nothing is held any more
      EXPECT_TRUE(worker->join_for(0ms));
    }
  }
}

TEST(WorkerThread, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    WorkerThread worker;
    worker.start([&](WorkerContext& ctx) {
      while (!ctx.pause_for(1h)) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace hand::core
