// Tests of the second family's hand controller KorvathHand over the simulated motor layer, with
// the real state manager, state machine and fault registry.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/korvathhand/brellum.hpp"
#include "hand/lurvo.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"

namespace {

using hand::korvathhand::brellum::CartesianAdmittanceResult;
using hand::korvathhand::brellum::FingerJoint;
using hand::korvathhand::brellum::FingerType;
using hand::korvathhand::brellum::GestureType;
using hand::korvathhand::brellum::JointAngleMap;
using hand::korvathhand::brellum::JointType;
using hand::korvathhand::brellum::KorvathHand;
using hand::korvathhand::motor::CMD_TYPE;
using hand::korvathhand::motor::FingerState;
using hand::korvathhand::parrow::HandErrorCode;
using hand::korvathhand::parrow::HandWarningCode;
using hand::korvathhand::tolvane::HandState;
using hand::utils::sarnoth::HandType;
using Angles = std::vector<std::optional<double>>;

// The logger whose lines the tests compare; captured lines have the form "logger - LEVEL -
// message", which line() rebuilds.
constexpr const char* kLogger = "hand.korvathhand.brellum";

// Builds one captured line of the controller's own logger, e.g. line("INFO", "Hand enabled") gives
// "hand.korvathhand.brellum - INFO - Hand enabled", so whole lines can be compared with lines().
std::string line(const char* level, const std::string& message) {
  return fmt::format("{} - {} - {}", kLogger, level, message);
}

// The number of motor-layer commands so far: the simulated layer numbers its command ids.
int commands_sent(KorvathHand& hand) {
  // Asks for finger 0's angles, which is itself a motor-layer command. Its id has the form
  // "cmd_N", and substr(4) skips the four characters "cmd_": "cmd_17" gives 17. Each call
  // therefore adds one, which is why the tests expect "before + k + 1".
  const auto id = hand.get_finger_angles(0);
  EXPECT_TRUE(id.has_value());
  // Gives -1 when there was no id; the EXPECT above has already recorded that failure.
  return id ? std::stoi(id->substr(4)) : -1;
}

// The range [deg] of each of a finger's three commanded joints: the kinematic model's limits of
// joints 1 to 3; the coupled fourth joint follows the third, so the third keeps within its
// limits too.
std::array<std::pair<double, double>, 3> commanded_joint_limits_deg() {
  // Each limit comes from the kinematic model in radians and is turned into degrees, so pi/2 gives
  // 90.
  const hand::korvathhand::quenlor::KV_ModifiedKinematics kin;
  const auto deg = [&](const char* joint) {
    // at() throws std::out_of_range if the model has no limit under that name.
    const auto [lower, upper] = kin.joint_limit_params.at(joint);
    return std::pair{lower * 180.0 / M_PI, upper * 180.0 / M_PI};
  };
  const auto [lo3, hi3] = deg("joint3");
  const auto [lo4, hi4] = deg("joint4");
  // The third range is the overlap of joint3's and joint4's ranges: lower bound is the larger
  // lower, upper the smaller upper. For example [-10, 50] and [0, 60] give [0, 50].
  return {deg("joint1"), deg("joint2"), std::pair{std::max(lo3, lo4), std::min(hi3, hi4)}};
}

// Each test gets a fresh LogCapture, so log checks see only what that test caused, apart from
// explicit clear() calls.
class KorvathHandBrellum : public ::testing::Test {
 protected:
  // DEBUG so that debug lines such as "enable_cmd: ..." are captured and can be checked; the
  // randomized test lowers this to ERROR for its volume of commands.
  void SetUp() override { hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::DEBUG); }

  // Moves the whole-hand state machine out of its initial state so that connect is accepted.
  static void initialise_state(KorvathHand& hand) {
    // The two transitions go one step at a time, in this order. Without them connect still
    // succeeds (WaitForReady), but the hand state stays UNINITIALIZED instead of reaching
    // CONNECTED.
    hand.dorvane().update_hand_state(HandState::INITIALIZING);
    hand.dorvane().update_hand_state(HandState::INITIALIZED);
  }

  // A connected hand whose fingers all hold tracked positions and are enabled.
  static void connect_and_enable(KorvathHand& hand) {
    initialise_state(hand);
    ASSERT_TRUE(hand.connect());
    // Enabling the whole hand first tries to initialise the tracked positions (see
    // EnableHandSkipsUnhealthyFingers), so after this every finger has tracked angles and runs.
    hand.enable_hand(true);
    ASSERT_TRUE(hand.is_hand_enabled());
  }

  // A snapshot of the captured lines of every logger, in the order they were written.
  std::vector<std::string> lines() const { return logs.lines(); }

  hand::testing::LogCapture logs;
};

// ------------------------------------------------------------------------------------------
// Construction

TEST_F(KorvathHandBrellum, ConstructionBySide) {
  // One side text with the finger count and the motor map it must select; the text is matched
  // regardless of case.
  struct Case {
    const char* side;
    int fingers;
    const hand::korvathhand::sarnoth::MotorMap* map;
  };
  // "double" and "DOUBLE" give ten fingers with the right hand's map; the second hand's fingers
  // are ids 5 to 9.
  for (const Case& c : {Case{"right", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"left", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_LEFT},
                        Case{"double", 10, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"RIGHT", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"DOUBLE", 10, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"Left", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_LEFT}}) {
    SCOPED_TRACE(c.side);
    // Each iteration builds a new hand and checks its own "initialized" line, so earlier
    // iterations' lines are dropped.
    logs.clear();
    KorvathHand hand(HandType::KORVATH, c.side);
    EXPECT_EQ(hand.num_fingers(), c.fingers);
    EXPECT_EQ(&hand.motor_map(), c.map);
    // Three commanded joints per finger: 15 slots for one hand, 30 for "double", all empty until
    // positions are initialised.
    EXPECT_EQ(hand.tracked_positions(), Angles(3 * c.fingers, std::nullopt));
    EXPECT_EQ(hand.joint_directions(), std::vector<int>(3 * c.fingers, 1));
    EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(c.fingers, false));
    EXPECT_FALSE(hand.initialized_positions());
    EXPECT_FALSE(hand.is_hand_enabled());
    EXPECT_TRUE(hand.admittance_last_q().empty());
    EXPECT_TRUE(hand.admittance_last_t().empty());
    // Only the selection of map and finger count ignores case; "RIGHT" is reported back as
    // "RIGHT".
    EXPECT_EQ(hand.hand_side(), c.side);  // the motor layer keeps the text as given
    EXPECT_EQ(hand.dorvane().num_fingers, c.fingers);
    EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);
    EXPECT_TRUE(logs.contains(line("INFO", std::string("KorvathHand ") + c.side + " initialized")));
  }
}

TEST_F(KorvathHandBrellum, DefaultsAndFingerLengths) {
  // Default construction is a KORVATH right hand.
  KorvathHand hand;
  EXPECT_EQ(hand.hand_type(), HandType::KORVATH);
  EXPECT_EQ(hand.hand_side(), "right");
  const auto& index = hand.finger_lengths().at(FingerType::INDEX);
  EXPECT_EQ(index.at(JointType::JOINT_1), 35);
  EXPECT_EQ(index.at(JointType::JOINT_2), 30);
  EXPECT_EQ(index.at(JointType::JOINT_3), 25);
  EXPECT_EQ(hand.finger_lengths().at(FingerType::MIDDLE).at(JointType::JOINT_1), 40);
  EXPECT_EQ(hand.finger_lengths().at(FingerType::THUMB).at(JointType::JOINT_3), 20);
  // Finger lengths depend neither on the hand type nor on the side.
  KorvathHand other(HandType::KORVATH_16, "left");
  EXPECT_EQ(other.hand_type(), HandType::KORVATH_16);
  EXPECT_EQ(other.finger_lengths(), hand.finger_lengths());
}

TEST_F(KorvathHandBrellum, UnsupportedSideIsRefused) {
  // The empty string and "r" are refused like "both"; only the three full names, in any case, are
  // accepted.
  for (const char* side : {"both", "r", ""}) {
    try {
      KorvathHand hand(HandType::KORVATH, side);
      ADD_FAILURE() << "no error for " << side;
    } catch (const std::invalid_argument& e) {
      // The message quotes the rejected text and lists the accepted values.
      EXPECT_EQ(std::string(e.what()),
                std::string("不支持的手部侧边: ") + side + "，支持的值: 'right', 'left', 'double'");
    }
  }
}

TEST_F(KorvathHandBrellum, InitializedPositionsNeedsEveryFinger) {
  KorvathHand hand;
  // Fingers 0 to 3 hold positions, yet initialized_positions() stays false until the fifth finger,
  // index 4, has them too.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(hand._set_finger_tracked_and_status(i, {1.0, 2.0, 3.0}));
    EXPECT_FALSE(hand.initialized_positions());
  }
  EXPECT_TRUE(hand._set_finger_tracked_and_status(4, {1.0, 2.0, 3.0}));
  EXPECT_TRUE(hand.initialized_positions());
}

// ------------------------------------------------------------------------------------------
// Connection

