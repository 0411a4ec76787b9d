// Tests of KorvathHand: tracked positions and the zero bias, enabling the hand and its fingers,
// and the emergency stop against motions in flight on other threads.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvath_brellum_test {
namespace {

// ------------------------------------------------------------------------------------------
// Tracked positions

TEST_F(KorvathHandBrellum, InitHandPositionsWithAMissingValue) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.sim->simulate_joint_reading(0, 0, 12.5);
  hand.sim->simulate_joint_reading(1, 1, std::nullopt);
  logs.clear();
  hand.init_hand_positions();
  const auto tracked = hand.tracked_positions();
  EXPECT_EQ(tracked[0], 12.5);
  EXPECT_EQ(tracked[1], 0.0);
  EXPECT_EQ((Angles{tracked[3], tracked[4], tracked[5]}), Angles(3, std::nullopt));
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{true, false, true, true, true}));
  EXPECT_TRUE(logs.contains(line("INFO", "初始化跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 1 跟踪位置含无效值，保持空值并标记未初始化")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "finger_initialized = [True, False, True, True, True]")));
  EXPECT_TRUE(hand.dorvane().error_warning_system.warning_handler.get_all_warnings().empty());
}

TEST_F(KorvathHandBrellum, NonFiniteReadingIsNoPosition) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.sim->simulate_joint_reading(2, 2, std::nan(""));
  hand.init_hand_positions(2);
  EXPECT_FALSE(hand.finger_initialized()[2]);
  EXPECT_EQ(hand.tracked_positions()[8], std::nullopt);
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 2 跟踪位置含无效值，保持空值并标记未初始化")));
  EXPECT_FALSE(hand._set_finger_tracked_and_status(0, {1.0, INFINITY, 2.0}));
  EXPECT_EQ(hand.tracked_positions()[0], std::nullopt);
}

TEST_F(KorvathHandBrellum, InitHandPositionsFailureEmptiesAndWarns) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.init_hand_positions();
  ASSERT_TRUE(hand.initialized_positions());
  hand.sim->simulate_zero_bias_error("no bias");
  logs.clear();
  hand.init_hand_positions(2);  // only finger 2 changes
  auto tracked = hand.tracked_positions();
  for (int k = 0; k < 15; ++k) EXPECT_EQ(tracked[k].has_value(), k < 6 || k > 8) << k;
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{true, true, false, true, true}));
  const std::string message = "初始化跟踪位置失败，保持空值并标记未初始化: no bias";
  EXPECT_TRUE(logs.contains(line("INFO", "初始化手指 2 的跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("WARNING", message)));
  hand.init_hand_positions();  // the whole hand
  EXPECT_EQ(hand.tracked_positions(), Angles(15, std::nullopt));
  EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(5, false));
  const auto warnings = hand.dorvane().error_warning_system.warning_handler.get_all_warnings();
  ASSERT_EQ(warnings.size(), 1u);  // the same code, source and side fold into one record
  EXPECT_EQ(warnings[0]->code(), HandWarningCode::WARNING_CONFIG_DEFAULT_USED);
  EXPECT_EQ(warnings[0]->message(), message);
  EXPECT_EQ(warnings[0]->hand_side(), std::optional<std::string>("right"));
  EXPECT_EQ(warnings[0]->count(), 2);
  EXPECT_THROW(hand.init_hand_positions(5), std::invalid_argument);
}

TEST_F(KorvathHandBrellum, ResetAndGetTrackedPositions) {
  SimulatedKorvathHand hand;
  EXPECT_FALSE(hand.reset_tracked_positions());
  EXPECT_TRUE(logs.contains(line("ERROR", "未连接到设备，无法重置跟踪位置")));
  logs.clear();
  EXPECT_EQ(hand.get_tracked_positions(), Angles(15, std::nullopt));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "跟踪位置未初始化，尝试重置..."),
                                               line("ERROR", "未连接到设备，无法重置跟踪位置")}));
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.init_hand_positions();
  hand.sim->simulate_joint_reading(0, 1, 7.0);
  EXPECT_TRUE(hand.reset_tracked_positions());  // no new zero bias, the new reading
  EXPECT_EQ(hand.tracked_positions()[1], 7.0);
  logs.clear();
  auto copy = hand.get_tracked_positions();
  EXPECT_TRUE(logs.lines().empty());
  copy[1] = 99.0;
  EXPECT_EQ(hand.tracked_positions()[1], 7.0);
}

// ------------------------------------------------------------------------------------------
// Enabling and emergency stop

