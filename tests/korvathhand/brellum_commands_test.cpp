// Tests of KorvathHand: finger and joint angle commands and reads, zero and tendon commands,
// status, health and readiness.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvath_brellum_test {
namespace {

// ------------------------------------------------------------------------------------------
// Angle commands and reads

TEST_F(KorvathHandBrellum, SetFingerAnglesChecksInOrder) {
  // Arguments are checked before any connection or enable state matters, so these throws come from
  // validation alone. The finger ID is checked before the angle count, so {-1, {1, 2}} reports the
  // ID, not the two angles.
  SimulatedKorvathHand hand;
  struct Case {
    int index;
    std::vector<double> angles;
    std::string message;
  };
  for (const Case& c :
       {Case{5, {1, 2, 3}, "无效的手指ID: 5，有效范围: 0-4"}, Case{-1, {1, 2}, "无效的手指ID: -1，有效范围: 0-4"},
        Case{0, {1, 2}, "角度列表必须包含3个值，当前: 2"}, Case{0, {1, 2, 3, 4}, "角度列表必须包含3个值，当前: 4"}}) {
    try {
      hand.set_finger_angles(c.index, c.angles);
      // Reached only when no exception came; the expected message names the failing case.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A "double" hand has fingers 0 to 9. So 9 passes the range check and, being disabled, yields a
  // result instead of a throw, while 10 is out of range.
  SimulatedKorvathHand both(HandType::KORVATH, "double");
  EXPECT_EQ(both.set_finger_angles(9, {1, 2, 3}), "disabled_finger_9");
  EXPECT_THROW(both.set_finger_angles(10, {1, 2, 3}), std::invalid_argument);
}

TEST_F(KorvathHandBrellum, DisabledFingerIsRefused) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  const int before = commands_sent(hand);
  int calls = 0;
  const auto result = hand.set_finger_angles(3, {1.0, 2.0, 3.0}, std::nullopt, [&](bool ok, const std::string& text) {
    ++calls;
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "手指 3 处于失能状态");
  });
  EXPECT_EQ(result, "disabled_finger_3");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(commands_sent(hand), before + 1);  // only the counting request itself
  // Tracked slots hold three per finger, with finger f joint j at 3f + j, so finger 3's first
  // joint is slot 9.
  EXPECT_EQ(hand.tracked_positions()[9], std::nullopt);
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 3 当前处于失能状态，无法发送运动命令")));
}

TEST_F(KorvathHandBrellum, EnabledFingerIsCommandedAndTracked) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  std::optional<std::string> reported;
  // On success, the callback's text is the same command id that the call returns.
  const auto id = hand.set_finger_angles(1, {5.0, 6.0, 7.5}, std::nullopt, [&](bool ok, const std::string& text) {
    if (ok) reported = text;
  });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(reported, id);
  // Finger 1's joints are tracked slots 3 to 5.
  EXPECT_EQ((Angles{hand.tracked_positions()[3], hand.tracked_positions()[4], hand.tracked_positions()[5]}),
            (Angles{5.0, 6.0, 7.5}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{5.0, 6.0, 7.5}));
  // Angles that are not finite are refused: nothing sent, nothing tracked.
  EXPECT_THROW(hand.set_finger_angles(1, {std::nan(""), 0.0, 0.0}), std::invalid_argument);
  EXPECT_THROW(hand.set_finger_angles(1, {INFINITY, 0.0, 0.0}), std::invalid_argument);
  // The refused calls left the earlier tracked record in place.
  EXPECT_EQ(hand.tracked_positions()[3], 5.0);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{5.0, 6.0, 7.5}));
}

