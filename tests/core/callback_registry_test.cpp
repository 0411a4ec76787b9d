// Tests of the callback registry: order and handles, changes made during a walk, failures,
// the lifetime of registered callables, and unregistering while other threads are calling.
#include "hand/core/callback_registry.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/core/errors.hpp"

namespace hand::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Registry = CallbackRegistry<int>;
using Id = Registry::Id;
using Names = std::vector<std::string>;

// Polls `done` until it holds or a generous deadline has passed.
template <typename Pred>
bool eventually(Pred done, Clock::duration limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An `on_error` that keeps the texts of the failures it is handed.
struct Failures {
  std::vector<std::string> texts;
  void operator()(std::exception_ptr failure) { texts.push_back(exception_text(failure)); }
};

void no_failure_expected(std::exception_ptr failure) {
  ADD_FAILURE() << "unexpected callback failure: " << exception_text(failure);
}

// A registry whose callbacks record their names, each with an optional action run after it.
struct Walk {
  Registry registry;
  Names calls;
  std::map<std::string, Id> ids;

  Id add(const std::string& name, std::function<void()> action = {}) {
    const Id id = registry.add([this, name, action](int) {
      calls.push_back(name);
      if (action) action();
    });
    ids[name] = id;
    return id;
  }
  Names walk() {
    calls.clear();
    registry.call_all(no_failure_expected, 0);
    return calls;
  }
};

TEST(CallbackRegistry, CallsInRegistrationOrderUnderHandlesOfTheirOwn) {
  Registry registry;
  Names calls;
  const auto recorder = [&](std::string name) {
    return [&calls, name](int n) { calls.push_back(name + std::to_string(n)); };
  };
  const Id a = registry.add(recorder("a"));
  const Id b = registry.add(recorder("b"));
  const Id a_again = registry.add(recorder("a"));  // the same callable twice: two registrations
  EXPECT_NE(a, 0u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, a_again);
  EXPECT_EQ(registry.size(), 3u);

  Failures failures;
  registry.call_all(failures, 1);
  EXPECT_EQ(calls, (Names{"a1", "b1", "a1"}));

  EXPECT_TRUE(registry.remove(b));
  EXPECT_FALSE(registry.remove(b)) << "removed already";
  EXPECT_FALSE(registry.remove(0));
  EXPECT_FALSE(registry.remove(a_again + 100));
  EXPECT_EQ(registry.size(), 2u);
  calls.clear();
  registry.call_all(failures, 2);
  EXPECT_EQ(calls, (Names{"a2", "a2"}));

  registry.clear();
  EXPECT_TRUE(registry.empty());
  calls.clear();
  registry.call_all(failures, 3);
  EXPECT_TRUE(calls.empty());

  const Id c = registry.add(recorder("c"));
  EXPECT_GT(c, a_again) << "handles are never given again";
  registry.add(recorder("d"));
  const Id e = registry.replace_all(recorder("e"));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.remove(c));
  calls.clear();
  registry.call_all(failures, 4);
  EXPECT_EQ(calls, (Names{"e4"}));
  EXPECT_TRUE(registry.remove(e));
  EXPECT_TRUE(failures.texts.empty());
}

