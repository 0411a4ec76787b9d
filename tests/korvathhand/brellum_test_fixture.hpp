#pragma once
// Shared fixture of the tests of the second family's hand controller KorvathHand (the
// brellum_*_test.cpp files of one test program): controllers on the simulated hand of sim/, with
// the real state manager, state machine and fault registry, and the log lines they write.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hand/korvathhand/brellum.hpp"
#include "hand/lurvo.hpp"
#include "sim/korvath_hand.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_settings.hpp"

namespace korvath_brellum_test {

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
using hand::sim::KorvathSimHand;
using hand::sim::KorvathSimOptions;
using hand::utils::sarnoth::HandType;
using Angles = std::vector<std::optional<double>>;

inline constexpr const char* kLogger = "hand.korvathhand.brellum";

inline std::string line(const char* level, const std::string& message) {
  return fmt::format("{} - {} - {}", kLogger, level, message);
}

// Holds the simulated hand of a controller: a base built before the controller, so that the
// hand its backend factory makes is kept.
struct SimulatedHandOf {
  std::shared_ptr<KorvathSimHand> sim;
};

// A link that hands every call on to the simulated hand behind it: the base of a test's link
// that changes some of them.
class PassThroughLink : public hand::korvathhand::motor::MotorBackend {
 public:
  explicit PassThroughLink(std::shared_ptr<KorvathSimHand> sim) : sim_(std::move(sim)) {}

  void attach(hand::korvathhand::motor::MotorFeed frames) override { sim_->attach(std::move(frames)); }
  bool connect() override { return sim_->connect(); }
  void disconnect() override { sim_->disconnect(); }
  bool is_connected() const override { return sim_->is_connected(); }
  void emergency_stop() override { sim_->emergency_stop(); }
  void rope_tight(std::optional<int> index) override { sim_->rope_tight(index); }
  void rope_recv(std::optional<int> index) override { sim_->rope_recv(index); }
  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                               const std::optional<std::string>& hand_side, CMD_TYPE command,
                                               hand::korvathhand::motor::CommandCallback callback) override {
    return sim_->set_finger_angles(index, angles, hand_side, command, std::move(callback));
  }
  std::optional<std::string> get_finger_angles(int index, hand::korvathhand::motor::AnglesCallback callback) override {
    return sim_->get_finger_angles(index, std::move(callback));
  }
  void initialize_zero_bias_positions(std::optional<int> index) override {
    sim_->initialize_zero_bias_positions(index);
  }
  std::vector<std::optional<double>> calculate_current_joint_positions(std::optional<int> index) const override {
    return sim_->calculate_current_joint_positions(index);
  }
  std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(
      const std::string& name) const override {
    return sim_->get_tactile_data_with_baseline(name);
  }
  std::vector<int> finger_status() const override { return sim_->finger_status(); }
  std::vector<int> finger_error_code() const override { return sim_->finger_error_code(); }

 protected:
  const std::shared_ptr<KorvathSimHand> sim_;
};

// A controller on a simulated hand of its own, which the test drives through `sim`.
class SimulatedKorvathHand : public SimulatedHandOf, public KorvathHand {
 public:
  explicit SimulatedKorvathHand(HandType hand_type = HandType::KORVATH, std::string hand_side = "right",
                                KorvathSimOptions options = {})
      : KorvathHand(hand_type, std::move(hand_side), std::nullopt, KorvathSimHand::factory(&sim, options)) {}
};

// The number of motor-layer commands so far: the simulated layer numbers its command ids.
inline int commands_sent(KorvathHand& hand) {
  const auto id = hand.get_finger_angles(0);
  EXPECT_TRUE(id.has_value());
  return id ? std::stoi(id->substr(4)) : -1;
}

// The range [deg] of each of a finger's three commanded joints in the hand's own convention,
// where a positive joint 3 is flexion: joints 1 and 2 those of the kinematic model's table, joint
// 3 the table's joint 3 range mirrored (0 to 170 deg).
inline std::array<std::pair<double, double>, 3> commanded_joint_limits_deg() {
  const hand::korvathhand::quenlor::KV_ModifiedKinematics kin;
  const auto deg = [&](const char* joint) {
    const auto [lower, upper] = kin.joint_limit_params.at(joint);
    return std::pair{lower * 180.0 / M_PI, upper * 180.0 / M_PI};
  };
  const auto [lo3, hi3] = deg("joint3");
  return {deg("joint1"), deg("joint2"), std::pair{0.0 - hi3, 0.0 - lo3}};
}

// True when the log holds the admittance steps' clipping warning for `finger`.
inline bool clipping_warned(const hand::testing::LogCapture& logs, FingerType finger) {
  const std::string clip_line =
      fmt::format("手指 {} 的导纳控制命令超出关节限位，已限制: ", hand::korvathhand::sarnoth::to_value(finger));
  for (const auto& record : logs.records()) {
    if (record.logger == kLogger && record.level == "WARNING" && record.message.rfind(clip_line, 0) == 0) return true;
  }
  return false;
}

class KorvathHandBrellum : public ::testing::Test {
 protected:
  // Debug lines to the log files only: on standard error, drained by a test runner that a
  // loaded machine slows down, each write would hold up the control thread that logs it.
  void SetUp() override {
    hand::lurvo::lurvo().set_global_config(
        {.level = hand::lurvo::LogLevel::DEBUG, .output = hand::lurvo::LogOutput::FILE});
  }

  // Puts the global level back after each test, for the program's tests outside this fixture.
  hand::testing::LogSettingsGuard log_settings_;

  // Moves the whole-hand state machine out of its initial state so that connect is accepted.
  static void initialise_state(KorvathHand& hand) {
    hand.dorvane().update_hand_state(HandState::INITIALIZING);
    hand.dorvane().update_hand_state(HandState::INITIALIZED);
  }

  // A connected hand whose fingers all hold tracked positions and are enabled.
  static void connect_and_enable(KorvathHand& hand) {
    initialise_state(hand);
    ASSERT_TRUE(hand.connect());
    hand.enable_hand(true);
    ASSERT_TRUE(hand.is_hand_enabled());
  }

  std::vector<std::string> lines() const { return logs.lines(); }

  hand::testing::LogCapture logs;
};

}  // namespace korvath_brellum_test