// The simulated hand answers a command during its send; the answer reaches the callback just
// after the command's step, before the call returns. So from the callback another thread may
// command the finger or stop the hand, and the callback may wait for it: neither waits for the
// step. (A callback still waiting after 30 s is hung: the program ends with a message, since the
// hung thread cannot be joined.)
TEST_F(KorvathHandBrellum, ACommandsCallbackRunsAfterItsStep) {
  struct Case {
    const char* name;
    std::function<void(KorvathHand&)> other;
    Angles angles;  // the finger's angles and tracked angles afterwards
    bool enabled;
  };
  // Each case runs the other thread's call from inside the callback and waits for it. The command
  // case must be a real command, and its angles end up on the finger. The stop case disables the
  // finger and leaves the angles the first command set.
  const Case cases[] = {
      {"another thread's command to the finger",
       [](KorvathHand& hand) {
         const auto id = hand.set_finger_angles(1, {8.0, 9.0, 10.0});
         ASSERT_TRUE(id.has_value());
         // rfind from position 0 can only match at the start, so this checks that the id does not
         // begin with the prefix.
         EXPECT_EQ(id->rfind("disabled_finger_", 0), std::string::npos) << *id;
       },
       {8.0, 9.0, 10.0},
       true},
      {"another thread's emergency stop", [](KorvathHand& hand) { hand.emergency_stop(); }, {5.0, 6.0, 7.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedKorvathHand hand;
    connect_and_enable(hand);
    int calls = 0;
    const auto id = hand.set_finger_angles(1, {5.0, 6.0, 7.5}, std::nullopt, [&](bool ok, const std::string&) {
      ++calls;
      EXPECT_TRUE(ok);
      // The other call runs on its own thread, so a lock still held by the commanding call during
      // its callback would keep that thread waiting here.
      auto other = std::async(std::launch::async, [&] { c.other(hand); });
      if (other.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: it waits for the step whose callback waits for it (hung)\n", c.name);
        std::abort();
      }
      other.get();
    });
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->rfind("disabled_finger_", 0), std::string::npos) << *id;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), c.angles);
    EXPECT_EQ((Angles{hand.tracked_positions()[3], hand.tracked_positions()[4], hand.tracked_positions()[5]}),
              c.angles);
    // The emergency stop leaves finger 1 disabled, while the competing command leaves it enabled.
    EXPECT_EQ(hand.dorvane().get_finger_status(1)->is_enabled(), c.enabled);
  }
}

// set_joint_angle reads the finger's three current angles from the tracked record, replaces the
// one joint and sends all three. So joints 1 and 3 keep 1.0 and 3.0 here.
TEST_F(KorvathHandBrellum, SetJointAngleChangesOneJoint) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.set_finger_angles(2, {1.0, 2.0, 3.0});
  logs.clear();
  hand.set_joint_angle(FingerType::MIDDLE, JointType::JOINT_2, 20.0);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::MIDDLE), (Angles{1.0, 20.0, 3.0}));
  // Exactly four log lines in this order: the tracked read, the angles before and after the
  // change, then the confirmation.
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "使用跟踪位置获取手指 middle 角度: [1.0 2.0 3.0]"),
                                               line("INFO", "设置关节角度前的手指 middle 当前角度: [1.0, 2.0, 3.0]"),
                                               line("INFO", "设置关节角度后的手指 middle 当前角度: [1.0, 20.0, 3.0]"),
                                               line("INFO", "设置手指 middle 关节 joint_2 角度为: 20.0°")}));
  try {
    // A JointType value outside the enum is refused with the finger's name in the message.
    hand.set_joint_angle(FingerType::MIDDLE, static_cast<JointType>(7), 1.0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "无效的手指关节组合: middle");
  }
}

// On an unconnected hand the tracked angles are all None. The change fills only joint_1, and the
// disabled finger refuses the send with a warning. The confirmation line is still logged and
// nothing is thrown.
TEST_F(KorvathHandBrellum, SetJointAngleOnDisabledFingerOnlyLogs) {
  SimulatedKorvathHand hand;
  logs.clear();
  hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 5.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "使用跟踪位置获取手指 thumb 角度: [None None None]"),
                                               line("INFO", "设置关节角度前的手指 thumb 当前角度: [None, None, None]"),
                                               line("INFO", "设置关节角度后的手指 thumb 当前角度: [5.0, None, None]"),
                                               line("WARNING", "手指 0 当前处于失能状态，无法发送运动命令"),
                                               line("INFO", "设置手指 thumb 关节 joint_1 角度为: 5.0°")}));
}

// The finger is enabled but its other two joints are unknown, so no three-angle command can be
// built: the call throws and the record stays empty.
TEST_F(KorvathHandBrellum, SetJointAngleWithUnknownJointsSendsNothing) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.dorvane().update_finger_enabled(0, true);  // enabled, but no tracked positions
  EXPECT_THROW(hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 5.0), std::invalid_argument);
  EXPECT_EQ(hand.tracked_positions()[0], std::nullopt);
}