TEST_F(KorvathHandBrellum, ConnectSuccessStartsOnlineCheck) {
  KorvathHand hand(HandType::KORVATH, "left");
  initialise_state(hand);
  // Logging shows the online check runs at 1.0 s intervals with a 2.0 s time-out.
  EXPECT_TRUE(hand.connect(0.001));
  EXPECT_TRUE(hand.is_connected());
  EXPECT_EQ(hand.get_hand_state(), HandState::CONNECTED);
  const auto all = lines();
  // Position of the first matching line, or all.size() if none matches.
  const auto at = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) - all.begin(); };
  const auto a = at(line("INFO", "Connecting to KorvathHand left"));
  const auto b = at(line("INFO", "Connecting to KorvathHand left..."));
  const auto c = at(line("INFO", "Successfully connected to KorvathHand left"));
  // If a line is missing its position is all.size(), so a missing a, b or c makes one of these
  // comparisons fail; with all three present they must come in this order.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, static_cast<long>(all.size()));
  EXPECT_TRUE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用，检查间隔: 1.0s，超时时间: 2.0s"));
  // A second connect leaves the running check alone.
  logs.clear();
  // The state is already CONNECTED; the second connect succeeds without starting a second online
  // check.
  EXPECT_TRUE(hand.connect());
  EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用"));
  // Disconnecting both leaves CONNECTED for DISCONNECTED and stops the online check, each with its
  // own log line.
  hand.disconnect();
  EXPECT_FALSE(hand.is_connected());
  EXPECT_EQ(hand.get_hand_state(), HandState::DISCONNECTED);
  EXPECT_TRUE(logs.contains(line("INFO", "断开与KorvathHand的连接并禁用ID在线检查")));
  EXPECT_TRUE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已禁用"));
}

TEST_F(KorvathHandBrellum, ConnectFailureIsRecorded) {
  struct Case {
    bool raise;
    std::string message;
  };
  // The first case makes the base connect return false; the second makes it throw "bus is gone",
  // which the controller catches and reports as a failed connect.
  for (const Case& c : {Case{false, "父类连接失败"}, Case{true, "连接失败: bus is gone"}}) {
    SCOPED_TRACE(c.message);
    logs.clear();
    KorvathHand hand(HandType::KORVATH, "right",
                     hand::core::Record{{"simulate_connect_failure", !c.raise}});
    if (c.raise) hand.simulate_connect_error("bus is gone");
    initialise_state(hand);
    EXPECT_FALSE(hand.connect());
    EXPECT_FALSE(hand.is_connected());
    EXPECT_TRUE(logs.contains(line("ERROR", c.raise ? "Connection failed: bus is gone" : "父类连接失败")));
    // Either failure moves the hand to ERROR and records exactly one connection error, tagged with
    // the hand's side.
    EXPECT_EQ(hand.get_hand_state(), HandState::ERROR);
    const auto info = hand.dorvane().tolvane.get_state_info();
    // The recorded reason of the last state transition carries the thrown text when there was one.
    EXPECT_EQ(info["last_transition"]["reason"], c.raise ? "连接失败: bus is gone" : "连接失败");
    const auto errors = hand.dorvane().error_warning_system.error_handler.get_all_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->code(), HandErrorCode::ERROR_CONNECTION_FAILED);
    EXPECT_EQ(errors[0]->message(), c.message);
    EXPECT_EQ(errors[0]->hand_side(), std::optional<std::string>("right"));
    // A failed connect never starts the online check.
    EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用"));
  }
}

TEST_F(KorvathHandBrellum, DisconnectWithoutConnect) {
  KorvathHand hand;
  // Without a prior connect nothing changes: the state machine refuses the transition, and no
  // online check was running to stop.
  hand.disconnect();
  EXPECT_FALSE(hand.is_connected());
  EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);  // refused by the state machine
  EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已禁用"));
  EXPECT_TRUE(logs.contains_message("hand.korvathhand.tolvane", "不允许的状态转换: uninitialized -> disconnected"));
}

// An error callback that runs on the online-check thread may use the controller while the
// controller is being destroyed: the check thread must be stopped and joined before the
// controller's own members go.
TEST_F(KorvathHandBrellum, DestructionJoinsTheOnlineCheckBeforeMembersGo) {
  // A simulated hand without periodic frames: they stop after connecting.
  auto hand = std::make_unique<KorvathHand>(HandType::KORVATH, "right",
                                            hand::core::Record{{"simulate_report_period", 0.0}});
  // The simulated hand sends no periodic frames after connecting, so once its grace period has
  // passed the online check reports a finger as not responding, from the check's own thread.
  initialise_state(*hand);
  std::promise<void> entered;
  std::atomic<bool> first{true};
  std::atomic<std::size_t> slots_seen{0};
  // The callback reads the controller through a raw pointer, independent of the unique_ptr that
  // the main thread resets.
  KorvathHand* raw = hand.get();
  hand->dorvane().error_warning_system.error_handler.register_error_callback(
      [&, raw](const std::shared_ptr<hand::korvathhand::parrow::ErrorInfo>& error) {
        if (error->code() != HandErrorCode::ERROR_FINGER_NOT_RESPONDING) return;
        // Only the first report sleeps, giving hand.reset() on the main thread 300 ms in which to
        // start the destruction.
        if (first.exchange(false)) {
          entered.set_value();
          // Leaves the main thread time to start destroying the controller meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Reads the controller's tracked positions after the sleep; 15 (five fingers times three
        // joints) shows the members were still in place when the callback ran.
        slots_seen = raw->tracked_positions().size();
      });
  ASSERT_TRUE(hand->connect());  // frames stop after connecting: reported once the grace is over
  // Waits at most 30 s for the first report so that a hand that never reports fails instead of
  // hanging.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  hand.reset();
  EXPECT_EQ(slots_seen.load(), 15u);
}

// A frame that arrives while the controller is being destroyed: the motor layer's call into the
// state manager that already runs (here on the simulated hand's own reporting thread) is
// waited for before the state manager goes. The call watches a record that only the state
// manager keeps: it must not see it go.
TEST_F(KorvathHandBrellum, DestructionWaitsForFeedCallsInFlight) {
  auto hand = std::make_unique<KorvathHand>();
  initialise_state(*hand);
  // A weak pointer to a record that only the state manager owns; it expires exactly when the
  // manager goes.
  const std::weak_ptr<hand::korvathhand::dorvane::FingerStatus> kept_by_manager = hand->dorvane().get_finger_status(4);
  const auto main_thread = std::this_thread::get_id();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  std::atomic<bool> manager_gone_during_call{false};
  hand->dorvane().register_monitoring_callback(
      [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>&) {
        // Only the first report of finger 0 that arrives on a thread other than the main one, i.e.
        // on the reporting thread, takes part.
        if (finger != 0 || std::this_thread::get_id() == main_thread || !first.exchange(false)) return;
        entered.set_value();
        // Two seconds in which the destruction on the main thread could go ahead.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Polls the weak pointer every millisecond for up to 2 s; if it expires during the call,
        // the manager went while this feed call was running.
        while (std::chrono::steady_clock::now() < until) {
          if (kept_by_manager.expired()) {
            manager_gone_during_call = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  hand->dorvane().enable_monitoring();
  ASSERT_TRUE(hand->connect());
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The destruction must wait for the callback above to return before the state manager goes.
  hand.reset();
  // After the reset the manager has gone, so the record has gone too.
  EXPECT_TRUE(kept_by_manager.expired());
  EXPECT_FALSE(manager_gone_during_call.load());
}

// The simulated hand reports like a live one: long after the online check's grace period
// (2 s) and time-out (2 s) no finger is reported as not responding, and the hand still
// initialises, enables every finger and takes commands, without a frame feeder of the test's.
TEST_F(KorvathHandBrellum, SimulatedHandStaysOnlineWithoutAFeeder) {
  KorvathHand hand;
  initialise_state(hand);
  // The system clock, because last_update() is compared with it.
  const auto connected = std::chrono::system_clock::now();
  ASSERT_TRUE(hand.connect());
  // Status frames of every finger that arrived after the check had every reason to report.
  const auto late = connected + std::chrono::milliseconds(4500);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto all_late = [&] {
    for (int i = 0; i < 5; ++i) {
      if (hand.dorvane().get_finger_status(i)->last_update() < late) return false;
    }
    return true;
  };
  // Polls every 20 ms, for at most 30 s.
  while (!all_late() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_late()) << "no status frames 4.5 s after connecting";
  EXPECT_TRUE(hand.dorvane().error_warning_system.error_handler.get_all_errors().empty());
  hand.init_hand();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hand.dorvane().get_finger_status(i)->is_enabled()) << i;
  // Every finger reports health, with no error recorded, so the score is the full 100.
  EXPECT_EQ(hand.get_hand_health()["health_score"], 100);
  const auto id = hand.set_finger_angles(1, {1.0, 2.0, -3.0});
  ASSERT_TRUE(id.has_value());
  // A command that was sent returns an id beginning with "cmd_" rather than a "disabled_finger_"
  // text.
  EXPECT_EQ(id->rfind("cmd_", 0), 0u) << *id;
  EXPECT_TRUE(hand.is_ok());
}

TEST_F(KorvathHandBrellum, MixedCaseDoubleSideReachesAllTenFingers) {
  // "Double" in mixed case still gives ten fingers.
  KorvathHand hand(HandType::KORVATH, "Double");
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  EXPECT_EQ(hand.finger_status().size(), 10u);
  EXPECT_NO_THROW(hand.enable_hand(false));
  // Finger 9 is reached when disabling, with zero angles because its positions were never
  // initialised.
  EXPECT_TRUE(logs.contains(line("INFO", "手指 9 失能，使用零角度")));
}

// ------------------------------------------------------------------------------------------
// Lookups

TEST_F(KorvathHandBrellum, FingerAndJointLookups) {
  KorvathHand right;
  KorvathHand both(HandType::KORVATH, "Double");
  for (const std::string side : {"left", "double", "right"}) {
    // On this hand the side argument makes no difference to the finger index.
    EXPECT_EQ(right._get_finger_index(FingerType::THUMB, side), right._get_finger_index(FingerType::THUMB));
  }
  // On a double hand ids 5 to 9 map to the same finger types as 0 to 4: 7 minus 5 is 2, MIDDLE.
  EXPECT_EQ(both._get_finger_type(0), both._get_finger_type(5));
  EXPECT_EQ(both._get_finger_type(4), both._get_finger_type(9));
  EXPECT_EQ(both._get_finger_type(7), FingerType::MIDDLE);
  // Both 10 and -1 fall outside 0-9 and give the double hand's own message, which states that
  // range.
  for (int bad : {10, -1}) {
    try {
      both._get_finger_type(bad);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("无效的手指ID: {}，double手侧有效范围: 0-9", bad));
    }
  }
  // A single hand passes id 7 to the mapping module, which throws its own invalid_argument.
  EXPECT_THROW(right._get_finger_type(7), std::invalid_argument);  // the mapping module's own error
  EXPECT_EQ(right._get_joint_index(JointType::JOINT_3), 2);
  // The side argument does not change the right hand's motor id; a left hand's motor id differs
  // from the right hand's, so the hand's own map decides.
  EXPECT_EQ(right.get_motor_id(FingerType::INDEX, JointType::JOINT_1, "left"),
            right.get_motor_id(FingerType::INDEX, JointType::JOINT_1));
  KorvathHand left(HandType::KORVATH, "left");
  EXPECT_NE(left.get_motor_id(FingerType::INDEX, JointType::JOINT_1, "right"),
            right.get_motor_id(FingerType::INDEX, JointType::JOINT_1));
  // A joint value outside the enum's known joints gives no motor id instead of an error.
  EXPECT_EQ(right.get_motor_id(FingerType::INDEX, static_cast<JointType>(7)), std::nullopt);
}

// ------------------------------------------------------------------------------------------
// Tracked positions

TEST_F(KorvathHandBrellum, InitHandPositionsWithAMissingValue) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // Finger 0 joint 0 reads 12.5; finger 1 joint 1 has no reading.
  hand.simulate_joint_reading(0, 0, 12.5);
  hand.simulate_joint_reading(1, 1, std::nullopt);
  logs.clear();
  hand.init_hand_positions();
  const auto tracked = hand.tracked_positions();
  // Slot = 3 x finger + joint: slot 0 is finger 0 joint 0 (12.5), slot 1 is finger 0 joint 1,
  // which without a simulated reading reads 0.0.
  EXPECT_EQ(tracked[0], 12.5);
  EXPECT_EQ(tracked[1], 0.0);
  // Finger 1's slots 3 to 5 all stay empty, not just the joint without a reading: a finger is
  // taken whole or not at all.
  EXPECT_EQ((Angles{tracked[3], tracked[4], tracked[5]}), Angles(3, std::nullopt));
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{true, false, true, true, true}));
  EXPECT_TRUE(logs.contains(line("INFO", "初始化跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 1 跟踪位置含无效值，保持空值并标记未初始化")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "finger_initialized = [True, False, True, True, True]")));
  // The gap is only logged as a warning; no warning record is added.
  EXPECT_TRUE(hand.dorvane().error_warning_system.warning_handler.get_all_warnings().empty());
}

