// Tests of the stand-in for the second family's motor layer over the simulated hand of sim/:
// what the layer reports through its feed, what its commands do to the simulated hand, and the
// layer without a backend.
#include "hand/korvathhand/motor.hpp"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/korvath_hand.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace hand::korvathhand::motor;
using hand::sim::KorvathSimHand;
using hand::sim::KorvathSimOptions;
using ::testing::ElementsAre;

// The simulated hand's reporting thread as the operating system names it.
const std::string kReporterThreadName(std::string(KorvathSimHand::kReportThreadName).substr(0, 15));

// A simulated hand without periodic frames: only the frames that the test's own calls cause.
constexpr KorvathSimOptions kQuiet{.report_period = 0.0};

// Set before the motor layer's constructor runs (a base built first).
struct SimulatedHandOf {
  std::shared_ptr<KorvathSimHand> sim;
};

// A motor layer on a simulated hand of its own, which the test drives through `sim`.
struct SimMotor : SimulatedHandOf, Motor {
  explicit SimMotor(std::string side = "right", KorvathSimOptions options = {})
      : Motor(std::move(side), std::nullopt, KorvathSimHand::factory(&sim, options)) {}
};

// Number of threads of this process named `name`.
int threads_named(const std::string& name) {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) ++count;
    }
    closedir(dir);
  }
  return count;
}

// Records every feed call as text.
struct FeedLog {
  std::vector<std::string> calls;
  MotorFeed feed() {
    return {
        .update_id_receive_time =
            [this](int i, const std::string& kind) { calls.push_back("recv " + std::to_string(i) + " " + kind); },
        .update_finger_state =
            [this](int i, FingerState s, MOTOR_ERROR_CODE e) {
              calls.push_back("state " + std::to_string(i) + " " + std::string(name(s)) + " " + std::string(name(e)));
            },
        .update_finger_zero_bias =
            [this](int i, bool f) { calls.push_back("bias " + std::to_string(i) + (f ? " true" : " false")); },
        .update_finger_position_tracked =
            [this](int i, bool f) { calls.push_back("tracked " + std::to_string(i) + (f ? " true" : " false")); },
    };
  }
};

TEST(KorvathMotorStandIn, SidesConnectAndFeed) {
  EXPECT_EQ(Motor("double").num_fingers(), 10);
  EXPECT_EQ(Motor("Double").num_fingers(), 10);  // the controller builds ten fingers for it too
  EXPECT_EQ(Motor("LEFT").hand_side(), "LEFT");
  EXPECT_EQ(Motor("LEFT").num_fingers(), 5);
  SimMotor refused;
  refused.sim->simulate_connect_failure(true);
  EXPECT_FALSE(refused.connect());
  EXPECT_DOUBLE_EQ(Motor("right", hand::core::Record{{"heartbeat_timeout", 2.5}}).heartbeat_timeout(), 2.5);

  SimMotor motor("right", kQuiet);
  FeedLog log;
  motor.set_feed(log.feed());
  EXPECT_FALSE(motor.is_connected());
  EXPECT_FALSE(motor.last_heartbeat().has_value());
  EXPECT_THAT(motor.finger_status(), ElementsAre(0, 0, 0, 0, 0));
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.is_connected());
  EXPECT_TRUE(motor.last_heartbeat().has_value());
  EXPECT_EQ(motor.finger_status(), std::vector<int>(5, to_value(FingerState::FSM_READY)));
  EXPECT_EQ(motor.finger_error_code(), std::vector<int>(5, 0));
  ASSERT_EQ(log.calls.size(), 15u);
  EXPECT_EQ(log.calls[0], "recv 0 status_id");
  EXPECT_EQ(log.calls[1], "state 0 FSM_READY ERROR_CODE_NONE");
  EXPECT_EQ(log.calls[10], "recv 0 angle_id");

  log.calls.clear();
  motor.sim->simulate_status_frame(3, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  EXPECT_THAT(log.calls, ElementsAre("recv 3 status_id", "state 3 FSM_FAULT ERROR_CODE_OVER_HEAT"));
  EXPECT_EQ(motor.finger_status()[3], to_value(FingerState::FSM_FAULT));
  EXPECT_EQ(motor.finger_error_code()[3], to_value(MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT));
  EXPECT_THROW(motor.sim->simulate_status_frame(5, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE),
               std::out_of_range);
  motor.disconnect();
  EXPECT_FALSE(motor.is_connected());
}