TEST_F(KorvathHandBrellum, Broadcasts) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  // An empty broadcast sends nothing and does not throw.
  hand.set_finger_angles_broadcast({});
  // The second entry has two angles and throws, yet the thumb's entry before it has already taken
  // effect, as the next line shows.
  EXPECT_THROW(hand.set_finger_angles_broadcast({{0, {1.0, 1.0, 1.0}}, {1, {1.0, 1.0}}}), std::invalid_argument);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::THUMB), (Angles{1.0, 1.0, 1.0}));
  try {
    hand.set_finger_angles_broadcast({{1, {1.0}}});
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "手指 1 的角度列表必须包含3个值，当前: 1");
  }
  // A simulated reading of finger 2's third joint, the joint that the broadcast map below leaves
  // out.
  hand.sim->simulate_joint_reading(2, 2, 4.0);  // read, not tracked
  JointAngleMap map;
  // Three joint entries on two fingers; the entries for one finger merge into a single command.
  hand::korvathhand::brellum::set_angle(map, {FingerType::MIDDLE, JointType::JOINT_1}, 11.0);
  hand::korvathhand::brellum::set_angle(map, {FingerType::INDEX, JointType::JOINT_2}, 22.0);
  hand::korvathhand::brellum::set_angle(map, {FingerType::MIDDLE, JointType::JOINT_2}, 12.0);
  const int before = commands_sent(hand);
  hand.set_joint_angles_broadcast(map);
  EXPECT_EQ(commands_sent(hand), before + 3);  // two finger commands and the counting request
  hand.sim->clear_simulated_readings();
  // Once the readings are cleared, the read shows the commanded angles. Middle's third joint holds
  // the 4.0 read before the broadcast, and the index finger's unset joints are 0.0.
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::MIDDLE), (Angles{11.0, 12.0, 4.0}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{0.0, 22.0, 0.0}));
}

TEST_F(KorvathHandBrellum, AngleReads) {
  SimulatedKorvathHand both(HandType::KORVATH, "double");
  initialise_state(both);
  ASSERT_TRUE(both.connect());
  both.init_hand_positions();
  // Finger k's first joint reads 100 + k, so each finger has a distinct value; finger 3 gives 103.
  for (int k = 0; k < 10; ++k) both.sim->simulate_joint_reading(k, 0, 100.0 + k);
  const auto all = both.get_all_finger_angles();
  ASSERT_EQ(all.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(all.at(k)[0], 100.0 + k) << k;  // the second hand's own angles
  // RING is finger 3, whose first joint was set to 103.
  EXPECT_EQ(both.get_joint_angle(FingerType::RING, JointType::JOINT_1), 103.0);
  // A reading cleared to nullopt reads back as nullopt, not zero.
  both.sim->simulate_joint_reading(3, 1, std::nullopt);
  EXPECT_EQ(both.get_joint_angle(FingerType::RING, JointType::JOINT_2), std::nullopt);
  EXPECT_THROW(both.get_joint_angle(FingerType::RING, static_cast<JointType>(9)), std::invalid_argument);
  try {
    both.get_finger_angles(10);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message gives the double hand's range, 0 to 9.
    EXPECT_EQ(std::string(e.what()), "无效的手指ID: 10，有效范围: 0-9");
  }
  std::array<std::optional<double>, 3> delivered{};
  EXPECT_TRUE(both.get_finger_angles(7, [&](bool ok, const auto& angles) {
    if (ok) delivered = angles;
  }));
  EXPECT_EQ(delivered[0], 0.0);
}

// ------------------------------------------------------------------------------------------
// Zero and tendons

TEST_F(KorvathHandBrellum, HandZeroAndTendons) {
  SimulatedKorvathHand hand(HandType::KORVATH, "double");
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.hand_zero();  // no finger is enabled: none is commanded, the record and flags stay
  EXPECT_TRUE(hand.sim->commands_received().empty());
  // Thirty slots, three for each of the ten fingers, all still unknown.
  EXPECT_EQ(hand.tracked_positions(), Angles(30, std::nullopt));
  EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(10, false));
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 9 当前处于失能状态，无法发送运动命令")));
  EXPECT_TRUE(logs.contains(line("INFO", "Hand zero command sent and tracked_positions reset to zero")));

  // rope_recv on one finger disables it. rope_tight on that finger enables it again and tightens
  // only its tendon.
  hand.rope_recv(FingerType::RING);
  EXPECT_FALSE(hand.dorvane().get_finger_status(3)->is_enabled());
  hand.rope_tight(FingerType::RING);
  EXPECT_TRUE(hand.sim->simulated_rope_tight(3));
  EXPECT_FALSE(hand.sim->simulated_rope_tight(2));
  EXPECT_TRUE(hand.dorvane().get_finger_status(3)->is_enabled());
  // One enabled finger does not make the hand enabled.
  EXPECT_FALSE(hand.is_hand_enabled());
  EXPECT_TRUE(logs.contains(line("INFO", "Rope tight command sent to ring")));
  hand.rope_recv(FingerType::RING);
  EXPECT_FALSE(hand.sim->simulated_rope_tight(3));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope recovery command sent to ring")));
  // With no finger named, the call covers all ten fingers and the hand becomes enabled.
  hand.rope_tight();
  EXPECT_TRUE(hand.is_hand_enabled());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hand.sim->simulated_rope_tight(i));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope tight command sent to all fingers")));
  hand.rope_recv();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(hand.sim->simulated_rope_tight(i));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope recovery command sent to all fingers")));
}