TEST_F(KorvathHandBrellum, NonFiniteReadingIsNoPosition) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // A NaN reading counts like a missing one: finger 2's slot 8 (3 x 2 + 2) stays empty.
  hand.simulate_joint_reading(2, 2, std::nan(""));
  hand.init_hand_positions(2);
  EXPECT_FALSE(hand.finger_initialized()[2]);
  EXPECT_EQ(hand.tracked_positions()[8], std::nullopt);
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 2 跟踪位置含无效值，保持空值并标记未初始化")));
  // A finger with an infinite angle is refused as a whole, and its slot 0 stays empty although the
  // other two values are finite.
  EXPECT_FALSE(hand._set_finger_tracked_and_status(0, {1.0, INFINITY, 2.0}));
  EXPECT_EQ(hand.tracked_positions()[0], std::nullopt);
}

TEST_F(KorvathHandBrellum, InitHandPositionsFailureEmptiesAndWarns) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.init_hand_positions();
  ASSERT_TRUE(hand.initialized_positions());
  hand.simulate_zero_bias_error("no bias");
  logs.clear();
  // With the zero bias failing, only finger 2's slots 6 to 8 are emptied; the other fingers keep
  // what the first initialisation gave them.
  hand.init_hand_positions(2);  // only finger 2 changes
  auto tracked = hand.tracked_positions();
  for (int k = 0; k < 15; ++k) EXPECT_EQ(tracked[k].has_value(), k < 6 || k > 8) << k;
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{true, true, false, true, true}));
  const std::string message = "初始化跟踪位置失败，保持空值并标记未初始化: no bias";
  EXPECT_TRUE(logs.contains(line("INFO", "初始化手指 2 的跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("WARNING", message)));
  // The whole-hand call empties all 15 slots and clears every flag.
  hand.init_hand_positions();  // the whole hand
  EXPECT_EQ(hand.tracked_positions(), Angles(15, std::nullopt));
  EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(5, false));
  const auto warnings = hand.dorvane().error_warning_system.warning_handler.get_all_warnings();
  ASSERT_EQ(warnings.size(), 1u);  // the same code, source and side fold into one record
  EXPECT_EQ(warnings[0]->code(), HandWarningCode::WARNING_CONFIG_DEFAULT_USED);
  EXPECT_EQ(warnings[0]->message(), message);
  EXPECT_EQ(warnings[0]->hand_side(), std::optional<std::string>("right"));
  // Both failures share code, source and side, so they fold into one record counted twice.
  EXPECT_EQ(warnings[0]->count(), 2);
  // A single hand has fingers 0 to 4; 5 is refused.
  EXPECT_THROW(hand.init_hand_positions(5), std::invalid_argument);
}

TEST_F(KorvathHandBrellum, ResetAndGetTrackedPositions) {
  KorvathHand hand;
  // Resetting needs a connection; without one it fails and logs an error.
  EXPECT_FALSE(hand.reset_tracked_positions());
  EXPECT_TRUE(logs.contains(line("ERROR", "未连接到设备，无法重置跟踪位置")));
  logs.clear();
  // Reading uninitialised positions first tries to reset them; that attempt fails, the two lines
  // come in this order, and 15 empty slots are returned.
  EXPECT_EQ(hand.get_tracked_positions(), Angles(15, std::nullopt));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "跟踪位置未初始化，尝试重置..."),
                                               line("ERROR", "未连接到设备，无法重置跟踪位置")}));
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  hand.init_hand_positions();
  // Finger 0 joint 1 (slot 1) now reads 7.0; a reset takes the new reading.
  hand.simulate_joint_reading(0, 1, 7.0);
  EXPECT_TRUE(hand.reset_tracked_positions());  // no new zero bias, the new reading
  EXPECT_EQ(hand.tracked_positions()[1], 7.0);
  logs.clear();
  // Once positions are initialised, reading them logs nothing and returns a copy: changing the
  // copy leaves the tracked slot at 7.0.
  auto copy = hand.get_tracked_positions();
  EXPECT_TRUE(logs.lines().empty());
  copy[1] = 99.0;
  EXPECT_EQ(hand.tracked_positions()[1], 7.0);
}

// ------------------------------------------------------------------------------------------
// Enabling and emergency stop

