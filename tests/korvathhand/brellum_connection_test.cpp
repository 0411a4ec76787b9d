// Tests of KorvathHand: construction by side, connection and disconnection (also without a motor
// backend, and while the controller is destroyed, which ends the motions that a callback started),
// finger and joint lookups.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvath_brellum_test {
namespace {

// ------------------------------------------------------------------------------------------
// Construction

TEST_F(KorvathHandBrellum, ConstructionBySide) {
  struct Case {
    const char* side;
    int fingers;
    const hand::korvathhand::sarnoth::MotorMap* map;
  };
  for (const Case& c : {Case{"right", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"left", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_LEFT},
                        Case{"double", 10, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"RIGHT", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"DOUBLE", 10, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_RIGHT},
                        Case{"Left", 5, &hand::korvathhand::sarnoth::KORVATH_MOTOR_MAP_LEFT}}) {
    SCOPED_TRACE(c.side);
    logs.clear();
    KorvathHand hand(HandType::KORVATH, c.side);
    EXPECT_EQ(hand.num_fingers(), c.fingers);
    EXPECT_EQ(&hand.motor_map(), c.map);
    EXPECT_EQ(hand.tracked_positions(), Angles(3 * c.fingers, std::nullopt));
    EXPECT_EQ(hand.joint_directions(), std::vector<int>(3 * c.fingers, 1));
    EXPECT_EQ(hand.finger_initialized(), std::vector<bool>(c.fingers, false));
    EXPECT_FALSE(hand.initialized_positions());
    EXPECT_FALSE(hand.is_hand_enabled());
    EXPECT_TRUE(hand.admittance_last_q().empty());
    EXPECT_TRUE(hand.admittance_last_t().empty());
    EXPECT_EQ(hand.hand_side(), c.side);  // the motor layer keeps the text as given
    EXPECT_EQ(hand.dorvane().num_fingers, c.fingers);
    EXPECT_EQ(hand.get_hand_state(), HandState::UNINITIALIZED);
    EXPECT_TRUE(logs.contains(line("INFO", std::string("KorvathHand ") + c.side + " initialized")));
  }
}

TEST_F(KorvathHandBrellum, DefaultsAndFingerLengths) {
  KorvathHand hand;
  EXPECT_EQ(hand.hand_type(), HandType::KORVATH);
  EXPECT_EQ(hand.hand_side(), "right");
  const auto& index = hand.finger_lengths().at(FingerType::INDEX);
  EXPECT_EQ(index.at(JointType::JOINT_1), 35);
  EXPECT_EQ(index.at(JointType::JOINT_2), 30);
  EXPECT_EQ(index.at(JointType::JOINT_3), 25);
  EXPECT_EQ(hand.finger_lengths().at(FingerType::MIDDLE).at(JointType::JOINT_1), 40);
  EXPECT_EQ(hand.finger_lengths().at(FingerType::THUMB).at(JointType::JOINT_3), 20);
  KorvathHand other(HandType::KORVATH_16, "left");
  EXPECT_EQ(other.hand_type(), HandType::KORVATH_16);
  EXPECT_EQ(other.finger_lengths(), hand.finger_lengths());
}

TEST_F(KorvathHandBrellum, UnsupportedSideIsRefused) {
  for (const char* side : {"both", "r", ""}) {
    try {
      KorvathHand hand(HandType::KORVATH, side);
      ADD_FAILURE() << "no error for " << side;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("不支持的手部侧边: ") + side + "，支持的值: 'right', 'left', 'double'");
    }
  }
}

TEST_F(KorvathHandBrellum, InitializedPositionsNeedsEveryFinger) {
  KorvathHand hand;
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
  SimulatedKorvathHand hand(HandType::KORVATH, "left");
  initialise_state(hand);
  EXPECT_TRUE(hand.connect(0.001));
  EXPECT_TRUE(hand.is_connected());
  EXPECT_EQ(hand.get_hand_state(), HandState::CONNECTED);
  const auto all = lines();
  const auto at = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) - all.begin(); };
  const auto a = at(line("INFO", "Connecting to KorvathHand left"));
  const auto b = at(line("INFO", "Connecting to KorvathHand left..."));
  const auto c = at(line("INFO", "Successfully connected to KorvathHand left"));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, static_cast<long>(all.size()));
  EXPECT_TRUE(
      logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用，检查间隔: 1.0s，超时时间: 2.0s"));
  // A second connect leaves the running check alone.
  logs.clear();
  EXPECT_TRUE(hand.connect());
  EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用"));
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
  for (const Case& c : {Case{false, "父类连接失败"}, Case{true, "连接失败: bus is gone"}}) {
    SCOPED_TRACE(c.message);
    logs.clear();
    SimulatedKorvathHand hand;
    if (c.raise) {
      hand.sim->simulate_connect_error("bus is gone");
    } else {
      hand.sim->simulate_connect_failure(true);
    }
    initialise_state(hand);
    EXPECT_FALSE(hand.connect());
    EXPECT_FALSE(hand.is_connected());
    EXPECT_TRUE(logs.contains(line("ERROR", c.raise ? "Connection failed: bus is gone" : "父类连接失败")));
    EXPECT_EQ(hand.get_hand_state(), HandState::ERROR);
    const auto info = hand.dorvane().tolvane.get_state_info();
    EXPECT_EQ(info["last_transition"]["reason"], c.raise ? "连接失败: bus is gone" : "连接失败");
    const auto errors = hand.dorvane().error_warning_system.error_handler.get_all_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->code(), HandErrorCode::ERROR_CONNECTION_FAILED);
    EXPECT_EQ(errors[0]->message(), c.message);
    EXPECT_EQ(errors[0]->hand_side(), std::optional<std::string>("right"));
    EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用"));
  }
}