// The registered callable itself is called, not a copy of it: state it keeps lasts from one
// call to the next.
TEST(CallbackRegistry, CallsTheRegisteredCallableItself) {
  Registry registry;
  std::vector<int> seen;
  registry.add([&seen, count = 0](int) mutable { seen.push_back(++count); });
  registry.call_all(no_failure_expected, 0);
  registry.call_all(no_failure_expected, 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// Changes that callbacks make to their own registry while it walks, on the walking thread.
TEST(CallbackRegistry, ChangesMadeDuringAWalk) {
  struct Case {
    const char* name;
    std::function<void(Walk&)> setup;
    Names first_walk;
    Names second_walk;
  };
  const std::vector<Case> cases{
      {"a callback added during the walk is called in it",
       [](Walk& w) {
         auto added = std::make_shared<bool>(false);
         w.add("a", [&w, added] {
           if (!std::exchange(*added, true)) w.add("late");
         });
         w.add("b");
       },
       {"a", "b", "late"},
       {"a", "b", "late"}},
      {"a later callback removed during the walk is not called",
       [](Walk& w) {
         w.add("a", [&w] { w.registry.remove(w.ids["b"]); });
         w.add("b");
         w.add("c");
       },
       {"a", "c"},
       {"a", "c"}},
      {"a callback removes itself: no wait, never called again",
       [](Walk& w) {
         w.add("a", [&w] { EXPECT_TRUE(w.registry.remove(w.ids["a"])); });
         w.add("b");
       },
       {"a", "b"},
       {"b"}},
      {"a callback removes an earlier one",
       [](Walk& w) {
         w.add("a");
         w.add("b", [&w] { w.registry.remove(w.ids["a"]); });
       },
       {"a", "b"},
       {"b"}},
      {"clear from within ends the walk",
       [](Walk& w) {
         w.add("a", [&w] { w.registry.clear(); });
         w.add("b");
       },
       {"a"},
       {}},
      {"replace_all from within: the new callback runs in this walk",
       [](Walk& w) {
         w.add("a", [&w] { w.registry.replace_all([&w](int) { w.calls.push_back("new"); }); });
         w.add("b");
       },
       {"a", "new"},
       {"new"}},
      {"a nested walk removes the callback it was started from",
       [](Walk& w) {
         auto nested = std::make_shared<bool>(false);
         w.add("a", [&w, nested] {
           if (!std::exchange(*nested, true)) w.registry.call_all(no_failure_expected, 0);
         });
         w.add("b", [&w] { w.registry.remove(w.ids["a"]); });
       },
       {"a", "a", "b", "b"},
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    c.setup(w);
    EXPECT_EQ(w.walk(), c.first_walk);
    EXPECT_EQ(w.walk(), c.second_walk);
  }
}

TEST(CallbackRegistry, FailuresGoToTheOwnersHandlerAndTheWalkGoesOn) {
  Registry registry;
  Names calls;
  const Id thrower = registry.add([](int) { throw std::runtime_error("boom"); });
  registry.add([](int) { throw 7; });
  registry.add(Registry::Callback{});  // stored as given; fails when called
  registry.add([&](int) { calls.push_back("after"); });

  Failures failures;
  registry.call_all(failures, 0);
  EXPECT_EQ(failures.texts, (Names{"boom", "unknown error", "bad_function_call"}));
  EXPECT_EQ(calls, (Names{"after"}));

  // A handler that rethrows ends the walk; the registry stays consistent: the failed call is
  // not left under way (a removal would wait for it for ever), and the next walk is complete.
  calls.clear();
  EXPECT_THROW(registry.call_all([](std::exception_ptr e) { std::rethrow_exception(e); }, 0), std::runtime_error);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(registry.remove(thrower));
  failures.texts.clear();
  registry.call_all(failures, 0);
  EXPECT_EQ(failures.texts, (Names{"unknown error", "bad_function_call"}));
  EXPECT_EQ(calls, (Names{"after"}));
}

TEST(CallbackRegistry, UnregisteredCallablesGoOnceTheirLastCallHasEnded) {
  struct Probe {
    explicit Probe(bool* flag) : destroyed(flag) {}
    ~Probe() { *destroyed = true; }
    bool* destroyed;
  };
  Registry registry;
  Failures failures;

  bool idle_destroyed = false;
  auto idle_probe = std::make_shared<Probe>(&idle_destroyed);
  const Id idle = registry.add([idle_probe](int) {});
  idle_probe.reset();
  EXPECT_FALSE(idle_destroyed);
  registry.remove(idle);
  EXPECT_TRUE(idle_destroyed) << "a callable without a call under way goes at once";

  bool running_destroyed = false;
  auto running_probe = std::make_shared<Probe>(&running_destroyed);
  Id self = 0;
  self = registry.add([&registry, &self, &running_destroyed, running_probe](int) {
    EXPECT_TRUE(registry.remove(self));
    EXPECT_FALSE(running_destroyed) << "its captures live until the call returns";
  });
  running_probe.reset();
  registry.call_all(failures, 0);
  EXPECT_TRUE(running_destroyed);
  EXPECT_TRUE(failures.texts.empty());
}

TEST(CallbackRegistry, ACallbackMayDestroyItsRegistry) {
  auto owner = std::make_unique<Registry>();
  Names calls;
  owner->add([&](int) {
    calls.push_back("first");
    owner.reset();
  });
  owner->add([&](int) { calls.push_back("second"); });
  Registry* registry = owner.get();
  registry->call_all(no_failure_expected, 0);  // the walk touches nothing of the destroyed registry
  EXPECT_EQ(calls, (Names{"first"}));
  EXPECT_FALSE(owner);
}

// remove, clear, replace_all and the destructor return only once a call under way on another
// thread (the callback itself, or the owner's failure handler after it) has ended, so that what
// the callback uses may go right after them. The call stays inside for a short window and
// records whether the unregistering returned meanwhile.
TEST(CallbackRegistryThreads, UnregisteringWaitsOutACallUnderWayOnAnotherThread) {
  struct Unregister {
    const char* name;
    std::function<void(std::unique_ptr<Registry>&, Id)> run;
  };
  const std::vector<Unregister> ways{
      {"remove", [](std::unique_ptr<Registry>& r, Id id) { EXPECT_TRUE(r->remove(id)); }},
      {"clear", [](std::unique_ptr<Registry>& r, Id) { r->clear(); }},
      {"replace_all", [](std::unique_ptr<Registry>& r, Id) { r->replace_all([](int) {}); }},
      {"destructor", [](std::unique_ptr<Registry>& r, Id) { r.reset(); }},
  };
  for (const Unregister& way : ways) {
    for (const bool in_handler : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (in_handler ? ", in the failure handler" : ", in the callback"));
      auto registry = std::make_unique<Registry>();
      auto resource = std::make_unique<int>(0);  // used by the call; freed once unregistered
      std::atomic<bool> inside{false};
      std::atomic<bool> unregistered{false};
      std::atomic<bool> overlapped{false};
      std::atomic<int> calls{0};
      const auto stay_inside = [&] {
        inside = true;
        const auto until = Clock::now() + 100ms;
        while (Clock::now() < until) {
          if (unregistered) overlapped = true;
          std::this_thread::yield();
        }
        ++*resource;
      };
      const Id id = registry->add([&](int) {
        ++calls;
        if (!in_handler) return stay_inside();
        throw std::runtime_error("handled slowly");
      });
      Registry* walked = registry.get();
      std::thread walker([&] { walked->call_all([&](std::exception_ptr) { stay_inside(); }, 0); });
      ASSERT_TRUE(eventually([&] { return inside.load(); }));
      way.run(registry, id);
      unregistered = true;
      resource.reset();
      walker.join();
      EXPECT_FALSE(overlapped) << "returned while the call was under way";
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

// Walkers on two threads and a thread that keeps adding and removing callbacks: a removed
// callback is never called once remove has returned, the others keep being called, and nothing
// races (ThreadSanitizer).
TEST(CallbackRegistryThreads, RemovedCallbackIsNeverCalledAgainWhileOthersKeepWalking) {
  Registry registry;
  std::atomic<bool> stop{false};
  std::atomic<bool> removed{false};
  std::atomic<int> target_calls{0};
  std::atomic<int> late_calls{0};
  std::atomic<long> walks{0};
  std::atomic<long> churn_calls{0};
  const Id target = registry.add([&](int) {
    ++target_calls;
    if (removed) ++late_calls;
  });
  registry.add([](int) {});

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        registry.call_all(no_failure_expected, 0);
        ++walks;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      const Id id = registry.add([&](int) { ++churn_calls; });
      registry.remove(id);
    }
  });

  ASSERT_TRUE(eventually([&] { return target_calls.load() > 200; }));
  EXPECT_TRUE(registry.remove(target));
  removed = true;
  const long walks_at_removal = walks.load();
  EXPECT_TRUE(eventually([&] { return walks.load() > walks_at_removal + 200; }));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(registry.size(), 1u);
}

// Two threads inside the same callback both remove it from within: neither waits for the other
// (they would wait for ever), exactly one removal counts, and it is never called again.
TEST(CallbackRegistryThreads, TwoThreadsRemovingTheCallbackTheyAreInDoNotDeadlock) {
  Registry registry;
  std::atomic<int> inside{0};
  std::atomic<int> removals{0};
  std::atomic<int> calls{0};
  Id id = 0;
  id = registry.add([&](int) {
    ++calls;
    ++inside;
    EXPECT_TRUE(eventually([&] { return inside.load() >= 2; }));
    if (registry.remove(id)) ++removals;
  });
  std::thread first([&] { registry.call_all(no_failure_expected, 0); });
  std::thread second([&] { registry.call_all(no_failure_expected, 0); });
  first.join();
  second.join();
  EXPECT_EQ(removals.load(), 1);
  EXPECT_EQ(calls.load(), 2);
  registry.call_all(no_failure_expected, 0);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(registry.empty());
}

// A callback added on another thread while a walk is under way is called in that walk.
TEST(CallbackRegistryThreads, ACallbackAddedOnAnotherThreadJoinsAWalkUnderWay) {
  Registry registry;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> late_called{false};
  registry.add([&](int) {
    inside = true;
    EXPECT_TRUE(eventually([&] { return release.load(); }));
  });
  std::thread walker([&] { registry.call_all(no_failure_expected, 0); });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  registry.add([&](int) { late_called = true; });
  release = true;
  walker.join();
  EXPECT_TRUE(late_called.load());
}

}  // namespace
}  // namespace hand::core