TEST_F(KorvathHandBrellum, EnableHandSkipsUnhealthyFingers) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // An over-heat fault makes finger 2 unhealthy before the hand is enabled.
  hand.simulate_status_frame(2, FingerState::FSM_FAULT, hand::korvathhand::motor::MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  ASSERT_FALSE(hand.dorvane().get_finger_status(2)->is_healthy());
  // Finger 0's joint 0 reads 10.0, which initialisation carries into the angles it is enabled
  // with.
  hand.simulate_joint_reading(0, 0, 10.0);
  logs.clear();
  hand.enable_hand(true);
  EXPECT_TRUE(hand.is_hand_enabled());
  EXPECT_TRUE(logs.contains(line("DEBUG", fmt::format("enable_cmd: {}", static_cast<int>(CMD_TYPE::CMD_ENABLE)))));
  EXPECT_TRUE(logs.contains(line("INFO", "使能时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "使能时使用当前跟踪位置（未初始化手指用零位置）")));
  // Enabling sends each finger its tracked angles; uninitialised joints would use zero.
  EXPECT_TRUE(logs.contains(line("INFO", "手指 0 使能，使用角度: [10.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 2 状态异常，跳过使能操作")));
  EXPECT_FALSE(logs.contains_message(kLogger, "手指 2 使能"));
  const auto raw = hand.finger_status();
  for (int i = 0; i < 5; ++i) {
    // Finger 2 was skipped, so it stays in FAULT while every other finger runs.
    EXPECT_EQ(raw[i], static_cast<int>(i == 2 ? FingerState::FSM_FAULT : FingerState::FSM_RUN)) << i;
    EXPECT_EQ(hand.dorvane().get_finger_status(i)->is_enabled(), i != 2) << i;
  }
  EXPECT_EQ(hand.get_hand_state(), HandState::READY);
  EXPECT_TRUE(logs.contains(line("INFO", "Hand enabled")));
  // A second enable moves the state on from READY to IDLE.
  hand.enable_hand(true);  // READY -> IDLE
  EXPECT_EQ(hand.get_hand_state(), HandState::IDLE);
  hand.enable_hand(false);  // IDLE: no disabling state
  EXPECT_EQ(hand.get_hand_state(), HandState::IDLE);
  EXPECT_FALSE(hand.is_hand_enabled());
  // Disabling reaches the faulted finger too, so it ends READY.
  EXPECT_EQ(hand.finger_status()[2], static_cast<int>(FingerState::FSM_READY));  // disabled too
  EXPECT_TRUE(logs.contains(line("INFO", "手指 2 失能，使用角度: [0.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("INFO", "Hand disabled")));
}

TEST_F(KorvathHandBrellum, DisableFromReadyAndZeroBranch) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  logs.clear();
  // Disabling never tries to initialise positions, so the zero angles are used.
  hand.enable_hand(false);  // never initialised: no initialisation, zero branch
  EXPECT_FALSE(logs.contains(line("INFO", "使能时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 4 失能，使用零角度")));
  // Disabling from CONNECTED leads to NOT_READY.
  EXPECT_EQ(hand.get_hand_state(), HandState::NOT_READY);  // from CONNECTED
}

TEST_F(KorvathHandBrellum, EnableWithoutConnectionUsesZeroAngles) {
  KorvathHand hand;
  // Without a connection the zero bias is unavailable, so positions stay uninitialised and zero
  // angles are sent.
  hand.enable_hand(true);  // the zero bias fails without a connection
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 0 使能，使用零角度")));
  // The enabled flag is set although the state machine stays UNINITIALIZED.
  EXPECT_TRUE(hand.is_hand_enabled());
  EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);
}

TEST_F(KorvathHandBrellum, EmergencyStopClearsEveryFlag) {
  KorvathHand hand(HandType::KORVATH, "double");
  hand.enable_hand(true);
  // Every one of the ten fingers' flags is cleared although the state machine refuses the
  // transition from uninitialized.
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
  // A race, so it is repeated 100 times, each round with a fresh hand.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    KorvathHand hand;
    connect_and_enable(hand);
    std::mutex mutex;
    std::optional<Angles> at_stop;
    std::atomic<bool> armed{false};
    hand.dorvane().register_monitoring_callback(
        [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>& status) {
          // Once armed, the first report of finger 1 in READY, the state the stop leaves it in,
          // takes a snapshot of its simulated joints.
          if (finger != 1 || !armed || status->state() != FingerState::FSM_READY) return;
          const auto joints = hand.calculate_current_joint_positions(1);
          std::lock_guard lock(mutex);
          if (!at_stop) at_stop = joints;
        });
    hand.dorvane().enable_monitoring();
    std::atomic<int> sent{0};
    std::thread mover([&] {
      // Alternates joint 2 between 10 and 20 so that each command moves the finger, until a
      // command is refused as disabled.
      for (int n = 0;; ++n) {
        const auto result = hand.set_finger_angles(1, {0.0, n % 2 ? 10.0 : 20.0, 0.0});
        if (result && result->rfind("disabled_finger_", 0) == 0) return;
        ++sent;
      }
    });
    while (sent < 3) std::this_thread::yield();
    armed = true;
    hand.emergency_stop();
    mover.join();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(at_stop.has_value());
    // Any command that got out after the stop would have moved the joints away from the snapshot.
    ASSERT_EQ(hand.calculate_current_joint_positions(1), *at_stop) << "a motion left after the stop";
  }
}

TEST_F(KorvathHandBrellum, EnableFinger) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // Disabling an uninitialised finger sends zero angles without initialising it.
  hand.enable_finger(FingerType::INDEX, false);  // not initialised, disabling: no initialisation
  EXPECT_TRUE(logs.contains(line("INFO", "跟踪位置未初始化，使用零位置使能手指 index")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 失能，使用零角度")));
  EXPECT_FALSE(hand.finger_initialized()[1]);
  logs.clear();
  // Enabling initialises this finger's positions first, then sends them.
  hand.enable_finger(FingerType::INDEX);
  EXPECT_TRUE(logs.contains(line("INFO", "使能手指 index 时位置未初始化，尝试初始化...")));
  EXPECT_TRUE(logs.contains(line("INFO", "初始化手指 1 的跟踪位置为考虑零点偏置的值...")));
  EXPECT_TRUE(logs.contains(line("INFO", "使能手指 index 时使用当前跟踪位置")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 使能，使用角度: [0.0, 0.0, 0.0]")));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 index (ID: 1) 已使能")));
  // Only finger 1 was initialised, and enabling one finger does not enable the hand.
  EXPECT_EQ(hand.finger_initialized(), (std::vector<bool>{false, true, false, false, false}));
  EXPECT_TRUE(hand.dorvane().get_finger_status(1)->is_enabled());
  EXPECT_FALSE(hand.is_hand_enabled());
}

// ------------------------------------------------------------------------------------------
// Angle commands and reads

TEST_F(KorvathHandBrellum, SetFingerAnglesChecksInOrder) {
  KorvathHand hand;
  struct Case {
    int index;
    std::vector<double> angles;
    std::string message;
  };
  // The finger id is checked before the list length: {-1, {1, 2}} reports the id although its
  // length is wrong too.
  for (const Case& c : {Case{5, {1, 2, 3}, "无效的手指ID: 5，有效范围: 0-4"},
                        Case{-1, {1, 2}, "无效的手指ID: -1，有效范围: 0-4"},
                        Case{0, {1, 2}, "角度列表必须包含3个值，当前: 2"},
                        Case{0, {1, 2, 3, 4}, "角度列表必须包含3个值，当前: 4"}}) {
    try {
      hand.set_finger_angles(c.index, c.angles);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  KorvathHand both(HandType::KORVATH, "double");
  // On a double hand 9 is a valid id; that finger is disabled, so the command is refused with a
  // text instead of an exception.
  EXPECT_EQ(both.set_finger_angles(9, {1, 2, 3}), "disabled_finger_9");
  EXPECT_THROW(both.set_finger_angles(10, {1, 2, 3}), std::invalid_argument);
}

TEST_F(KorvathHandBrellum, DisabledFingerIsRefused) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // The counter's own request adds one command, so only +1 is expected when nothing else is sent.
  const int before = commands_sent(hand);
  int calls = 0;
  // The callback runs once, with false and the disabled-finger text.
  const auto result = hand.set_finger_angles(3, {1.0, 2.0, 3.0}, std::nullopt, [&](bool ok, const std::string& text) {
    ++calls;
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "手指 3 处于失能状态");
  });
  EXPECT_EQ(result, "disabled_finger_3");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(commands_sent(hand), before + 1);  // only the counting request itself
  // Slot 9 (finger 3, joint 0) stays empty: a refused command is not tracked.
  EXPECT_EQ(hand.tracked_positions()[9], std::nullopt);
  EXPECT_TRUE(logs.contains(line("WARNING", "手指 3 当前处于失能状态，无法发送运动命令")));
}

TEST_F(KorvathHandBrellum, EnabledFingerIsCommandedAndTracked) {
  KorvathHand hand;
  connect_and_enable(hand);
  std::optional<std::string> reported;
  const auto id = hand.set_finger_angles(1, {5.0, 6.0, 7.5}, std::nullopt,
                                         [&](bool ok, const std::string& text) { if (ok) reported = text; });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(reported, id);
  // Finger 1 occupies slots 3 to 5.
  EXPECT_EQ((Angles{hand.tracked_positions()[3], hand.tracked_positions()[4], hand.tracked_positions()[5]}),
            (Angles{5.0, 6.0, 7.5}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{5.0, 6.0, 7.5}));
  // Angles that are not finite are refused: nothing sent, nothing tracked.
  EXPECT_THROW(hand.set_finger_angles(1, {std::nan(""), 0.0, 0.0}), std::invalid_argument);
  EXPECT_THROW(hand.set_finger_angles(1, {INFINITY, 0.0, 0.0}), std::invalid_argument);
  // The refused non-finite angles changed neither the tracked slot nor the finger's angles.
  EXPECT_EQ(hand.tracked_positions()[3], 5.0);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{5.0, 6.0, 7.5}));
}

TEST_F(KorvathHandBrellum, SetJointAngleChangesOneJoint) {
  KorvathHand hand;
  connect_and_enable(hand);
  hand.set_finger_angles(2, {1.0, 2.0, 3.0});
  logs.clear();
  // The other two joints keep their tracked values, 1.0 and 3.0; the finger is commanded with all
  // three.
  hand.set_joint_angle(FingerType::MIDDLE, JointType::JOINT_2, 20.0);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::MIDDLE), (Angles{1.0, 20.0, 3.0}));
  // The log order matters: angles before, angles after, then the final confirmation, all on the
  // controller's logger.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("INFO", "使用跟踪位置获取手指 middle 角度: [1.0 2.0 3.0]"),
                         line("INFO", "设置关节角度前的手指 middle 当前角度: [1.0, 2.0, 3.0]"),
                         line("INFO", "设置关节角度后的手指 middle 当前角度: [1.0, 20.0, 3.0]"),
                         line("INFO", "设置手指 middle 关节 joint_2 角度为: 20.0°")}));
  try {
    // A joint value outside the enum's known joints is refused, naming the finger.
    hand.set_joint_angle(FingerType::MIDDLE, static_cast<JointType>(7), 1.0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "无效的手指关节组合: middle");
  }
}

TEST_F(KorvathHandBrellum, SetJointAngleOnDisabledFingerOnlyLogs) {
  KorvathHand hand;
  logs.clear();
  // The thumb is disabled and nothing is connected: the new angles are only logged as [5.0, None,
  // None], and the refusal is logged before the confirmation line.
  hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 5.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("INFO", "使用跟踪位置获取手指 thumb 角度: [None None None]"),
                         line("INFO", "设置关节角度前的手指 thumb 当前角度: [None, None, None]"),
                         line("INFO", "设置关节角度后的手指 thumb 当前角度: [5.0, None, None]"),
                         line("WARNING", "手指 0 当前处于失能状态，无法发送运动命令"),
                         line("INFO", "设置手指 thumb 关节 joint_1 角度为: 5.0°")}));
}

TEST_F(KorvathHandBrellum, SetJointAngleWithUnknownJointsSendsNothing) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // The finger is marked enabled directly, but it holds no tracked positions.
  hand.dorvane().update_finger_enabled(0, true);  // enabled, but no tracked positions
  // With the other joints unknown no command can be formed; the call throws and nothing is
  // tracked.
  EXPECT_THROW(hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 5.0), std::invalid_argument);
  EXPECT_EQ(hand.tracked_positions()[0], std::nullopt);
}