// hand_zero commands the enabled fingers only, like every motion command: a disabled finger
// stays where it is, and so does its tracked record.
TEST_F(KorvathHandBrellum, HandZeroCommandsTheEnabledFingers) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  ASSERT_TRUE(hand.set_finger_angles(1, {5.0, 6.0, 7.0}).has_value());
  ASSERT_TRUE(hand.set_finger_angles(2, {8.0, 9.0, 10.0}).has_value());
  hand.enable_finger(FingerType::MIDDLE, false);
  // Only commands after this point belong to hand_zero.
  const std::size_t before = hand.sim->commands_received().size();
  logs.clear();
  hand.hand_zero();
  const auto commands = hand.sim->commands_received();
  std::vector<int> zeroed;
  for (std::size_t k = before; k < commands.size(); ++k) {
    EXPECT_EQ(commands[k].command, CMD_TYPE::CMD_SET_REF);
    EXPECT_EQ(commands[k].angles, (std::array<double, 3>{0.0, 0.0, 0.0}));
    zeroed.push_back(commands[k].index);
  }
  // Finger 2, disabled above, is the one skipped.
  EXPECT_EQ(zeroed, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), Angles(3, 0.0));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::MIDDLE), (Angles{8.0, 9.0, 10.0}));
  // Fifteen zeros, except finger 2's slots 6 to 8, which keep 8, 9 and 10.
  auto expected = Angles(15, 0.0);
  expected[6] = 8.0;
  expected[7] = 9.0;
  expected[8] = 10.0;
  EXPECT_EQ(hand.tracked_positions(), expected);
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 2 当前处于失能状态，无法发送运动命令")));
  // Only the warning and the completion line come from the hand's logger.
  EXPECT_EQ(logs.messages(kLogger),
            (std::vector<std::string>{"手指 2 当前处于失能状态，无法发送运动命令",
                                      "Hand zero command sent and tracked_positions reset to zero"}));
}

TEST_F(KorvathHandBrellum, InitHandRunsEveryStep) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // init_hand on a connected hand enables it, tightens every tendon and zeros the fingers.
  hand.init_hand();
  EXPECT_TRUE(hand.initialized_positions());
  EXPECT_TRUE(hand.is_hand_enabled());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hand.sim->simulated_rope_tight(i));
  EXPECT_EQ(hand.tracked_positions(), Angles(15, 0.0));
  const auto messages = logs.messages(kLogger);
  // Enabling is logged twice, and zeroing is the last step.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Hand enabled"), 2);
  EXPECT_EQ(messages.back(), "Hand zero command sent and tracked_positions reset to zero");
}

// ------------------------------------------------------------------------------------------
// Status