TEST_F(KorvathHandBrellum, EnableHandSkipsUnhealthyFingers) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.sim->simulate_status_frame(2, FingerState::FSM_FAULT,
                                  hand::korvathhand::motor::MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  ASSERT_FALSE(hand.dorvane().get_finger_status(2)->is_healthy());
  hand.sim->simulate_joint_reading(0, 0, 10.0);
  logs.clear();
  hand.enable_hand(true);
  EXPECT_TRUE(hand.is_hand_enabled());
  EXPECT_TRUE(logs.contains(line("DEBUG", fmt::format("enable_cmd: {}", static_cast<int>(CMD_TYPE::CMD_ENABLE)))));
  EXPECT_TRUE(logs.contains(line("INFO", "使能时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "使能时使用当前跟踪位置（未初始化手指用零位置）")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 0 使能，使用角度: [10.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 2 状态异常，跳过使能操作")));
  EXPECT_FALSE(logs.contains_message(kLogger, "手指 2 使能"));
  const auto raw = hand.finger_status();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(raw[i], static_cast<int>(i == 2 ? FingerState::FSM_FAULT : FingerState::FSM_RUN)) << i;
    EXPECT_EQ(hand.dorvane().get_finger_status(i)->is_enabled(), i != 2) << i;
  }
  EXPECT_EQ(hand.get_hand_state(), HandState::READY);
  EXPECT_TRUE(logs.contains(line("INFO", "Hand enabled")));
  hand.enable_hand(true);  // READY -> IDLE
  EXPECT_EQ(hand.get_hand_state(), HandState::IDLE);
  hand.enable_hand(false);  // IDLE: no disabling state
  EXPECT_EQ(hand.get_hand_state(), HandState::IDLE);
  EXPECT_FALSE(hand.is_hand_enabled());
  EXPECT_EQ(hand.finger_status()[2], static_cast<int>(FingerState::FSM_READY));  // disabled too
  EXPECT_TRUE(logs.contains(line("INFO", "手指 2 失能，使用角度: [0.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("INFO", "Hand disabled")));
}

TEST_F(KorvathHandBrellum, DisableFromReadyAndZeroBranch) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  logs.clear();
  hand.enable_hand(false);  // never initialised: no initialisation, zero branch
  EXPECT_FALSE(logs.contains(line("INFO", "使能时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 4 失能，使用零角度")));
  EXPECT_EQ(hand.get_hand_state(), HandState::NOT_READY);  // from CONNECTED
}

TEST_F(KorvathHandBrellum, EnableWithoutConnectionUsesZeroAngles) {
  SimulatedKorvathHand hand;
  hand.enable_hand(true);  // the zero bias fails without a connection
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 0 使能，使用零角度")));
  EXPECT_TRUE(hand.is_hand_enabled());
  EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);
}

TEST_F(KorvathHandBrellum, EmergencyStopClearsEveryFlag) {
  SimulatedKorvathHand hand(HandType::KORVATH, "double");
  hand.enable_hand(true);
  hand.emergency_stop();
  EXPECT_FALSE(hand.is_hand_enabled());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(hand.dorvane().get_finger_status(i)->is_enabled());
  EXPECT_TRUE(logs.contains_message("hand.korvathhand.tolvane", "不允许的状态转换: uninitialized -> emergency_stop"));
  EXPECT_TRUE(logs.contains(line("INFO", "Emergency stop command sent")));
}

// An emergency stop cannot be overtaken: a motion command on its way on another thread leaves
// before the stop or not at all. The stop's status frame of the finger takes a snapshot of its
// simulated joints, which nothing may move afterwards.
TEST_F(KorvathHandBrellum, NoMotionLeavesAfterTheEmergencyStop) {
  // A round whose index was refused before the stop (its enable skipped it while the online check
  // of a loaded machine counted it offline) shows nothing of the race; most rounds must show it.
  constexpr int kRounds = 100;
  int refused_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // What the monitoring callback uses outlives the hand, whose reports go on until it is gone.
    std::mutex mutex;
    std::optional<Angles> at_stop;
    std::atomic<bool> armed{false};
    SimulatedKorvathHand hand;
    connect_and_enable(hand);
    hand.dorvane().register_monitoring_callback(
        [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>& status) {
          if (finger != 1 || !armed || status->state() != FingerState::FSM_READY) return;
          const auto joints = hand.calculate_current_joint_positions(1);
          std::lock_guard lock(mutex);
          if (!at_stop) at_stop = joints;
        });
    hand.dorvane().enable_monitoring();
    std::atomic<int> sent{0};
    std::atomic<bool> refused{false};
    std::thread mover([&] {
      for (int n = 0;; ++n) {
        const auto result = hand.set_finger_angles(1, {0.0, n % 2 ? 10.0 : 20.0, 0.0});
        if (result && result->rfind("disabled_finger_", 0) == 0) break;
        ++sent;
      }
      refused = true;
    });
    while (sent < 3 && !refused) std::this_thread::yield();
    if (sent < 3) {
      mover.join();
      ++refused_rounds;
      continue;
    }
    armed = true;
    hand.emergency_stop();
    mover.join();
    armed = false;  // the callback reads the hand only while the round runs
    std::lock_guard lock(mutex);
    ASSERT_TRUE(at_stop.has_value());
    ASSERT_EQ(hand.calculate_current_joint_positions(1), *at_stop) << "a motion left after the stop";
  }
  EXPECT_LE(refused_rounds, kRounds / 2) << "rounds of " << kRounds << " whose index was refused before the stop";
}