TEST_F(KorvathHandBrellum, Broadcasts) {
  KorvathHand hand;
  connect_and_enable(hand);
  // An empty broadcast is accepted.
  hand.set_finger_angles_broadcast({});
  // Finger 0's entry took effect although the call threw on finger 1's two-value list.
  EXPECT_THROW(hand.set_finger_angles_broadcast({{0, {1.0, 1.0, 1.0}}, {1, {1.0, 1.0}}}), std::invalid_argument);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::THUMB), (Angles{1.0, 1.0, 1.0}));
  // The message is checked only if the call throws.
  try {
    hand.set_finger_angles_broadcast({{1, {1.0}}});
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "手指 1 的角度列表必须包含3个值，当前: 1");
  }
  hand.simulate_joint_reading(2, 2, 4.0);  // read, not tracked
  JointAngleMap map;
  // Two MIDDLE joints and one INDEX joint: grouped by finger, this is two finger commands.
  hand::korvathhand::brellum::set_angle(map, {FingerType::MIDDLE, JointType::JOINT_1}, 11.0);
  hand::korvathhand::brellum::set_angle(map, {FingerType::INDEX, JointType::JOINT_2}, 22.0);
  hand::korvathhand::brellum::set_angle(map, {FingerType::MIDDLE, JointType::JOINT_2}, 12.0);
  const int before = commands_sent(hand);
  hand.set_joint_angles_broadcast(map);
  EXPECT_EQ(commands_sent(hand), before + 3);  // two finger commands and the counting request
  hand.clear_simulated_readings();
  // Middle's unspecified joint 3 took the 4.0 read at the time of the broadcast, which stays after
  // the readings are cleared; index's unspecified joints are 0.0.
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::MIDDLE), (Angles{11.0, 12.0, 4.0}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{0.0, 22.0, 0.0}));
}

TEST_F(KorvathHandBrellum, AngleReads) {
  KorvathHand both(HandType::KORVATH, "double");
  initialise_state(both);
  ASSERT_TRUE(both.connect());
  both.init_hand_positions();
  // Finger k's joint 0 reads 100 + k on both hands' fingers.
  for (int k = 0; k < 10; ++k) both.simulate_joint_reading(k, 0, 100.0 + k);
  const auto all = both.get_all_finger_angles();
  ASSERT_EQ(all.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(all.at(k)[0], 100.0 + k) << k;  // the second hand's own angles
  // RING is finger 3, so its joint 1 reads 103.0.
  EXPECT_EQ(both.get_joint_angle(FingerType::RING, JointType::JOINT_1), 103.0);
  both.simulate_joint_reading(3, 1, std::nullopt);
  EXPECT_EQ(both.get_joint_angle(FingerType::RING, JointType::JOINT_2), std::nullopt);
  EXPECT_THROW(both.get_joint_angle(FingerType::RING, static_cast<JointType>(9)), std::invalid_argument);
  try {
    both.get_finger_angles(10);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The double hand's range 0-9 appears in the message.
    EXPECT_EQ(std::string(e.what()), "无效的手指ID: 10，有效范围: 0-9");
  }
  std::array<std::optional<double>, 3> delivered{};
  // With a callback the call returns true and hands the angles to the callback.
  EXPECT_TRUE(both.get_finger_angles(7, [&](bool ok, const auto& angles) { if (ok) delivered = angles; }));
  EXPECT_EQ(delivered[0], 0.0);
}

// ------------------------------------------------------------------------------------------
// Zero and tendons

TEST_F(KorvathHandBrellum, HandZeroAndTendons) {
  KorvathHand hand(HandType::KORVATH, "double");
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // Every one of the 30 slots becomes 0.0, even for disabled fingers, and the initialised flags
  // stay false.
  hand.hand_zero();  // disabled fingers get it too; flags stay
  EXPECT_EQ(hand.tracked_positions(), Angles(30, 0.0));
  EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(10, false));
  EXPECT_TRUE(logs.contains(line("INFO", "Hand zero command sent and tracked_positions reset to zero")));

  // Releasing a finger's tendon disables it.
  hand.rope_recv(FingerType::RING);
  EXPECT_FALSE(hand.dorvane().get_finger_status(3)->is_enabled());
  // Tightening a single finger enables it and tightens only that finger, without enabling the
  // hand.
  hand.rope_tight(FingerType::RING);
  EXPECT_TRUE(hand.simulated_rope_tight(3));
  EXPECT_FALSE(hand.simulated_rope_tight(2));
  EXPECT_TRUE(hand.dorvane().get_finger_status(3)->is_enabled());
  EXPECT_FALSE(hand.is_hand_enabled());
  EXPECT_TRUE(logs.contains(line("INFO", "Rope tight command sent to ring")));
  hand.rope_recv(FingerType::RING);
  EXPECT_FALSE(hand.simulated_rope_tight(3));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope recovery command sent to ring")));
  // Without a finger, tightening reaches all ten fingers and enables the hand.
  hand.rope_tight();
  EXPECT_TRUE(hand.is_hand_enabled());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hand.simulated_rope_tight(i));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope tight command sent to all fingers")));
  hand.rope_recv();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(hand.simulated_rope_tight(i));
  EXPECT_TRUE(logs.contains(line("INFO", "Rope recovery command sent to all fingers")));
}

TEST_F(KorvathHandBrellum, InitHandRunsEveryStep) {
  KorvathHand hand;
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  // init_hand initialises positions, enables, tightens tendons and ends with the hand zero.
  hand.init_hand();
  EXPECT_TRUE(hand.initialized_positions());
  EXPECT_TRUE(hand.is_hand_enabled());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hand.simulated_rope_tight(i));
  EXPECT_EQ(hand.tracked_positions(), Angles(15, 0.0));
  const auto messages = logs.messages(kLogger);
  // "Hand enabled" appears twice: the hand is enabled twice in the course of init_hand.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Hand enabled"), 2);
  // The zero comes last, which is why every slot ends at 0.0.
  EXPECT_EQ(messages.back(), "Hand zero command sent and tracked_positions reset to zero");
}

// ------------------------------------------------------------------------------------------
// Status

TEST_F(KorvathHandBrellum, WaitForReady) {
  KorvathHand hand;
  logs.clear();
  // A zero time-out fails at once, with exactly one error line.
  EXPECT_FALSE(hand.wait_for_ready(0.0));
  EXPECT_EQ(lines(), std::vector<std::string>{line("ERROR", "Hand ready timeout")});
  logs.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand.wait_for_ready(0.2));  // nothing is ready before connect
  // A non-zero time-out waits its whole length before failing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Every finger ready by the motor layer while the hand state is UNINITIALIZED: no change.
  ASSERT_TRUE(hand.connect());
  logs.clear();
  // After connect every finger is ready, so the wait succeeds, but without the state steps the
  // hand state does not move.
  EXPECT_TRUE(hand.wait_for_ready());
  EXPECT_EQ(lines(), std::vector<std::string>{line("INFO", "All fingers are ready")});
  EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);

  KorvathHand other;
  initialise_state(other);
  ASSERT_TRUE(other.connect());
  // With the state steps done, waiting leads the hand to READY.
  EXPECT_TRUE(other.wait_for_ready(5.0));
  EXPECT_EQ(other.get_hand_state(), HandState::READY);
  logs.clear();
  EXPECT_TRUE(other.wait_for_ready(5.0));
  // Once READY, a further wait only reports that the hand is ready.
  EXPECT_EQ(lines(), std::vector<std::string>{line("INFO", "Hand is ready")});
  EXPECT_TRUE(other.is_hand_ready());
}

TEST_F(KorvathHandBrellum, StatusSurface) {
  KorvathHand hand;
  EXPECT_FALSE(hand.is_ok());
  const auto status = hand.get_connection_status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The keys and their order are part of the status record.
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "hand_side", "last_heartbeat", "heartbeat_timeout",
                                            "finger_status", "finger_error_code", "tracked_positions",
                                            "initialized_positions", "finger_initialized"}));
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["last_heartbeat"].is_null());
  // The tracked positions have one entry per slot, 15 for one hand.
  EXPECT_EQ(status["tracked_positions"].size(), 15u);
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  EXPECT_TRUE(hand.is_ok());
  EXPECT_EQ(hand.get_hand_health()["total_fingers"], 5);
  EXPECT_EQ(hand.get_state_summary()["hand_state"]["current_state"], "connected");

  const auto info = hand.get_finger_status_info();
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[1].first, "index");
  // The pair holds the state manager's own shared record, the same pointer, not a copy.
  EXPECT_EQ(info[1].second, hand.dorvane().get_finger_status(1));  // live record, not a copy
  KorvathHand both(HandType::KORVATH, "double");
  const auto both_info = both.get_finger_status_info();
  // A double hand lists five fingers, those of the second hand, ids 5 to 9.
  ASSERT_EQ(both_info.size(), 5u);
  // k + 5 is the id on the second hand of the finger at list position k.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(both_info[k].second->finger_id(), k + 5);
}

// ------------------------------------------------------------------------------------------
// Gestures, interpolation, planar model

TEST_F(KorvathHandBrellum, GestureTable) {
  KorvathHand hand;
  struct Case {
    GestureType gesture;
    FingerType special;
    double special_angle;
    double other_angle;
  };
  // For each gesture, one finger's angle and the angle of every other finger; e.g. POINT gives
  // INDEX 0.0 and every other joint 20.0.
  for (const Case& c : {Case{GestureType::OPEN_HAND, FingerType::THUMB, 0.0, 0.0},
                        Case{GestureType::CLOSED_FIST, FingerType::THUMB, 10.0, 10.0},
                        Case{GestureType::POINT, FingerType::INDEX, 0.0, 20.0},
                        Case{GestureType::THUMBS_UP, FingerType::THUMB, 0.0, 10.0}}) {
    const auto map = hand._get_gesture_angles(c.gesture);
    ASSERT_EQ(map.size(), 15u);
    // Entries run finger by finger: entry k is finger k / 3, joint k % 3, so entry 4 is the second
    // finger's second joint.
    for (std::size_t k = 0; k < map.size(); ++k) {
      EXPECT_EQ(map[k].first.finger, hand::korvathhand::sarnoth::kAllFingers[k / 3]);
      EXPECT_EQ(map[k].first.joint, hand::korvathhand::sarnoth::kAllJoints[k % 3]);
      EXPECT_EQ(map[k].second, map[k].first.finger == c.special ? c.special_angle : c.other_angle);
    }
  }
  // An unknown gesture gives no entries, and performing it reads and sends nothing.
  EXPECT_TRUE(hand._get_gesture_angles(static_cast<GestureType>(42)).empty());
  hand.perform_gesture(static_cast<GestureType>(42));  // nothing read, nothing sent
}

