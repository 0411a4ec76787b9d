#pragma once
// Helpers of the motor command tests: a driver with access to its queue and threads, frames
// as hex text, reading the frames the driver wrote to a pseudo-terminal, and waiting for
// error responses.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/internal/pty.hpp"
#include "hand/veltrahand/motor.hpp"

namespace motor_test {

using hand::core::Bytes;
using hand::core::Record;
using hand::veltrahand::motor::Command;
using hand::veltrahand::motor::CommandType;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using namespace std::chrono_literals;

inline constexpr const char* kLogger = "hand.veltrahand.motor";

/// Log files of a test program go to a folder of its own.
class LogFolder : public ::testing::Environment {
 public:
  explicit LogFolder(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    const auto folder = std::filesystem::path(HAND_BINARY_DIR) / "test-logs" / name_;
    std::filesystem::create_directories(folder);
    hand::lurvo::set_log_directory_override(folder);
  }

 private:
  std::string name_;
};

/// The driver with its protected members opened up for the tests: queue a command of any
/// kind, run the dispatcher on the test's own thread, hold the send thread, run a multi-step
/// motion as a hand controller does.
class TestMotor : public Motor {
 public:
  using Motor::_begin_motion;
  using Motor::_execute_command;
  using Motor::_queue_command;
  using Motor::_start_communication_threads;
  using Motor::_stop_communication_threads;
  using Motor::command_queue;
  using Motor::Motor;
};

/// "55 AA 00 14" -> bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string hex_text(const Bytes& bytes) { return hand::core::hex_dump(bytes); }

/// A connected driver on the slave side of a pseudo-terminal; the test reads the master side.
struct PtyDriver {
  explicit PtyDriver(int motor_count = 15, double send_interval = 0.0)
      : motor(MotorOptions{.port = pty.slave_name(), .send_interval = send_interval, .motor_count = motor_count}) {
    connected = motor.connect();
  }
  ~PtyDriver() { motor.disconnect(); }

  /// The next `count` 20-byte frames written by the driver, as hex text (fewer on time-out).
  std::vector<std::string> frames(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending.size() < count * 20 && std::chrono::steady_clock::now() < deadline) {
      Bytes chunk = pty.read_master(50ms);
      pending.insert(pending.end(), chunk.begin(), chunk.end());
    }
    std::vector<std::string> out;
    while (out.size() < count && pending.size() >= 20) {
      out.push_back(hex_text(Bytes(pending.begin(), pending.begin() + 20)));
      pending.erase(pending.begin(), pending.begin() + 20);
    }
    return out;
  }

  /// Frames up to and including the first one equal to `sentinel` (that one left out).
  std::vector<std::string> frames_until(const std::string& sentinel, std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = frames(1, 200ms);
      if (next.empty()) continue;
      if (next.front() == sentinel) return out;
      out.push_back(next.front());
    }
    ADD_FAILURE() << "sentinel frame never came: " << sentinel;
    return out;
  }

  hand::platform::PtyPair pty;
  TestMotor motor;
  bool connected = false;
  Bytes pending;
};

/// The frame that `enable_all_motors()` writes: used as a sentinel that shows nothing else
/// was written before it.
inline const std::string kEnableAllFrame = "55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00";

/// Waits for the next response; fails the test on time-out.
inline std::optional<Response> next_response(Motor& motor, double timeout = 10.0) {
  auto response = motor.get_response(timeout);
  EXPECT_TRUE(response.has_value()) << "no response within " << timeout << " s";
  return response;
}

/// Checks one error response: exactly {"error": message, "command_id": id}, no frame bytes.
inline void expect_error_response(const std::optional<Response>& response, const std::string& message,
                                  const std::string& command_id) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
  Record expected = Record::object();
  expected["error"] = message;
  expected["command_id"] = command_id;
  EXPECT_EQ(response->data.dump(), expected.dump());
  EXPECT_TRUE(response->raw_data.empty());
  EXPECT_GT(response->timestamp, 1.6e9);
}

}  // namespace motor_test