// The zero command cannot overtake an emergency stop either: with hand_zero running on another
// thread, no set-reference command reaches the simulated hand after its stop.
TEST_F(KorvathHandBrellum, NoZeroCommandLeavesAfterTheEmergencyStop) {
  using Kind = hand::sim::KorvathSimCommand::Kind;
  int late_rounds = 0;
  for (int round = 0; round < 50; ++round) {
    SimulatedKorvathHand hand;
    connect_and_enable(hand);
    std::atomic<int> zeroed{0};
    std::atomic<bool> stopped{false};
    std::thread zeroer([&] {
      // One more zero after the stop has returned.
      for (bool last = false; !last; ++zeroed) {
        last = stopped;
        hand.hand_zero();
      }
    });
    while (zeroed < 1 + round % 3) std::this_thread::yield();
    hand.emergency_stop();
    stopped = true;
    zeroer.join();
    const auto commands = hand.sim->commands_received();
    const auto stop = std::find_if(commands.begin(), commands.end(),
                                   [](const auto& command) { return command.kind == Kind::EMERGENCY_STOP; });
    ASSERT_NE(stop, commands.end());
    late_rounds += std::any_of(stop, commands.end(), [](const auto& command) {
      return command.kind == Kind::FINGER_ANGLES && command.command == CMD_TYPE::CMD_SET_REF;
    });
  }
  EXPECT_EQ(late_rounds, 0) << "rounds of 50 in which a zero command followed the stop";
}

TEST_F(KorvathHandBrellum, EnableFinger) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.enable_finger(FingerType::INDEX, false);  // not initialised, disabling: no initialisation
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能手指 index")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 失能，使用零角度")));
  EXPECT_FALSE(hand.finger_initialized()[1]);
  logs.clear();
  hand.enable_finger(FingerType::INDEX);
  EXPECT_TRUE(logs.contains(line("INFO", "使能手指 index 时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "初始化手指 1 的跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("INFO", "使能手指 index 时使用当前跟踪位置")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 使能，使用角度: [0.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 已使能")));
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{false, true, false, false, false}));
  EXPECT_TRUE(hand.dorvane().get_finger_status(1)->is_enabled());
  EXPECT_FALSE(hand.is_hand_enabled());
}

// A link whose disable command of one finger does not go out: its send throws, as a write to a
// bus adapter that went away does. Every other command reaches the simulated hand behind it.
class DisableSendFails final : public PassThroughLink {
 public:
  static constexpr const char* kError = "link down: the disable was not sent";

  DisableSendFails(std::shared_ptr<KorvathSimHand> sim, int finger)
      : PassThroughLink(std::move(sim)), finger_(finger) {}
  int failed_sends() const { return failed_sends_; }

  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                               const std::optional<std::string>& hand_side, CMD_TYPE command,
                                               hand::korvathhand::motor::CommandCallback callback) override {
    if (index == finger_ && command == CMD_TYPE::CMD_EMERGENCY_STOP) {
      ++failed_sends_;
      throw std::runtime_error(kError);
    }
    return sim_->set_finger_angles(index, angles, hand_side, command, std::move(callback));
  }

 private:
  const int finger_;
  int failed_sends_ = 0;  // only the test's thread sends
};

// Holds the link of a controller and the simulated hand behind it: a base built before the
// controller, so that what its backend factory makes is kept.
struct FailingLinkOf {
  std::shared_ptr<KorvathSimHand> sim;
  std::shared_ptr<DisableSendFails> link;
};

class HandOnFailingLink : public FailingLinkOf, public KorvathHand {
 public:
  explicit HandOnFailingLink(int failing_finger)
      : KorvathHand(HandType::KORVATH, "right", std::nullopt,
                    [this, failing_finger](const std::string& side, const std::optional<hand::core::Record>&) {
                      sim = std::make_shared<KorvathSimHand>(side);
                      link = std::make_shared<DisableSendFails>(sim, failing_finger);
                      return link;
                    }) {}
};

