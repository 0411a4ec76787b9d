// The whole-hand state machine used from several threads at once: every change is decided and
// recorded whole, the history stays bounded and consistent, and callbacks that call the machine
// again from several threads do not deadlock.
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hand/korvathhand/tolvane.hpp"
#include "tests/korvathhand/tolvane_parrow_test_util.hpp"
#include "tests/support/process_settings.hpp"

namespace {

using namespace hand::korvathhand::tolvane;
using S = HandState;

TEST(TolvaneStateMachineThreads, ConcurrentRequestsKeepStateAndHistoryConsistent) {
  hand::testing::init_korvathhand_test_logging();
  hand::testing::LogSettingsGuard log_settings;
  hand::lurvo::lurvo().set_script_level(hand::testing::kTolvaneLogger, "ERROR");
  HandStateMachine machine;
  for (HandState s : {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY, S::IDLE}) {
    ASSERT_TRUE(machine.transition_to(s));
  }
  std::atomic<int> state_calls{0};
  std::atomic<int> transition_calls{0};
  // Callbacks that read the machine and register more callbacks while other threads change it.
  for (HandState s : {S::IDLE, S::RUNNING, S::MOVING}) {
    machine.register_state_callback(s, [&](HandState entered) {
      ++state_calls;
      (void)machine.get_state_info();
      (void)machine.can_transition_to(entered);
    });
  }
  machine.register_transition_callback(S::IDLE, S::RUNNING, [&](HandState, HandState) {
    ++transition_calls;
    if (transition_calls.load() % 50 == 0) {
      machine.register_state_callback(S::WARNING, [](HandState) {});
    }
  });

  constexpr int kThreads = 4;
  constexpr int kRequests = 400;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<HandState> targets{S::RUNNING, S::IDLE, S::MOVING, S::IDLE, S::READY, S::IDLE};
      for (int i = 0; i < kRequests; ++i) {
        const HandState target = targets[static_cast<std::size_t>(i + t) % targets.size()];
        const HandState before = machine.current_state();
        if (before != target && machine.transition_to(target, fmt::format("t{}", t))) ++accepted;
        (void)machine.get_state_history(5);
        (void)machine.is_in_state(S::IDLE, S::RUNNING);
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto history = machine.get_state_history();
  ASSERT_LE(history.size(), HandStateMachine::kMaxHistory);
  if (accepted.load() + 7 <= static_cast<int>(HandStateMachine::kMaxHistory)) {
    EXPECT_EQ(history.size(), static_cast<std::size_t>(accepted.load() + 7));
  }
  // Every consecutive pair of entries is a change the table allows.
  for (std::size_t i = 1; i < history.size(); ++i) {
    EXPECT_TRUE(StateTransition::is_transition_allowed(history[i - 1].state, history[i].state))
        << name(history[i - 1].state) << " -> " << name(history[i].state);
  }
  EXPECT_EQ(history.back().state, machine.current_state());
  EXPECT_EQ(history[history.size() - 2].state, machine.previous_state());
  EXPECT_GT(state_calls.load(), 0);
}

}  // namespace