// Without a motor backend the library reaches no hand: connect fails and says why, like any
// connection failure.
TEST_F(KorvathHandBrellum, ConnectWithoutAMotorBackendFails) {
  const std::string reason =
      "no second-family motor layer in this build: build the motor layer with a backend (the "
      "simulated hand hand::sim::KorvathSimHand is one)";
  KorvathHand hand;
  initialise_state(hand);
  EXPECT_FALSE(hand.connect());
  EXPECT_FALSE(hand.is_connected());
  EXPECT_TRUE(logs.contains(line("ERROR", "Connection failed: " + reason)));
  EXPECT_EQ(hand.get_hand_state(), HandState::ERROR);
  const auto errors = hand.dorvane().error_warning_system.error_handler.get_all_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->code(), HandErrorCode::ERROR_CONNECTION_FAILED);
  EXPECT_EQ(errors[0]->message(), "连接失败: " + reason);
  EXPECT_FALSE(logs.contains_message("hand.korvathhand.dorvane", "ID在线状态检查已启用"));
}

TEST_F(KorvathHandBrellum, DisconnectWithoutConnect) {
  SimulatedKorvathHand hand;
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
  auto hand =
      std::make_unique<SimulatedKorvathHand>(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.0});
  initialise_state(*hand);
  std::promise<void> entered;
  std::atomic<bool> first{true};
  std::atomic<std::size_t> slots_seen{0};
  KorvathHand* raw = hand.get();
  hand->dorvane().error_warning_system.error_handler.register_error_callback(
      [&, raw](const std::shared_ptr<hand::korvathhand::parrow::ErrorInfo>& error) {
        if (error->code() != HandErrorCode::ERROR_FINGER_NOT_RESPONDING) return;
        if (first.exchange(false)) {
          entered.set_value();
          // Leaves the main thread time to start destroying the controller meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        slots_seen = raw->tracked_positions().size();
      });
  ASSERT_TRUE(hand->connect());  // frames stop after connecting: reported once the grace is over
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  hand.reset();
  EXPECT_EQ(slots_seen.load(), 15u);
}

// A frame that arrives while the controller is being destroyed: the motor layer's call into the
// state manager that already runs (here on the simulated hand's own reporting thread) is
// waited for before the state manager goes. The call watches a record that only the state
// manager keeps: it must not see it go.
TEST_F(KorvathHandBrellum, DestructionWaitsForFeedCallsInFlight) {
  auto hand = std::make_unique<SimulatedKorvathHand>();
  initialise_state(*hand);
  const std::weak_ptr<hand::korvathhand::dorvane::FingerStatus> kept_by_manager = hand->dorvane().get_finger_status(4);
  const auto main_thread = std::this_thread::get_id();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  std::atomic<bool> manager_gone_during_call{false};
  hand->dorvane().register_monitoring_callback(
      [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>&) {
        if (finger != 0 || std::this_thread::get_id() == main_thread || !first.exchange(false)) return;
        entered.set_value();
        // Two seconds in which the destruction on the main thread could go ahead.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
  hand.reset();
  EXPECT_TRUE(kept_by_manager.expired());
  EXPECT_FALSE(manager_gone_during_call.load());
}

// A multi-step motion that a monitoring callback started on the simulated hand's reporting thread
// runs within the motor layer's call into the state manager, which the destruction waits for:
// destroying the controller ends the motion at its next step, as a stop does, without commanding
// the hand. Each motion is seen sending, then the controller is destroyed: the destruction takes
// far less than the motion would (30 s, which no stall of a loaded machine comes near), and no step of the motion
// reaches the hand after it began (a motion paused between two steps sends nothing more; the gesture, whose steps
// follow each other every 20 ms, at most a few that were under way), and the motion logs its closing line.
TEST_F(KorvathHandBrellum, DestructionEndsTheMotionsACallbackStarted) {
  struct Case {
    const char* name;
    std::function<void(KorvathHand&)> run;
    std::ptrdiff_t late_allowed;  // position steps that may reach the hand once the destruction began
    const char* ended;
  };
  const Case cases[] = {
      {"interpolate_to_position paused for 30 s",
       [](KorvathHand& hand) {
         JointAngleMap target;
         for (JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3}) {
           hand::korvathhand::brellum::set_angle(target, {FingerType::INDEX, joint}, 30.0);
         }
         hand.interpolate_to_position(target, 1, 30.0);
       },
       0, "插值运动因停止而中止"},
      {"joint_admittance_control_demo at 0.05 Hz for 30 s",
       [](KorvathHand& hand) { hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 30.0, 0.05); }, 0,
       "演示因停止而中止"},
      // 1501 broadcasts of five fingers; before the destruction ended it, the gesture went on for its 30 s.
      {"perform_gesture over 30 s",
       [](KorvathHand& hand) { hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 30.0); }, 100,
       "插值运动因停止而中止"},
  };
  const auto set_refs = [](const std::vector<hand::sim::KorvathSimCommand>& commands, std::size_t from) {
    return std::count_if(commands.begin() + static_cast<std::ptrdiff_t>(from), commands.end(), [](const auto& c) {
      return c.kind == hand::sim::KorvathSimCommand::Kind::FINGER_ANGLES && c.command == CMD_TYPE::CMD_SET_REF;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hand =
        std::make_unique<SimulatedKorvathHand>(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.005});
    connect_and_enable(*hand);
    const std::shared_ptr<KorvathSimHand> sim = hand->sim;
    sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
    logs.clear();
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> started{false};
    KorvathHand* raw = hand.get();
    hand->dorvane().register_monitoring_callback(
        [&, raw](int, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>&) {
          if (std::this_thread::get_id() == main_thread || started.exchange(true)) return;
          c.run(*raw);
        });
    const std::size_t before = sim->commands_received().size();
    hand->dorvane().enable_monitoring();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (set_refs(sim->commands_received(), before) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const std::size_t at_destruction = sim->commands_received().size();
    ASSERT_GT(set_refs(sim->commands_received(), before), 0) << "the motion sent nothing";
    const auto begin = std::chrono::steady_clock::now();
    hand.reset();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(took, 15.0) << "destruction took " << took << " s";
    EXPECT_LE(set_refs(sim->commands_received(), at_destruction), c.late_allowed)
        << "position steps after the destruction began";
    const auto records = logs.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& r) { return r.logger == kLogger && r.message == c.ended; }),
              1)
        << "the motion's closing line";
  }
}