// A disable whose send threw did not reach the finger: the call reports the failure (the link's
// exception) and the controller keeps the finger enabled, as it was, so that its motion commands
// still go out. With the whole hand, each finger is recorded disabled exactly when the hand
// received its disable.
TEST_F(KorvathHandBrellum, ADisableWhoseSendFailedLeavesTheFingerEnabled) {
  using Command = hand::sim::KorvathSimCommand;
  struct Case {
    const char* name;
    int failing;                     // the finger whose disable's send throws
    std::optional<FingerType> only;  // enable_finger(only, false); none: enable_hand(false)
    const char* done;                // the call's closing line, which a failed call never writes
  };
  for (const Case& c : {Case{"one finger", 1, FingerType::INDEX, "手指 index (ID: 1) 已失能"},
                        Case{"hand, first finger", 0, std::nullopt, "Hand disabled"},
                        Case{"hand, middle finger", 2, std::nullopt, "Hand disabled"},
                        Case{"hand, last finger", 4, std::nullopt, "Hand disabled"}}) {
    SCOPED_TRACE(c.name);
    HandOnFailingLink hand(c.failing);
    initialise_state(hand);
    ASSERT_TRUE(hand.connect());
    // Each finger enabled on its own: enable_hand would skip one that the online check of a
    // loaded machine counted offline.
    for (int i = 0; i < 5; ++i) hand.enable_finger(hand._get_finger_type(i), true);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(hand.dorvane().get_finger_status(i)->is_enabled()) << i;
    logs.clear();
    try {
      if (c.only) {
        hand.enable_finger(*c.only, false);
      } else {
        hand.enable_hand(false);
      }
      ADD_FAILURE() << "the failed disable was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), DisableSendFails::kError);
    }
    ASSERT_EQ(hand.link->failed_sends(), 1);
    const auto commands = hand.sim->commands_received();
    for (int i = 0; i < 5; ++i) {
      const bool disabled = std::any_of(commands.begin(), commands.end(), [&](const Command& command) {
        return command.index == i && command.command == CMD_TYPE::CMD_EMERGENCY_STOP;
      });
      EXPECT_EQ(hand.dorvane().get_finger_status(i)->is_enabled(), !disabled) << i;
    }
    EXPECT_TRUE(hand.dorvane().get_finger_status(c.failing)->is_enabled());
    EXPECT_FALSE(logs.contains(line("INFO", c.done)));
    // The finger still takes motion commands, and they reach it.
    const auto id = hand.set_finger_angles(c.failing, {4.0, 5.0, 6.0});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->rfind("disabled_finger_", 0), std::string::npos) << *id;
    EXPECT_EQ(hand.get_finger_angles_sync(hand._get_finger_type(c.failing)), (Angles{4.0, 5.0, 6.0}));
  }
}

// A switch whose send threw has left the motion guard: another thread's command to the finger
// and another thread's emergency stop, which wait for the steps in flight, are not kept waiting
// for it. Both go out and reach the hand. A call still waiting after 30 s is hung: the program
// ends with a message, since the hung thread cannot be joined.
TEST_F(KorvathHandBrellum, ASwitchWhoseSendFailedHoldsNoOtherThreadUp) {
  struct Case {
    const char* name;
    int failing;
    std::optional<FingerType> only;  // enable_finger(only, false); none: enable_hand(false)
  };
  for (const Case& c : {Case{"one finger", 1, FingerType::INDEX}, Case{"hand, middle finger", 2, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    HandOnFailingLink hand(c.failing);
    initialise_state(hand);
    ASSERT_TRUE(hand.connect());
    for (int i = 0; i < 5; ++i) hand.enable_finger(hand._get_finger_type(i), true);
    EXPECT_THROW(c.only ? hand.enable_finger(*c.only, false) : hand.enable_hand(false), std::runtime_error);
    ASSERT_EQ(hand.link->failed_sends(), 1);
    ASSERT_TRUE(hand.dorvane().get_finger_status(c.failing)->is_enabled());
    auto other = std::async(std::launch::async, [&] {
      const auto id = hand.set_finger_angles(c.failing, {4.0, 5.0, 6.0});
      hand.emergency_stop();
      return id;
    });
    if (other.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: another thread's command or stop waits for the failed switch (hung)\n", c.name);
      std::abort();
    }
    const auto id = other.get();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->rfind("disabled_finger_", 0), std::string::npos) << *id;
    EXPECT_EQ(hand.get_finger_angles_sync(hand._get_finger_type(c.failing)), (Angles{4.0, 5.0, 6.0}));
    const auto commands = hand.sim->commands_received();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const hand::sim::KorvathSimCommand& command) {
      return command.kind == hand::sim::KorvathSimCommand::Kind::EMERGENCY_STOP;
    }));
    EXPECT_FALSE(hand.dorvane().get_finger_status(c.failing)->is_enabled());
  }
}

}  // namespace
}  // namespace korvath_brellum_test
