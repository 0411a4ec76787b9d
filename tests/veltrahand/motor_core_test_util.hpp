#pragma once
// Shared pieces of the motor driver core tests (test_motor_core*.cpp): frames of the
// simulated motors, reading the response queue, the driver with its protected members opened
// up, and the fixture that captures the driver's log.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/text.hpp"
#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/veltrahand/motor_log_test_util.hpp"

namespace motor_core_test {

using namespace std::chrono_literals;
using hand::core::Bytes;
using hand::core::hex_dump;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using Clock = std::chrono::steady_clock;

using motor_log_test::kLogger;
using motor_log_test::line;

inline void init_logging() { motor_log_test::init_logging("hand-motor-core-test"); }

// Exposes the protected members the tests drive directly.
class ProbeMotor : public Motor {
 public:
  explicit ProbeMotor(MotorOptions options = {}) : Motor(std::move(options)) {}
  using Motor::_on_bytes_received;
  using Motor::_precise_sleep;
  using Motor::_send_raw;
  using Motor::serial_is_open;
  using Motor::tavisk_is_connected;
};

// Information-01 reply of `motor` reporting `angle` degrees.
inline Bytes info01_reply(int motor, double angle = 0.0) {
  SimMotorState state;
  state.angle_deg = angle;
  return MotorProtocol::_build_frame((1u << 16) | (static_cast<std::uint32_t>(motor) << 8),
                                     MotorBus::info_data(1, state));
}

// Information-01 request for `device`.
inline Bytes info01_query(int device) {
  const std::uint8_t data[8] = {static_cast<std::uint8_t>(device), 1, 0, 0, 0, 0, 0, 0};
  return MotorProtocol::_build_frame(MotorProtocol::STATUS_PULL_ID, data);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Device ids of the responses waiting on the queue, in order (the queue is emptied).
inline std::vector<int> drain_ids(Motor& motor) {
  std::vector<int> ids;
  while (auto response = motor.get_response(0.0)) {
    EXPECT_EQ(response->type, ResponseType::CONFIG_INFO_01_RESPONSE);
    ids.push_back(response->data.at("device_id").get<int>());
  }
  return ids;
}

// Waits for `count` responses (receive thread) and returns their device ids.
inline std::vector<int> collect_ids(Motor& motor, std::size_t count, std::chrono::milliseconds budget = 5s) {
  std::vector<int> ids;
  const auto deadline = Clock::now() + budget;
  while (ids.size() < count && Clock::now() < deadline) {
    if (auto response = motor.get_response(0.05)) {
      ids.push_back(response->data.at("device_id").get<int>());
    }
  }
  return ids;
}

inline std::size_t buffer_size(const Motor& motor) {
  return motor.get_buffer_status().at("receive_buffer_size").get<std::size_t>();
}

struct LoggingInit {
  LoggingInit() { init_logging(); }
};

class MotorCore : public ::testing::Test {
 protected:
  LoggingInit logging_init;  // before the capture: the log folder is chosen first
  hand::testing::LogCapture logs;
};

}  // namespace motor_core_test