TEST(KorvathMotorStandIn, ZeroBiasAnglesAndCommands) {
  SimMotor motor("right", kQuiet);
  FeedLog log;
  motor.set_feed(log.feed());
  EXPECT_THROW(motor.initialize_zero_bias_positions(), std::runtime_error) << "not connected";
  std::vector<std::string> results;
  const auto record = [&](bool ok, const std::string& text) { results.push_back((ok ? "ok " : "fail ") + text); };
  EXPECT_EQ(motor.set_finger_angles(0, {1, 2, 3}, std::nullopt, to_value(CMD_TYPE::CMD_SET_REF), record), std::nullopt);
  ASSERT_TRUE(motor.connect());
  log.calls.clear();
  EXPECT_THAT(motor.calculate_current_joint_positions(1), ElementsAre(std::nullopt, std::nullopt, std::nullopt));
  motor.initialize_zero_bias_positions(1);
  EXPECT_THAT(log.calls, ElementsAre("bias 1 true", "tracked 1 true"));
  motor.initialize_zero_bias_positions(1);  // no change: nothing reported
  EXPECT_EQ(log.calls.size(), 2u);
  EXPECT_THAT(motor.calculate_current_joint_positions(1), ElementsAre(0.0, 0.0, 0.0));

  const auto id = motor.set_finger_angles(1, {20, -10, 40}, "right", to_value(CMD_TYPE::CMD_SET_REF), record);
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(motor.calculate_current_joint_positions(1), ElementsAre(20.0, -10.0, 40.0));
  const auto all = motor.calculate_current_joint_positions();
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[3], 20.0);
  EXPECT_FALSE(all[0].has_value());

  std::array<std::optional<double>, 3> seen{};
  EXPECT_TRUE(motor.get_finger_angles(1, [&](bool ok, const auto& a) {
    EXPECT_TRUE(ok);
    seen = a;
  }));
  EXPECT_EQ(seen[2], 40.0);
  EXPECT_FALSE(motor.get_finger_angles(7, [&](bool ok, const auto&) { EXPECT_FALSE(ok); }));

  log.calls.clear();
  EXPECT_TRUE(motor.set_finger_angles(2, {0, 0, 0}, to_value(CMD_TYPE::CMD_ENABLE)));
  EXPECT_THAT(log.calls, ElementsAre("recv 2 status_id", "state 2 FSM_RUN ERROR_CODE_NONE"));
  EXPECT_EQ(motor.set_finger_angles(2, {0, 0, 0}, std::nullopt, 99, record), std::nullopt);
  EXPECT_EQ(motor.set_finger_angles(9, {0, 0, 0}, std::nullopt, to_value(CMD_TYPE::CMD_SET_REF), record), std::nullopt);
  EXPECT_THROW(motor.set_finger_angles(0, {0, 0}, to_value(CMD_TYPE::CMD_SET_REF)), std::invalid_argument);
  EXPECT_THROW(motor.set_finger_angles(0, {0, NAN, 0}, to_value(CMD_TYPE::CMD_SET_REF)), std::invalid_argument);
  motor.emergency_stop();
  EXPECT_EQ(motor.finger_status()[2], to_value(FingerState::FSM_READY));
  EXPECT_THAT(results, ElementsAre("fail not connected", "ok " + *id, "fail unknown command code 99",
                                   "fail finger index 9 out of range"));
}