TEST_F(KorvathHandBrellum, WaitForReady) {
  SimulatedKorvathHand hand;
  logs.clear();
  // A zero timeout fails at once and logs the timeout error.
  EXPECT_FALSE(hand.wait_for_ready(0.0));
  EXPECT_EQ(lines(), std::vector<std::string>{line("ERROR", "Hand ready timeout")});
  logs.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand.wait_for_ready(0.2));  // nothing is ready before connect
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Every finger ready by the motor layer while the hand state is UNINITIALIZED: no change.
  ASSERT_TRUE(hand.connect());
  logs.clear();
  // After connect every finger is ready by the motor layer, so the wait succeeds by the finger
  // path and logs so. The hand state stays UNINITIALIZED.
  EXPECT_TRUE(hand.wait_for_ready());
  EXPECT_EQ(lines(), std::vector<std::string>{line("INFO", "All fingers are ready")});
  EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);

  // With an initialised state the hand reaches READY. A second wait then succeeds through the hand
  // state and logs "Hand is ready" instead.
  SimulatedKorvathHand other;
  initialise_state(other);
  ASSERT_TRUE(other.connect());
  EXPECT_TRUE(other.wait_for_ready(5.0));
  EXPECT_EQ(other.get_hand_state(), HandState::READY);
  logs.clear();
  EXPECT_TRUE(other.wait_for_ready(5.0));
  EXPECT_EQ(lines(), std::vector<std::string>{line("INFO", "Hand is ready")});
  EXPECT_TRUE(other.is_hand_ready());
}

// Readiness by the fingers needs every finger: with one finger faulted (the first, a middle or
// the last) and the other four ready, the wait runs out; once that finger is ready again it ends.
TEST_F(KorvathHandBrellum, WaitForReadyNeedsEveryFinger) {
  for (int faulted : {0, 2, 4}) {
    SCOPED_TRACE(faulted);
    SimulatedKorvathHand hand;  // the hand state stays UNINITIALIZED: only the fingers count
    ASSERT_TRUE(hand.connect());
    hand.sim->simulate_status_frame(faulted, FingerState::FSM_FAULT,
                                    hand::korvathhand::motor::MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    // finger_status gives one raw state value per finger; only the faulted finger carries the
    // fault value.
    const auto raw = hand.finger_status();
    ASSERT_EQ(raw.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(raw[static_cast<std::size_t>(i)] == hand::korvathhand::motor::to_value(FingerState::FSM_FAULT),
                i == faulted)
          << i;
    }
    EXPECT_FALSE(hand.is_hand_ready());
    // Four ready fingers are not enough, so the wait runs out.
    EXPECT_FALSE(hand.wait_for_ready(0.2));
    hand.sim->simulate_status_frame(faulted, FingerState::FSM_READY,
                                    hand::korvathhand::motor::MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    EXPECT_TRUE(hand.wait_for_ready(5.0));
  }
}

TEST_F(KorvathHandBrellum, StatusSurface) {
  SimulatedKorvathHand hand;
  // Before connect the hand reports not ok and not connected, with no heartbeat yet.
  EXPECT_FALSE(hand.is_ok());
  const auto status = hand.get_connection_status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The keys come out in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "hand_side", "last_heartbeat", "heartbeat_timeout",
                                            "finger_status", "finger_error_code", "tracked_positions",
                                            "initialized_positions", "finger_initialized"}));
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["last_heartbeat"].is_null());
  // Fifteen tracked slots, three for each of five fingers.
  EXPECT_EQ(status["tracked_positions"].size(), 15u);
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  EXPECT_TRUE(hand.is_ok());
  EXPECT_EQ(hand.get_hand_health()["total_fingers"], 5);
  // After connect, health counts five fingers and the summary's state is connected.
  EXPECT_EQ(hand.get_state_summary()["hand_state"]["current_state"], "connected");

  const auto info = hand.get_finger_status_info();
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[1].first, "index");
  EXPECT_EQ(info[1].second, hand.dorvane().get_finger_status(1));  // live record, not a copy
  SimulatedKorvathHand both(HandType::KORVATH, "double");
  const auto both_info = both.get_finger_status_info();
  ASSERT_EQ(both_info.size(), 5u);
  // The double hand's info holds five entries whose records carry finger IDs 5 to 9.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(both_info[k].second->finger_id(), k + 5);
}

}  // namespace
}  // namespace korvath_brellum_test