TEST_F(KorvathHandBrellum, PerformGestureMovesTheHand) {
  KorvathHand hand;
  connect_and_enable(hand);
  const int before = commands_sent(hand);
  hand.perform_gesture(GestureType::POINT, 0.1, 0.0);  // 10 steps without waits
  // Steps 0 to 10 are 11 broadcasts of five fingers each, 55 commands, plus the counter's own
  // request.
  EXPECT_EQ(commands_sent(hand), before + 11 * 5 + 1);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{0.0, 0.0, 0.0}));
  // The motion ends at the POINT gesture: index 0.0, little 20.0.
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::LITTLE), (Angles{20.0, 20.0, 20.0}));
  EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 0.5, std::nan("")), std::invalid_argument);
  EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 0.5, INFINITY), std::invalid_argument);
  const int sent = commands_sent(hand);
  // A negative delay fails only once the first broadcast (five commands) has been sent.
  EXPECT_THROW(hand.perform_gesture(GestureType::OPEN_HAND, 0.5, -1.0), std::invalid_argument);
  EXPECT_EQ(commands_sent(hand), sent + 5 + 1);  // the first broadcast, then the wait fails
}

TEST_F(KorvathHandBrellum, InterpolationSteps) {
  KorvathHand hand;
  connect_and_enable(hand);
  JointAngleMap target;
  hand::korvathhand::brellum::set_angle(target, {FingerType::RING, JointType::JOINT_3}, 10.0);
  int before = commands_sent(hand);
  hand.interpolate_to_position(target, 4, 0.0);
  // Four steps send steps 0 to 4, five commands to the one finger in the target, plus one counting
  // request.
  EXPECT_EQ(commands_sent(hand), before + 5 + 1);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::RING), (Angles{0.0, 0.0, 10.0}));
  // Ring's joint 3 is slot 11 (3 x 3 + 2).
  EXPECT_EQ(hand.tracked_positions()[11], 10.0);

  before = commands_sent(hand);
  try {
    // Zero steps throws "division by zero".
    hand.interpolate_to_position(target, 0, 0.0);
    ADD_FAILURE();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "division by zero");
  }
  // Negative steps send nothing and throw nothing.
  hand.interpolate_to_position(target, -3, 0.0);
  EXPECT_EQ(commands_sent(hand), before + 1);  // neither sent anything

  const auto start = std::chrono::steady_clock::now();
  // An empty target still sleeps between steps: 5 x 0.02 s = 100 ms at least.
  hand.interpolate_to_position({}, 5, 0.02);  // still waits steps x delay
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // Ring's joint 3 has no reading, so the start angles cannot be formed.
  hand.simulate_joint_reading(3, 2, std::nullopt);
  before = commands_sent(hand);
  // The TypeError comes before any command; only the counting request is added.
  EXPECT_THROW(hand.interpolate_to_position(target, 2, 0.0), hand::core::TypeError);
  EXPECT_EQ(commands_sent(hand), before + 1);
}

TEST_F(KorvathHandBrellum, PlanarKinematics) {
  KorvathHand hand;
  connect_and_enable(hand);
  struct Case {
    std::vector<double> angles;
    double x;
    double y;
  };
  // Middle's links sum to 105 with the first 40 long: all zero gives (105, 0); joint 1 at 90 turns
  // the whole finger to (0, 105); joint 2 at 90 leaves 40 along x and turns the remaining 65 to y.
  for (const Case& c : {Case{{0, 0, 0}, 105.0, 0.0}, Case{{90, 0, 0}, 0.0, 105.0}, Case{{0, 90, 0}, 40.0, 65.0}}) {
    hand.set_finger_angles(2, c.angles);
    const auto [x, y] = hand.forward_kinematics(FingerType::MIDDLE);
    EXPECT_NEAR(x, c.x, 1e-9);
    EXPECT_NEAR(y, c.y, 1e-9);
  }
  struct Ik {
    double x, y, j1;
  };
  // Joint 1 is the direction of (x, y) in degrees: (0, 10) gives 90, (-10, 0) gives 180, (1000,
  // 1000) gives 45, and the origin gives 0.
  for (const Ik& c : {Ik{10, 0, 0.0}, Ik{0, 10, 90.0}, Ik{-10, 0, 180.0}, Ik{0, -10, -90.0}, Ik{0, 0, 0.0},
                      Ik{1000, 1000, 45.0}}) {
    const auto angles = hand.inverse_kinematics(FingerType::THUMB, c.x, c.y);
    ASSERT_EQ(angles.size(), 3u);
    EXPECT_EQ(angles[0].first, JointType::JOINT_1);
    EXPECT_DOUBLE_EQ(angles[0].second, c.j1);
    // For every case here joints 2 and 3 come out as 45 and 30.
    EXPECT_EQ(angles[1], std::make_pair(JointType::JOINT_2, 45.0));
    EXPECT_EQ(angles[2], std::make_pair(JointType::JOINT_3, 30.0));
  }
  // A finger value outside the known fingers throws out_of_range.
  EXPECT_THROW(hand.inverse_kinematics(static_cast<FingerType>(9), 1, 1), std::out_of_range);

  int before = commands_sent(hand);
  // Over 0.03 s the move takes one step, which costs two broadcasts of the one finger.
  hand.move_finger_to_position(FingerType::INDEX, 0, 10, 0.03);  // one step: two broadcasts
  EXPECT_EQ(commands_sent(hand), before + 2 + 1);
  const auto index = hand.get_finger_angles_sync(FingerType::INDEX);
  // The target (0, 10) points joint 1 at 90.
  EXPECT_NEAR(*index[0], 90.0, 1e-9);
  EXPECT_EQ(index[1], 45.0);
  EXPECT_EQ(index[2], 30.0);
  before = commands_sent(hand);
  // 0.019 s throws domain_error before any command is sent.
  EXPECT_THROW(hand.move_finger_to_position(FingerType::INDEX, 0, 10, 0.019), std::domain_error);
  EXPECT_EQ(commands_sent(hand), before + 1);

  // Middle's joint 1 has no reading, so its position cannot be computed.
  hand.simulate_joint_reading(2, 0, std::nullopt);
  EXPECT_THROW(hand.forward_kinematics(FingerType::MIDDLE), hand::core::TypeError);
}

// ------------------------------------------------------------------------------------------
// Admittance control

TEST_F(KorvathHandBrellum, JointAdmittanceRefusedWhenDisabled) {
  KorvathHand hand;
  logs.clear();
  try {
    hand.joint_admittance_control_step(FingerType::INDEX, "Touch01");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "手部未使能，无法执行导纳控制");
  }
  // The Cartesian step is refused the same way when the hand is not enabled.
  EXPECT_THROW(hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", Eigen::VectorXd::Zero(6)),
               std::runtime_error);
  // Neither refusal logs anything.
  EXPECT_TRUE(lines().empty());
}

TEST_F(KorvathHandBrellum, JointAdmittanceForceDemand) {
  KorvathHand hand;
  connect_and_enable(hand);
  struct Case {
    FingerType finger;
    double magnitude;
    double fz;
  };
  // Tactile magnitude per finger and the z force each gives; every other component of F_ext stays
  // zero.
  for (const Case& c : {Case{FingerType::INDEX, 10, 1000.0}, Case{FingerType::THUMB, 12, -200.0},
                        Case{FingerType::MIDDLE, 28, 0.0}, Case{FingerType::RING, 2.9, 0.0},
                        Case{FingerType::RING, 3.0, 0.0}, Case{FingerType::LITTLE, 20, 0.0},
                        Case{FingerType::LITTLE, 25, 0.0}, Case{FingerType::THUMB, 4, 300.0}}) {
    SCOPED_TRACE(c.magnitude);
    hand.simulate_tactile("Touch01", {{0.0, 0.0, c.magnitude}});
    const auto result = hand.joint_admittance_control_step(c.finger, "Touch01", std::nullopt, 0.02, 0.0);
    EXPECT_EQ(result.F_ext, (std::vector<double>{0, 0, c.fz, 0, 0, 0}));
    // The time step passed in is reported unchanged, even zero.
    EXPECT_EQ(result.dt, 0.0);
  }
  hand.simulate_tactile("Touch01", {{0.0, 0.0, 10.0}});
  // Magnitude 10 on the index gives 1000 in z, with a 0.01 s step.
  const auto index = hand.joint_admittance_control_step(FingerType::INDEX, "Touch01", std::nullopt, 0.02, 0.01);
  ASSERT_EQ(index.joint_velocities.size(), 4u);
  EXPECT_NEAR(index.joint_velocities[0], 0.0, 1e-12);
  // Joint 2 moves 1.0 rad/s x 0.01 s = 0.01 rad, about 0.573 degrees.
  EXPECT_NEAR(index.joint_velocities[1], 1.0, 1e-12);
  EXPECT_NEAR(index.joint_velocities[2], 5.0, 1e-12);
  EXPECT_NEAR(index.joint_velocities[3], 0.0, 1e-12);
  EXPECT_NEAR(index.q_cmd_deg[1], 0.01 * 180.0 / M_PI, 1e-9);
  EXPECT_NEAR(index.q_dot_cmd_deg_s[2], 5.0 * 180.0 / M_PI, 1e-9);
  // The command went out and was tracked; joint 3's 0.05 rad is beyond its upper limit 0.
  EXPECT_NEAR(*hand.get_finger_angles_sync(FingerType::INDEX)[1], 0.01 * 180.0 / M_PI, 1e-9);
  // Joint 3 would move 5.0 x 0.01 = 0.05 rad, which is clipped to its upper limit 0.
  EXPECT_EQ(*hand.get_finger_angles_sync(FingerType::INDEX)[2], 0.0);
  EXPECT_TRUE(logs.contains(line("INFO", "关节导纳控制 - 手指: index, 触觉传感器: Touch01")));
  EXPECT_TRUE(logs.contains(line("INFO", "触觉数据 - 3D向量: [0.0, 0.0, 10.0], 模长: 10.0")));
  EXPECT_TRUE(logs.contains(line("INFO", "  外力: [0.0, 0.0, 1000.0, 0.0, 0.0, 0.0]")));
  const auto record = index.to_record();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The record's keys come in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"q_cmd_deg", "q_dot_cmd_deg_s", "F_ext", "joint_velocities", "dt"}));
}