// The simulated hand reports like a live one: long after the online check's grace period
// (2 s) and time-out (2 s) no finger is reported as not responding, and the hand still
// initialises, enables every finger and takes commands, without a frame feeder of the test's.
TEST_F(KorvathHandBrellum, SimulatedHandStaysOnlineWithoutAFeeder) {
  SimulatedKorvathHand hand;
  initialise_state(hand);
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
  while (!all_late() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_late()) << "no status frames 4.5 s after connecting";
  EXPECT_TRUE(hand.dorvane().error_warning_system.error_handler.get_all_errors().empty());
  hand.init_hand();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hand.dorvane().get_finger_status(i)->is_enabled()) << i;
  EXPECT_EQ(hand.get_hand_health()["health_score"], 100);
  const auto id = hand.set_finger_angles(1, {1.0, 2.0, -3.0});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->rfind("cmd_", 0), 0u) << *id;
  EXPECT_TRUE(hand.is_ok());
}

TEST_F(KorvathHandBrellum, MixedCaseDoubleSideReachesAllTenFingers) {
  SimulatedKorvathHand hand(HandType::KORVATH, "Double");
  initialise_state(hand);
  ASSERT_TRUE(hand.connect());
  EXPECT_EQ(hand.finger_status().size(), 10u);
  EXPECT_NO_THROW(hand.enable_hand(false));
  EXPECT_TRUE(logs.contains(line("INFO", "手指 9 失能，使用零角度")));
}

// ------------------------------------------------------------------------------------------
// Lookups

TEST_F(KorvathHandBrellum, FingerAndJointLookups) {
  KorvathHand right;
  KorvathHand both(HandType::KORVATH, "Double");
  for (const std::string side : {"left", "double", "right"}) {
    EXPECT_EQ(right._get_finger_index(FingerType::THUMB, side), right._get_finger_index(FingerType::THUMB));
  }
  EXPECT_EQ(both._get_finger_type(0), both._get_finger_type(5));
  EXPECT_EQ(both._get_finger_type(4), both._get_finger_type(9));
  EXPECT_EQ(both._get_finger_type(7), FingerType::MIDDLE);
  for (int bad : {10, -1}) {
    try {
      both._get_finger_type(bad);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("无效的手指ID: {}，double手侧有效范围: 0-9", bad));
    }
  }
  EXPECT_THROW(right._get_finger_type(7), std::invalid_argument);  // the mapping module's own error
  EXPECT_EQ(right._get_joint_index(JointType::JOINT_3), 2);
  EXPECT_EQ(right.get_motor_id(FingerType::INDEX, JointType::JOINT_1, "left"),
            right.get_motor_id(FingerType::INDEX, JointType::JOINT_1));
  KorvathHand left(HandType::KORVATH, "left");
  EXPECT_NE(left.get_motor_id(FingerType::INDEX, JointType::JOINT_1, "right"),
            right.get_motor_id(FingerType::INDEX, JointType::JOINT_1));
  EXPECT_EQ(right.get_motor_id(FingerType::INDEX, static_cast<JointType>(7)), std::nullopt);
}

}  // namespace
}  // namespace korvath_brellum_test