// While connected the simulated hand reports a status frame (current state and error code) and
// an angle frame of every finger each period, like a live hand, from a thread of its own that
// stops at once on disconnect and on destruction, also from a long pause.
TEST(KorvathMotorStandIn, ReportsPeriodicallyWhileConnected) {
  struct Counts {
    std::mutex mutex;
    std::map<std::string, int> calls;
    int of(const std::string& key) {
      std::lock_guard lock(mutex);
      return calls[key];
    }
  } counts;
  const auto eventually = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  {
    SimMotor motor("left");
    motor.set_feed(
        {.update_id_receive_time =
             [&](int i, const std::string& kind) {
               std::lock_guard lock(counts.mutex);
               ++counts.calls["recv " + std::to_string(i) + " " + kind];
             },
         .update_finger_state =
             [&](int i, FingerState s, MOTOR_ERROR_CODE e) {
               std::lock_guard lock(counts.mutex);
               ++counts.calls["state " + std::to_string(i) + " " + std::string(name(s)) + " " + std::string(name(e))];
             },
         .update_finger_zero_bias = {},
         .update_finger_position_tracked = {}});
    EXPECT_EQ(threads_named(kReporterThreadName), 0);
    ASSERT_TRUE(motor.connect());
    EXPECT_EQ(threads_named(kReporterThreadName), 1);
    motor.sim->simulate_status_frame(3, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
    // Later frames of every finger, with the state and error each finger is in.
    EXPECT_TRUE(eventually([&] {
      for (int i = 0; i < 5; ++i) {
        if (counts.of("recv " + std::to_string(i) + " status_id") < 3) return false;
        if (counts.of("recv " + std::to_string(i) + " angle_id") < 3) return false;
      }
      return counts.of("state 3 FSM_FAULT ERROR_CODE_OVER_HEAT") >= 3;
    }));
    EXPECT_GE(counts.of("state 0 FSM_READY ERROR_CODE_NONE"), 3);
    motor.disconnect();
    EXPECT_EQ(threads_named(kReporterThreadName), 0);
    const int after = counts.of("recv 0 status_id");
    ASSERT_TRUE(motor.connect());  // and again
    EXPECT_TRUE(eventually([&] { return counts.of("recv 0 status_id") >= after + 3; }));
  }
  EXPECT_EQ(threads_named(kReporterThreadName), 0);  // joined by the destructor

  // A period of an hour: connect reports once, then the thread waits; it still stops at once.
  for (const bool destroy : {false, true}) {
    auto motor = std::make_unique<SimMotor>("right", KorvathSimOptions{.report_period = 3600.0});
    ASSERT_TRUE(motor->connect());
    EXPECT_EQ(threads_named(kReporterThreadName), 1);
    const hand::testing::StallMeter meter;
    const auto start = std::chrono::steady_clock::now();
    if (destroy) {
      motor.reset();
    } else {
      motor->disconnect();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, meter.limit(std::chrono::seconds(2), start));
    EXPECT_EQ(threads_named(kReporterThreadName), 0);
  }
  // A period of 0: no periodic frames, no thread.
  SimMotor quiet("right", kQuiet);
  ASSERT_TRUE(quiet.connect());
  EXPECT_EQ(threads_named(kReporterThreadName), 0);
}

// Status frames of one finger caused on several threads (the periodic frames every millisecond
// and the test's own) never leave the feed with a stale state: once a call that set the state
// returns, the last frame delivered carries that state.
TEST(KorvathMotorStandIn, FeedNeverEndsOnAStaleState) {
  // What the feed writes outlives the hand, whose reporting thread may still deliver a frame until
  // the hand has stopped it (at the end of the test, or at a failed assertion).
  const auto test_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::optional<FingerState> last;
  int periodic = 0;
  SimMotor motor("right", {.report_period = 0.001});
  motor.set_feed({.update_id_receive_time = {},
                  .update_finger_state =
                      [&](int i, FingerState s, MOTOR_ERROR_CODE) {
                        if (i != 0) return;
                        std::lock_guard lock(mutex);
                        last = s;
                        if (std::this_thread::get_id() != test_thread) ++periodic;
                      },
                  .update_finger_zero_bias = {},
                  .update_finger_position_tracked = {}});
  ASSERT_TRUE(motor.connect());
  const auto enough = [&] {
    std::lock_guard lock(mutex);
    return periodic >= 1000;
  };
  for (int n = 0; n < 200000 && !enough(); ++n) {
    const FingerState state = n % 2 ? FingerState::FSM_FAULT : FingerState::FSM_RUN;
    motor.sim->simulate_status_frame(0, state, MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    std::lock_guard lock(mutex);
    ASSERT_EQ(last, state) << n;
  }
}

// The simulated hand applies each command in the order in which its record shows it: a finger
// enabled from a reporting function during an emergency stop (on the stop's report of another
// finger) was enabled after the stop and runs; and with one thread enabling and disabling fingers
// while another stops the hand, each finger's state is that of its last enable, disable or stop
// in the record.
TEST(KorvathMotorStandIn, CommandsTakeEffectInTheOrderOfTheRecord) {
  using Command = hand::sim::KorvathSimCommand;
  const auto last_switch_state = [](const std::vector<Command>& commands, int finger) {
    for (auto c = commands.rbegin(); c != commands.rend(); ++c) {
      if (c->kind == Command::Kind::EMERGENCY_STOP) return to_value(FingerState::FSM_READY);
      if (c->index == finger && c->command == CMD_TYPE::CMD_ENABLE) return to_value(FingerState::FSM_RUN);
      if (c->index == finger && c->command == CMD_TYPE::CMD_EMERGENCY_STOP) return to_value(FingerState::FSM_READY);
    }
    return -1;
  };
  {
    SCOPED_TRACE("an enable from the stop's report");
    SimMotor motor("right", kQuiet);
    ASSERT_TRUE(motor.connect());
    bool enabled = false;
    motor.set_feed({.update_id_receive_time = {},
                    .update_finger_state =
                        [&](int i, FingerState s, MOTOR_ERROR_CODE) {
                          if (enabled || i != 0 || s != FingerState::FSM_READY) return;
                          enabled = true;
                          motor.set_finger_angles(3, {0.0, 0.0, 0.0}, to_value(CMD_TYPE::CMD_ENABLE));
                        },
                    .update_finger_zero_bias = {},
                    .update_finger_position_tracked = {}});
    motor.emergency_stop();
    ASSERT_TRUE(enabled);
    const auto commands = motor.sim->commands_received();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2].kind, Command::Kind::EMERGENCY_STOP);
    EXPECT_EQ(commands.back().index, 3);
    EXPECT_EQ(commands.back().command, CMD_TYPE::CMD_ENABLE);
    EXPECT_EQ(motor.finger_status()[3], to_value(FingerState::FSM_RUN));
  }
  {
    SCOPED_TRACE("enables and disables on one thread, stops on another");
    SimMotor motor("right", kQuiet);
    ASSERT_TRUE(motor.connect());
    int wrong_rounds = 0;
    for (int round = 0; round < 300; ++round) {
      std::thread switcher([&] {
        for (int f = 0; f < 5; ++f) {
          const auto code = (f + round) % 2 ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP;
          motor.set_finger_angles(f, {0.0, 0.0, 0.0}, to_value(code));
        }
      });
      motor.emergency_stop();
      switcher.join();
      const auto commands = motor.sim->commands_received();
      const auto states = motor.finger_status();
      bool wrong = false;
      for (int f = 0; f < 5; ++f) wrong |= states[static_cast<std::size_t>(f)] != last_switch_state(commands, f);
      wrong_rounds += wrong;
    }
    EXPECT_EQ(wrong_rounds, 0) << "rounds of 300 in which a finger's state is not that of its last command";
  }
}