TEST_F(KorvathHandBrellum, JointAdmittanceTimeStepAndState) {
  KorvathHand hand;
  connect_and_enable(hand);
  hand.simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  const auto first = hand.joint_admittance_control_step(FingerType::RING, "Touch01");
  // The first step of a finger has no earlier time, so 0.01 is used.
  EXPECT_EQ(first.dt, 0.01);
  // The last joint angles and time are kept per finger index, 3 for RING.
  EXPECT_EQ(hand.admittance_last_q().count(3), 1u);
  EXPECT_EQ(hand.admittance_last_t().count(3), 1u);
  const auto second = hand.joint_admittance_control_step(FingerType::RING, "Touch01");
  // The second step measures the time since the first.
  EXPECT_GE(second.dt, 0.001);
  EXPECT_LT(second.dt, 5.0);
  // A time step that would run the law backwards or not at all is refused.
  for (double bad : {-0.01, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 0.02, bad),
                 std::invalid_argument);
  }
  // The tactile gain changes nothing.
  const auto a = hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 0.02, 0.02);
  const auto b = hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 5.0, 0.02);
  // Gains 0.02 and 5.0 give the same force and the same command.
  EXPECT_EQ(a.F_ext, b.F_ext);
  EXPECT_EQ(a.q_cmd_deg, b.q_cmd_deg);
}

TEST_F(KorvathHandBrellum, JointAdmittanceFailedOrInvalidTactileMeansZeroForce) {
  KorvathHand hand;
  connect_and_enable(hand);
  // An unknown sensor name counts as zero force; the failure is only logged.
  auto result = hand.joint_admittance_control_step(FingerType::INDEX, "Missing", std::nullopt, 0.02, 0.01);
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  EXPECT_TRUE(logs.contains_message(kLogger, "触觉数据读取失败: "));
  logs.clear();
  // A NaN component is handled like a failed read: zero force, and the commands stay finite.
  hand.simulate_tactile("Nan", {{0.0, 0.0, std::nan("")}});
  result = hand.joint_admittance_control_step(FingerType::INDEX, "Nan", std::nullopt, 0.02, 0.01);
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  EXPECT_TRUE(logs.contains_message(kLogger, "触觉数据读取失败: "));
  for (double q : result.q_cmd_deg) EXPECT_TRUE(std::isfinite(q));
}

TEST_F(KorvathHandBrellum, JointAdmittanceUnknownAngleStopsEarly) {
  KorvathHand hand;
  connect_and_enable(hand);
  // Index joint 3 has no reading, so the step cannot start.
  hand.simulate_joint_reading(1, 2, std::nullopt);
  // It throws before the tactile read and before any state is stored.
  EXPECT_THROW(hand.joint_admittance_control_step(FingerType::INDEX, "Touch01"), hand::core::TypeError);
  EXPECT_TRUE(hand.admittance_last_q().empty());
  EXPECT_FALSE(logs.contains_message(kLogger, "触觉数据"));
}

// Whatever the laws ask for, both steps command only angles inside the finger's joint limits
// (those of its kinematic model; the coupled fourth joint follows the third, so the third
// also keeps within the fourth's), and say so when they had to clip.
TEST_F(KorvathHandBrellum, AdmittanceStepsCommandOnlyAnglesTheFingerCanTake) {
  // Degree ranges of the three commanded joints, computed like the ones in the kinematic model.
  const auto bounds = commanded_joint_limits_deg();
  const hand::korvathhand::brellum::AdmittanceGains demo{{"kx", 0.003}, {"kz", 0.1}, {"damping", 0.1}};
  struct Case {
    const char* what;
    FingerType finger;
    std::vector<double> start_deg;
    double magnitude;
    bool cartesian;
    bool clipped;
  };
  // Each case gives the finger, its start angles, the tactile magnitude, which step runs, and
  // whether clipping must occur.
  for (const Case& c : {Case{"joint step, light contact", FingerType::INDEX, {0, 0, 0}, 4.0, false, true},
                        Case{"joint step, pressing too hard", FingerType::THUMB, {0, 90, -30}, 30.0, false, true},
                        Case{"joint step, no contact", FingerType::RING, {10, 20, -30}, 0.5, false, false},
                        Case{"Cartesian step, stretched finger", FingerType::INDEX, {0, 22.9, -1e-4}, 5.0, true, true},
                        Case{"Cartesian step, no contact", FingerType::MIDDLE, {10, 20, -30}, 0.5, true, false}}) {
    SCOPED_TRACE(c.what);
    // A fresh hand per case, so no admittance state carries over from an earlier case.
    KorvathHand hand;
    connect_and_enable(hand);
    const int index = hand._get_finger_index(c.finger);
    // The start angles are sent and tracked, so the step begins from them.
    ASSERT_TRUE(hand.set_finger_angles(index, c.start_deg).has_value());
    hand.simulate_tactile("Touch01", {{0.0, 0.0, c.magnitude}});
    logs.clear();
    const std::vector<double> commanded =
        c.cartesian ? hand.cartesian_admittance_control_step(c.finger, "Touch01", Eigen::VectorXd::Zero(6),
                                                             std::nullopt, std::nullopt, std::nullopt, 0.02, 0.02)
                          .q_cmd_deg
                    : hand.joint_admittance_control_step(c.finger, "Touch01", demo, 1, 0.02).q_cmd_deg;
    ASSERT_EQ(commanded.size(), 3u);
    const auto reached = hand.get_finger_angles_sync(c.finger);
    for (std::size_t k = 0; k < 3; ++k) {
      // The 1e-9 margin allows for the degree conversion's rounding.
      EXPECT_GE(commanded[k], bounds[k].first - 1e-9) << k;
      EXPECT_LE(commanded[k], bounds[k].second + 1e-9) << k;
      EXPECT_NEAR(*reached[k], commanded[k], 1e-9) << k;  // what was reported is what was sent
    }
    // Without contact nothing moves, so joint 1 stays at its start angle.
    if (!c.clipped) {
      EXPECT_NEAR(commanded[0], c.start_deg[0], 1e-9);
    }
    const std::string clip_line = fmt::format("手指 {} 的导纳控制命令超出关节限位，已限制: ",
                                              hand::korvathhand::sarnoth::to_value(c.finger));
    bool warned = false;
    // The clip warning starts with this prefix and names the finger's value; it must appear
    // exactly when clipping happened.
    for (const auto& record : logs.records()) {
      warned |= record.logger == kLogger && record.level == "WARNING" && record.message.rfind(clip_line, 0) == 0;
    }
    EXPECT_EQ(warned, c.clipped);
  }
}

TEST_F(KorvathHandBrellum, CartesianAdmittance) {
  KorvathHand hand;
  connect_and_enable(hand);
  hand.set_finger_angles(1, {10.0, 20.0, 30.0});
  hand.simulate_tactile("Touch01", {{0.0, 15.5, 0.0}});
  Eigen::VectorXd five = Eigen::VectorXd::Zero(5);
  // Over the index finger's limit of 15: the zero result, x_desired not examined, nothing stored.
  auto zero = hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", five);
  EXPECT_EQ(zero.q_cmd_deg, std::vector<double>(3, 0.0));
  EXPECT_EQ(zero.x_current, std::vector<double>(6, 0.0));
  EXPECT_EQ(zero.dt, 0.01);
  EXPECT_TRUE(hand.admittance_last_q().empty());
  // Nothing was sent or stored, so slot 3 still holds 10.0.
  EXPECT_EQ(hand.tracked_positions()[3], 10.0);

  hand.simulate_tactile("Touch01", {{0.0, 0.5, 0.0}});  // below the dead band
  try {
    // Below the dead band the step goes on and checks x_desired, whose five values are refused.
    hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", five);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "x_desired 必须是长度为6的数组");
  }
  // The pose of the measured angles as the desired pose; a 2x3 form is flattened by rows.
  const hand::korvathhand::quenlor::KV_ModifiedKinematics kin;
  Eigen::VectorXd q(4);
  // Joint 4 follows joint 3, so the model gets 30 degrees twice.
  q << 10.0 * M_PI / 180.0, 20.0 * M_PI / 180.0, 30.0 * M_PI / 180.0, 30.0 * M_PI / 180.0;
  const auto pose = kin._transform_to_pose(kin.mdh_forward(q).T);
  Eigen::MatrixXd x_desired(2, 3);
  // A 2x3 matrix taken row by row: pose 0 to 2, then pose 3 to 5.
  x_desired << pose[0], pose[1], pose[2], pose[3], pose[4], pose[5];
  const CartesianAdmittanceResult result =
      hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", x_desired);
  // Below the dead band the force is zero.
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  ASSERT_EQ(result.x_current.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(result.x_current[k], pose[k], 1e-9);
  EXPECT_EQ(result.dt, 0.01);
  ASSERT_EQ(hand.admittance_last_q().count(1), 1u);
  // Index 3 of the kept angles is the coupled fourth joint, 30 degrees in radians.
  EXPECT_NEAR(hand.admittance_last_q().at(1)[3], 30.0 * M_PI / 180.0, 1e-12);
  EXPECT_TRUE(logs.contains(line("INFO", "finger ============= index")));
  EXPECT_TRUE(logs.contains(line("INFO", "tactile_name ============= Touch01")));
  EXPECT_TRUE(logs.contains(line("INFO", "===============================================")));
  for (double v : result.q_cmd_deg) EXPECT_TRUE(std::isfinite(v));
}

// ------------------------------------------------------------------------------------------
// Demonstration

TEST_F(KorvathHandBrellum, DemoRefusedWhenDisabled) {
  KorvathHand hand;
  logs.clear();
  // When disabled, the demo only logs this one error and does not throw.
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01");
  EXPECT_EQ(lines(), std::vector<std::string>{line("ERROR", "手部未使能，请先调用 enable_hand()")});
}

TEST_F(KorvathHandBrellum, DemoBoundaries) {
  KorvathHand hand;
  connect_and_enable(hand);
  logs.clear();
  // A zero duration runs no step; the three lines come in this order.
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 0.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "开始关节导纳控制演示 - 手指: index, 传感器: Touch01"),
                                               line("INFO", "持续时间: 0.0秒, 控制频率: 50.0Hz"),
                                               line("INFO", "关节导纳控制演示结束，共执行 0 步")}));
  try {
    // A frequency of 0 throws "float division"; a negative one is invalid_argument.
    hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 1.0, 0.0);
    ADD_FAILURE();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "float division");
  }
  EXPECT_THROW(hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 1.0, -50.0), std::invalid_argument);
  logs.clear();
  hand.simulate_joint_reading(1, 0, std::nullopt);
  // An unknown angle stops the demo at its first step: the error is logged and zero steps are
  // reported.
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 5.0);
  EXPECT_TRUE(logs.contains(line("ERROR", "演示过程中发生错误: must be real number, not NoneType")));
  EXPECT_TRUE(logs.contains(line("INFO", "关节导纳控制演示结束，共执行 0 步")));
}

