#pragma once
// Shared pieces of the motor driver core tests (test_motor_core*.cpp): frames of the
// simulated motors, reading the response queue, the driver with its protected members opened
// up, and the fixture that captures the driver's log.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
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
  using Motor::tavisk;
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

// The shortest time that `tries` runs of `fn` took: what `fn` itself costs, without the
// moments a loaded machine held this thread up (every run of a call that waits lasts as
// long as its wait).
template <typename Fn>
Clock::duration quickest_of(int tries, Fn&& fn) {
  Clock::duration quickest = Clock::duration::max();
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    fn();
    quickest = std::min(quickest, Clock::now() - start);
  }
  return quickest;
}

inline std::size_t buffer_size(const Motor& motor) {
  return motor.get_buffer_status().at("receive_buffer_size").get<std::size_t>();
}

// A new connection reads nothing that reached the line before it: an information-01 reply of
// motor 2 that `send` puts on the line while the driver is disconnected (`parked` false), or
// while the receive thread is parked in a callback (of motor 1's reply) across the
// `disconnect` and the next `connect` (`parked` true), is neither queued nor called back; the
// reply of motor 3 to a query of the new connection is.
inline void expect_connect_discards_earlier_input(ProbeMotor& motor, const std::function<void(const Bytes&)>& send,
                                                  bool parked) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mx;
  std::vector<int> seen;
  const auto seen_now = [&] {
    std::lock_guard lock(mx);
    return seen;
  };
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    const int id = r.data.at("device_id").get<int>();
    {
      std::lock_guard lock(mx);
      seen.push_back(id);
    }
    if (id == 1) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(motor.connect());
  if (parked) {
    send(info01_reply(1));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    send(info01_reply(2));
    std::this_thread::sleep_for(200ms);  // it reaches the driver's side of the line
    motor.disconnect();
  } else {
    motor.disconnect();
    send(info01_reply(2));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(motor.connect());
  if (parked) release.set_value();
  motor._send_raw(info01_query(3));
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const std::vector<int> now = seen_now();
    if (std::find(now.begin(), now.end(), 3) != now.end()) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // anything else that came is delivered by now
  const std::vector<int> expected = parked ? std::vector<int>{1, 3} : std::vector<int>{3};
  EXPECT_EQ(seen_now(), expected);
  EXPECT_EQ(drain_ids(motor), expected);
  motor.disconnect();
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