TEST(KorvathMotorStandIn, RopesAndTactileData) {
  SimMotor motor("left");
  motor.rope_tight(2);
  EXPECT_TRUE(motor.sim->simulated_rope_tight(2));
  EXPECT_FALSE(motor.sim->simulated_rope_tight(1));
  motor.rope_tight();
  motor.rope_recv(0);
  EXPECT_FALSE(motor.sim->simulated_rope_tight(0));
  EXPECT_TRUE(motor.sim->simulated_rope_tight(4));
  EXPECT_THROW(motor.rope_recv(5), std::out_of_range);
  EXPECT_THROW(motor.get_tactile_data_with_baseline("thumb"), std::out_of_range);
  motor.sim->simulate_tactile("thumb", {{1.0, 2.0, 0.0}, {2.0, 2.0, 0.0}});
  const auto [rows, magnitude] = motor.get_tactile_data_with_baseline("thumb");
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(magnitude, 5.0);
}

// Without a backend the layer reaches no hand: connect fails with the reason, nothing is sent,
// and every finger stays as it is before any frame.
TEST(KorvathMotorStandIn, WithoutABackendNothingConnects) {
  const std::string reason =
      "no second-family motor layer in this build: build the motor layer with a backend (the "
      "simulated hand hand::sim::KorvathSimHand is one)";
  Motor motor("double");
  FeedLog log;
  motor.set_feed(log.feed());
  try {
    motor.connect();
    ADD_FAILURE() << "connected without a backend";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), reason);
  }
  EXPECT_FALSE(motor.is_connected());
  std::vector<std::string> results;
  EXPECT_EQ(motor.set_finger_angles(
                9, {1, 2, 3}, std::nullopt, to_value(CMD_TYPE::CMD_ENABLE),
                [&](bool ok, const std::string& text) { results.push_back((ok ? "ok " : "fail ") + text); }),
            std::nullopt);
  EXPECT_THAT(results, ElementsAre("fail not connected"));
  EXPECT_EQ(motor.get_finger_angles(0, [&](bool ok, const auto&) { EXPECT_FALSE(ok); }), std::nullopt);
  EXPECT_THROW(motor.initialize_zero_bias_positions(), std::runtime_error);
  EXPECT_EQ(motor.calculate_current_joint_positions(), std::vector<std::optional<double>>(30));
  EXPECT_EQ(motor.finger_status(), std::vector<int>(10, to_value(FingerState::FSM_INITIAL)));
  EXPECT_EQ(motor.finger_error_code(), std::vector<int>(10, to_value(MOTOR_ERROR_CODE::ERROR_CODE_NONE)));
  EXPECT_THROW(motor.get_tactile_data_with_baseline("Touch01"), std::runtime_error);
  EXPECT_FALSE(motor.last_heartbeat().has_value());
  EXPECT_TRUE(log.calls.empty());
}

