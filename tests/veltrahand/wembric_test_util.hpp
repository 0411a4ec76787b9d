#pragma once
// Helpers of the VeltraHand tests: the log folder, frames as the simulated motor bus received
// them, a hand whose pauses are counted and whose joint readings can be scripted, the planar
// finger chain written out independently, and the fixture of a hand on the simulated bus.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"
#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/sarnoth.hpp"
#include "hand/veltrahand/wembric.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace wembric_test {

using namespace std::chrono_literals;
using hand::core::Record;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using hand::veltrahand::wembric::DriverOptions;
using hand::veltrahand::wembric::FingerAngleMap;
using hand::veltrahand::wembric::FingerType;
using hand::veltrahand::wembric::GestureType;
using hand::veltrahand::wembric::HandSide;
using hand::veltrahand::wembric::HandType;
using hand::veltrahand::wembric::JointType;
using hand::veltrahand::wembric::JointValueMap;
using hand::veltrahand::wembric::VeltraHand;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Key = std::pair<FingerType, JointType>;

inline constexpr double kPi = std::numbers::pi;
inline constexpr const char* kLogger = "hand.veltrahand.wembric";
inline constexpr const char* kNotConnected = "未连接到电机控制系统";

/// Log files go to a folder of this test program's own, chosen before the logging manager's
/// first use (once per program: every test source shares this function's flag).
inline void init_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-wembric-test"));
    hand::lurvo::lurvo().set_script_level(kLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

/// Runs `fn` and returns the message of the exception of type E it throws ("" when none).
template <typename E, typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Frames as the bus received them
// ---------------------------------------------------------------------------------------------

inline std::uint32_t can_id(const std::vector<std::uint8_t>& f) {
  return f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<std::uint32_t>(f[7]) << 24);
}
inline std::int16_t i16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::int16_t>(f[at] | (f[at + 1] << 8));
}
inline bool is_standard(const std::vector<std::uint8_t>& f) {
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xAA && f[2] == 0x00 && f[3] == 0x14;
}

/// One decoded angle command (standard frame, mode byte 3).
struct AngleCommand {
  int motor;
  int raw_angle;  ///< 1/128 degree
  int raw_speed;
  bool operator==(const AngleCommand&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const AngleCommand& c) {
  return os << "{motor " << c.motor << ", raw " << c.raw_angle << ", speed " << c.raw_speed << "}";
}

inline std::optional<AngleCommand> angle_command(const std::vector<std::uint8_t>& f) {
  if (!is_standard(f) || f[14] != 3) return std::nullopt;
  return AngleCommand{static_cast<int>(can_id(f)), i16(f, 8), i16(f, 10)};
}

/// Degrees to radians as the library's users write it (math.radians: x * (pi / 180)).
inline double rad(double degrees) { return degrees * (kPi / 180.0); }

/// Expected raw angle of a joint angle [rad] given the joint's sign (as the driver encodes it).
inline int raw_of(double joint_rad, bool same_sign) {
  const double motor_rad = same_sign ? joint_rad : -joint_rad;
  return static_cast<int>(std::trunc(motor_rad * (180.0 / kPi) * 128.0));
}

/// The 16 slot values of a group frame pair (motors 1-8 from head1, 9-16 from head2).
inline std::vector<int> group_slots(const std::vector<std::vector<std::uint8_t>>& frames, std::uint8_t head1) {
  std::vector<int> slots(16, 0);
  int found = 0;
  for (const auto& f : frames) {
    if (f[0] != 0x55 || (f[1] != head1 && f[1] != head1 + 1)) continue;
    const int base = f[1] == head1 ? 0 : 8;
    for (int s = 0; s < 8; ++s) slots[base + s] = i16(f, 2 + 2 * s);
    ++found;
  }
  EXPECT_EQ(found, 2) << "both group frames";
  return slots;
}

// ---------------------------------------------------------------------------------------------
// A hand on the simulated motor bus
// ---------------------------------------------------------------------------------------------

/// Exposes the protected pause so that interpolation and gestures can be counted.
class CountingHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  std::vector<double> pauses;   // read it once the motion has returned
  std::atomic<int> pausing{0};  // pauses begun, for another thread to wait on

 protected:
  bool _pause(double seconds, const Motion& motion) override {
    ++pausing;
    pauses.push_back(seconds);
    return VeltraHand::_pause(seconds, motion);
  }
};

