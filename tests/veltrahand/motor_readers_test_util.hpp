#pragma once
// Shared pieces of the motor driver reader tests (test_motor_readers*.cpp): responses as the
// receive thread would queue them, the driver with its protected members opened up, and the
// fixtures (a driver with a captured log; a driver connected to the simulated motor bus).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace motor_readers_test {

using namespace std::chrono_literals;
using hand::core::Bytes;
using hand::core::hex_dump;
using hand::core::Record;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::CommandType;
using hand::veltrahand::motor::ConfigGuardBytes;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using hand::veltrahand::motor::TelemetryMap;
using Clock = std::chrono::steady_clock;

using motor_log_test::kLogger;
using motor_log_test::line;

inline void init_logging() { motor_log_test::init_logging("hand-motor-readers-test"); }

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// How late the machine wakes a thread that sleeps 1 ms at a time: the stalls that a loaded
// machine puts on every thread, the driver's and the simulated devices' included. A test
// bounds time and liveness by the stalls it measured rather than by a fixed figure.
class StallMeter {
 public:
  StallMeter() : thread_([this] { run(); }) {}
  ~StallMeter() { stop(); }
  StallMeter(const StallMeter&) = delete;
  StallMeter& operator=(const StallMeter&) = delete;

  void stop() {
    {
      std::lock_guard lock(mx_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The longest stall measured that overlaps [from, to] (zero: none).
  Clock::duration longest(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mx_);
    Clock::duration worst{};
    for (const Stall& stall : stalls_) {
      if (stall.end >= from && stall.begin <= to) worst = std::max(worst, stall.end - stall.begin);
    }
    return worst;
  }
  // A stall known otherwise (a response callback that held the receive thread up).
  void add(Clock::time_point begin, Clock::time_point end) {
    std::lock_guard lock(mx_);
    stalls_.push_back(Stall{begin, end});
  }
  // The time the meter's thread lost to stalls inside [from, to], added up: how much of that
  // span a loaded machine took from the threads of a run.
  Clock::duration total(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mx_);
    Clock::duration sum{};
    for (const Stall& stall : stalls_) {
      const auto begin = std::max(stall.begin, from);
      const auto end = std::min(stall.end, to);
      if (end > begin) sum += end - begin;
    }
    return sum;
  }
  // The longest stall measured so far.
  Clock::duration longest() const { return longest(Clock::time_point::min(), Clock::time_point::max()); }

 private:
  struct Stall {
    Clock::time_point begin, end;  // the thread could have run again at `begin`, ran at `end`
  };
  void run() {
    std::unique_lock lock(mx_);
    while (!stop_) {
      const auto asleep = Clock::now();
      cv_.wait_for(lock, 1ms, [&] { return stop_; });
      const auto woke = Clock::now();
      if (woke - asleep > 3ms) stalls_.push_back(Stall{asleep + 1ms, woke});
    }
  }

  mutable std::mutex mx_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Stall> stalls_;
  std::thread thread_;
};

// Exposes the protected members the tests drive directly.
class ProbeMotor : public Motor {
 public:
  explicit ProbeMotor(MotorOptions options = {}) : Motor(std::move(options)) {}
  using Motor::_config_info_01_to_status_shape;
  using Motor::_drain_config_info_02_to_telemetry;
  using Motor::_empty_telemetry_row;
  using Motor::_enqueue_config_info_02_read;
  using Motor::_get_config_info_02_sync;
  using Motor::_get_latest_all_motor_angle;
  using Motor::_get_latest_all_motor_status;
  using Motor::_get_latest_motor_status;
  using Motor::_get_motor_status_sync;
  using Motor::_telemetry_collect_budget;
  using Motor::_telemetry_from_info02_data;
  using Motor::_telemetry_map_complete;
  using Motor::_unified_motor_status_from_response;
  using Motor::command_queue;
  using Motor::response_queue;
  using Motor::tavisk;
};

// -- responses as the receive thread would queue them ----------------------------------------

inline Response info01(int motor, int fsm_state = 1, double angle = 0.0) {
  SimMotorState state;
  state.angle_deg = angle;
  Bytes data = MotorBus::info_data(1, state);
  data[0] = static_cast<std::uint8_t>(fsm_state);
  const Bytes frame = MotorProtocol::_build_frame((1u << 16) | (static_cast<std::uint32_t>(motor) << 8), data);
  return MotorProtocol::_parse_single_frame(frame, 16).at(0);
}

inline Response info02(int motor, double angle = 0.0) {
  SimMotorState state;
  state.angle_deg = angle;
  const Bytes frame =
      MotorProtocol::_build_frame((2u << 16) | (static_cast<std::uint32_t>(motor) << 8), MotorBus::info_data(2, state));
  return MotorProtocol::_parse_single_frame(frame, 16).at(0);
}

inline Response error_response(const std::string& command_id) {
  Record data = Record::object();
  data["error"] = "boom";
  data["command_id"] = command_id;
  return Response{ResponseType::ERROR_RESPONSE, data, 1.0, {}};
}

inline Response config_reply(int result) {
  const std::uint8_t data[8] = {static_cast<std::uint8_t>(result), 0, 0, 0, 0, 0, 0, 0};
  return MotorProtocol::_parse_single_frame(MotorProtocol::_build_frame(0xA0, data)).at(0);
}

inline std::vector<Response> drain(Motor& motor) {
  std::vector<Response> out;
  while (auto response = motor.get_response(0.0)) out.push_back(*response);
  return out;
}

inline std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// The 8 data bytes of a standard frame.
inline Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 8, frame.begin() + 16); }

inline const std::vector<std::string> kRowKeys{"angle_deg",   "speed_rpm",   "speed_raw",          "speed_percent",
                                               "d_current_a", "q_current_a", "current_magnitude_a"};

inline bool row_is_empty(const Record& row) {
  return keys_of(row) == kRowKeys && std::all_of(row.begin(), row.end(), [](const Record& v) { return v.is_null(); });
}

struct LoggingInit {
  LoggingInit() { init_logging(); }
};

class Readers : public ::testing::Test {
 protected:
  LoggingInit logging_init;
  hand::testing::LogCapture logs;
};

class OverBus : public Readers {
 protected:
  MotorBus bus;
  std::unique_ptr<ProbeMotor> motor;

  void SetUp() override { motor = make(); }

  std::unique_ptr<ProbeMotor> make(ConfigGuardBytes guard = {}) {
    auto m = std::make_unique<ProbeMotor>(MotorOptions{
        .port = bus.device_path(), .send_interval = 0.001, .receive_buffer_trim_interval = 0.0, .guard_bytes = guard});
    EXPECT_TRUE(m->connect());
    return m;
  }

  // Waits until the bus has received `count` frames in all and returns them.
  std::vector<Bytes> frames(std::size_t count) {
    EXPECT_TRUE(bus.wait_for_frames(count, 30s)) << "frames received: " << bus.frames_received().size();
    std::vector<Bytes> out;
    for (const auto& frame : bus.frames_received()) out.push_back(frame.bytes);
    return out;
  }

  // Waits until the driver's response queue holds `count` responses.
  bool wait_responses(std::size_t count, std::chrono::milliseconds budget = 10s) {
    const auto deadline = Clock::now() + budget;
    while (motor->response_queue().size() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

}  // namespace motor_readers_test