// The backend is built for the side and the options the layer is built with, and a factory that
// makes none is refused.
TEST(KorvathMotorStandIn, BackendIsMadeForTheLayer) {
  std::vector<std::string> made;
  const MotorBackendFactory factory = [&](const std::string& side, const std::optional<hand::core::Record>& config) {
    made.push_back(side + " " + (config ? config->dump() : "None"));
    return std::make_shared<KorvathSimHand>(side);
  };
  Motor both("Double", hand::core::Record{{"heartbeat_timeout", 3.0}}, factory);
  Motor right("right", std::nullopt, factory);
  EXPECT_THAT(made, ElementsAre("Double {\"heartbeat_timeout\":3.0}", "right None"));
  ASSERT_TRUE(both.connect());
  EXPECT_EQ(both.finger_status().size(), 10u);
  EXPECT_THROW(Motor("right", std::nullopt,
                     [](const std::string&, const std::optional<hand::core::Record>&) {
                       return std::shared_ptr<MotorBackend>();
                     }),
               std::invalid_argument);
}

// A simulated hand kept by the test outlives its motor layer: what it reports afterwards
// reaches nothing of the layer's (its feed may be gone with it).
TEST(KorvathMotorStandIn, BackendThatOutlivesTheLayerReachesNoFeed) {
  std::shared_ptr<KorvathSimHand> sim;
  auto log = std::make_unique<FeedLog>();
  {
    Motor motor("right", std::nullopt, KorvathSimHand::factory(&sim, kQuiet));
    motor.set_feed(log->feed());
    ASSERT_TRUE(motor.connect());
    EXPECT_EQ(log->calls.size(), 15u);
  }
  log.reset();  // a feed still called would use freed memory below
  sim->simulate_status_frame(1, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
  sim->simulate_angle_frame(1);
  EXPECT_EQ(sim->finger_status()[1], to_value(FingerState::FSM_FAULT));
}

}  // namespace