/// A hand whose joint readings can be scripted (the hand's own operations reach
/// get_joint_angle through the object: get_current_angles, forward_kinematics,
/// interpolate_to_position). Without a script it reads the bus, synchronously within
/// `live_timeout` when that is set, else with the caller's arguments. `before_read`, when set,
/// runs at the start of each reading (e.g. to hold it open). Each reading of the bus is
/// recorded in `live_reads`: when it returned, and whether it got an angle.
class ScriptedHand : public CountingHand {
 public:
  using CountingHand::CountingHand;
  struct LiveRead {
    Clock::time_point returned;
    bool answered;
  };
  std::optional<std::map<Key, std::optional<double>>> readings;
  std::optional<double> live_timeout;
  std::vector<Key> reads;
  std::vector<LiveRead> live_reads;
  std::function<void()> before_read;
  std::optional<double> get_joint_angle(FingerType finger, JointType joint, bool sync = false,
                                        double timeout = 0.01) override {
    if (before_read) before_read();
    reads.emplace_back(finger, joint);
    if (!readings) {
      const std::optional<double> angle = live_timeout ? VeltraHand::get_joint_angle(finger, joint, true, *live_timeout)
                                                       : VeltraHand::get_joint_angle(finger, joint, sync, timeout);
      live_reads.push_back({Clock::now(), angle.has_value()});
      return angle;
    }
    (void)get_motor_id(finger, joint);
    auto it = readings->find({finger, joint});
    return it == readings->end() ? std::nullopt : it->second;
  }
};

/// The line between a hand and the simulated bus, and the driver's pause after every frame.
struct HandLine {
  const char* slcan_backend = nullptr;  ///< none: the serial line; else CAN FD with this backend
  double send_interval = 0.0;           ///< [s]
};

class SimHand : public ::testing::Test {
 protected:
  void SetUp() override { init_logging(); }

  /// Starts a bus for `type` and a hand connected to it, motors enabled: on a pseudo-terminal
  /// with send interval 0, unless `line` says otherwise (CAN FD: the bus behind the simulated
  /// SLCAN adapter).
  void start(HandType type = HandType::VELTRA, HandSide side = HandSide::RIGHT, const HandLine& line = {}) {
    hand_.reset();
    bus_.reset();
    adapter_.reset();
    const hand::sim::MotorBusOptions options{.motor_count = type == HandType::VELTRA_16 ? 16 : 15};
    std::string port;
    if (line.slcan_backend != nullptr) {
      adapter_ = std::make_unique<hand::sim::SlcanAdapter>();
      bus_ = std::make_unique<MotorBus>(*adapter_, options);
      port = adapter_->device_path();
    } else {
      bus_ = std::make_unique<MotorBus>(options);
      port = bus_->device_path();
    }
    DriverOptions driver;
    if (line.slcan_backend != nullptr) {
      driver.use_slcan = true;
      driver.slcan_backend = line.slcan_backend;
    }
    hand_ = std::make_unique<ScriptedHand>(type, side, port, 230400, line.send_interval, driver);
    ASSERT_TRUE(hand_->connect());
    hand_->enable_all_motors();
    ASSERT_TRUE(bus_->wait_for_frames(1, 5s));
    bus_->clear_received();
  }

  /// Queues a jog stop of motor 15 behind everything queued so far and returns the frames
  /// received before it: the driver has then executed every earlier command.
  std::vector<std::vector<std::uint8_t>> frames_until_sentinel() {
    hand_->jog_motor(15, 0);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const auto frames = bus_->frames_received();
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i].bytes;
        if (is_standard(f) && can_id(f) == 0xF0 && f[8] == 15) {
          std::vector<std::vector<std::uint8_t>> before;
          for (std::size_t k = 0; k < i; ++k) before.push_back(frames[k].bytes);
          bus_->clear_received();
          return before;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "sentinel frame never arrived";
    return {};
  }

  std::vector<AngleCommand> angle_commands() {
    std::vector<AngleCommand> out;
    for (const auto& f : frames_until_sentinel()) {
      if (auto c = angle_command(f)) out.push_back(*c);
    }
    return out;
  }

  void set_motor(int id, double angle_deg, std::int16_t speed_raw = 0) {
    SimMotorState state = bus_->motor(id);
    state.angle_deg = angle_deg;
    state.speed_raw = speed_raw;
    bus_->set_motor(id, state);
  }

  std::unique_ptr<hand::sim::SlcanAdapter> adapter_;  // outlives the bus behind it
  std::unique_ptr<MotorBus> bus_;
  std::unique_ptr<ScriptedHand> hand_;
};

/// The planar chain, written out independently: x = sum L_i cos(t1 + .. + ti), y likewise.
inline std::pair<double, double> planar_fk(const std::vector<double>& lengths, const std::vector<double>& angles) {
  double theta = 0, x = 0, y = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    theta += angles[i];
    x += lengths[i] * std::cos(theta);
    y += lengths[i] * std::sin(theta);
  }
  return {x, y};
}

}  // namespace wembric_test