TEST_F(KorvathHandBrellum, DemoRunsStepsAndStopsOnInterrupt) {
  KorvathHand hand;
  connect_and_enable(hand);
  hand.simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  logs.clear();
  std::thread stopper([&] {
    // Interrupts once step 10 has been logged.
    logs.wait_for(line("INFO", "步骤 10:"));
    hand.interrupt_demo();
  });
  const auto start = std::chrono::steady_clock::now();
  // A 60 s demo must end far sooner, once interrupted.
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 60.0, 200.0);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(logs.contains(line("INFO", "用户中断演示")));
  // A magnitude of 0.5 gives zero force, as logged.
  EXPECT_TRUE(logs.contains(line("INFO", "  检测外力: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]")));
  const auto messages = logs.messages(kLogger);
  ASSERT_FALSE(messages.empty());
  int steps = -1;
  // The last line of the logger gives the number of steps run.
  ASSERT_EQ(std::sscanf(messages.back().c_str(), "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 10);
  // The demo keeps the last time of finger 1, the index.
  EXPECT_EQ(hand.admittance_last_t().count(1), 1u);
}

TEST_F(KorvathHandBrellum, DemoDurationBoundsTheLoop) {
  KorvathHand hand;
  connect_and_enable(hand);
  hand.simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  const auto start = std::chrono::steady_clock::now();
  // 0.3 s at 20 Hz is six 50 ms periods.
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 0.3, 20.0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The loop runs until the whole duration has passed.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto messages = logs.messages(kLogger);
  int steps = -1;
  ASSERT_EQ(std::sscanf(messages.back().c_str(), "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 7);  // at most one step per 50 ms period
}

// ------------------------------------------------------------------------------------------
// The demonstration program, run as a child process

#ifdef KORVATH_ADMITTANCE_DEMO
struct ProgramRun {
  // The raw wait status, read with WIFEXITED and WEXITSTATUS.
  int status = -1;
  std::string output;
};

ProgramRun run_program(const std::string& command) {
  ProgramRun run;
  // The shell's "2>&1" merges standard error into the captured output.
  run.status = hand::testing::run_command(command + " 2>&1", run.output);
  return run;
}

// A run of the demonstration program for 120 s, its standard output and error read through one
// pipe as they come. Once `trigger` has been printed, SIGINT is sent, and again every 200 ms
// like a user would, until the program ends (or a minute has passed: it is then killed).
struct InterruptedRun {
  // Whether SIGINT was sent at least once, and whether the program exited before the one-minute
  // limit.
  bool signalled = false;
  bool exited = false;
  int status = 0;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

InterruptedRun run_and_interrupt(const std::string& trigger) {
  InterruptedRun run;
  int fds[2];
  // If the pipe or the fork fails, the run comes back unsignalled and not exited, and the tests'
  // assertions fail.
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // The child keeps only the write end and points both standard output and standard error at it.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execl(KORVATH_ADMITTANCE_DEMO, KORVATH_ADMITTANCE_DEMO, "120", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit leaves the child at once, so it does not run on inside the
    // test program.
    _exit(127);
  }
  close(fds[1]);
  // Non-blocking, so drain() returns as soon as no data is waiting.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  auto next_signal = start;
  const auto drain = [&] {
    char buffer[4096];
    // Reads until read() returns 0 at end of file or -1 when the pipe is empty.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  };
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    drain();
    // WNOHANG only checks whether the program has ended, without blocking.
    if (waitpid(pid, &run.status, WNOHANG) == pid) {
      run.exited = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first SIGINT goes as soon as the trigger shows up in the output, later ones every 200 ms
    // after it.
    if ((run.signalled || run.output.find(trigger) != std::string::npos) && now >= next_signal) {
      kill(pid, SIGINT);
      run.signalled = true;
      next_signal = now + std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.took = std::chrono::steady_clock::now() - start;
  // Still running after a minute: it is killed and reaped, so no child is left behind.
  if (!run.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
  }
  // Collects whatever output came between the last loop pass and the exit.
  drain();
  close(fds[0]);
  return run;
}

TEST(KorvathHandBrellumProgram, RunsForItsDuration) {
  // Arguments: duration 0.4 s, 50 Hz, the middle finger.
  const ProgramRun run = run_program(std::string(KORVATH_ADMITTANCE_DEMO) + " 0.4 50 middle");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("开始关节导纳控制演示 - 手指: middle, 传感器: Touch01"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("持续时间: 0.4秒, 控制频率: 50.0Hz"), std::string::npos);
  EXPECT_NE(run.output.find("步骤 10:"), std::string::npos);
  EXPECT_NE(run.output.find("关节导纳控制演示结束，共执行 "), std::string::npos);
  // The demonstration's gains ask for far more than the finger can take: every step is clipped
  // to the joint limits, and so are the final angles.
  const auto final_line = run.output.find("final angles of middle: [");
  ASSERT_NE(final_line, std::string::npos);
  std::array<double, 3> angles{};
  ASSERT_EQ(std::sscanf(run.output.c_str() + final_line, "final angles of middle: [%lf, %lf, %lf]", &angles[0],
                        &angles[1], &angles[2]),
            3);
  const auto bounds = commanded_joint_limits_deg();
  for (std::size_t k = 0; k < 3; ++k) {
    // The angles are printed with three decimals, so 1e-3 is allowed for rounding.
    EXPECT_GE(angles[k], bounds[k].first - 1e-3) << k;  // printed with three decimals
    EXPECT_LE(angles[k], bounds[k].second + 1e-3) << k;
  }
  EXPECT_NE(run.output.find("的导纳控制命令超出关节限位，已限制: "), std::string::npos);
}

TEST(KorvathHandBrellumProgram, InterruptEndsTheDemonstrationAtOnce) {
  // Interrupted once the demonstration runs: its opening line has been printed.
  const InterruptedRun run = run_and_interrupt("开始关节导纳控制演示 - 手指: index");
  ASSERT_TRUE(run.signalled) << run.output;
  ASSERT_TRUE(run.exited) << "the program ran on after SIGINT: " << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  const auto interrupted = run.output.find("用户中断演示");
  ASSERT_NE(interrupted, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("关节导纳控制演示结束，共执行 ", interrupted), std::string::npos);
  EXPECT_NE(run.output.find("final angles of index: ["), std::string::npos);
  // The 120 s demo must end within the 60 s window.
  EXPECT_LT(run.took, std::chrono::seconds(60)) << "the demonstration lasts 120 s";
}

TEST(KorvathHandBrellumProgram, RefusesBadArguments) {
  // "pinky" is not a finger name the program takes.
  const ProgramRun run = run_program(std::string(KORVATH_ADMITTANCE_DEMO) + " 1 50 pinky");
  ASSERT_TRUE(WIFEXITED(run.status));
  // Bad arguments end with exit status 2 and a usage message.
  EXPECT_EQ(WEXITSTATUS(run.status), 2);
  EXPECT_NE(run.output.find("usage: "), std::string::npos);
}
#endif

#ifdef KORVATH_ADMITTANCE_DEMO
// A Ctrl-C that comes while the hand is still being set up, before the demonstration runs, must
// not be lost: the program ends soon, and does not run on for its whole duration.
TEST(KorvathHandBrellumProgram, EarlyInterruptIsNotLost) {
  // The hand is built after the program has taken over SIGINT; its set-up follows.
  const InterruptedRun run = run_and_interrupt("KorvathHand right initialized");
  ASSERT_TRUE(run.exited) << "the program ran on after SIGINT: " << run.output;
  EXPECT_TRUE(run.signalled);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  // Ending within 30 s shows the early interrupt was not lost.
  EXPECT_LT(run.took, std::chrono::seconds(30));
}
#endif

}  // namespace
