/// @file
/// Motor driver runtime: the frame send path (the write lock, the transport write, the
/// pacing pause) and the checks that cut off, before its next frame, a command that an
/// emergency stop or the end of its connection has overtaken.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"

namespace hand::veltrahand::motor::detail {

using Clock = std::chrono::steady_clock;

// How long before the end of a pause its timed wait ends; the rest of the pause is spun.
constexpr auto kPauseSpinMargin = std::chrono::microseconds(200);

void MotorRuntime::check_command_may_continue() const {
  const WorkerContext& self = this_worker();
  if (self.owner != this || !self.sender) return;
  if (!workers_.alive(self.generation)) {
    // A stop is not lost with its connection: the next one writes it first.
    throw CommandAborted{"断开连接已中止该命令", self.running_stop};
  }
  // The stop's own frames go out whatever other stop waits behind them.
  if (!self.running_stop && commands_.stop_pending()) {
    throw CommandAborted{"急停已中止该命令"};
  }
}

void MotorRuntime::retry_pause(double seconds) {
  const WorkerContext& self = this_worker();
  if (self.owner != this || !self.sender) {
    std::this_thread::sleep_for(core::seconds_to_duration(seconds));
    return;
  }
  // On the send thread a command that is cut off meanwhile gives the frame up: the retries
  // must not hold the line while an emergency stop or a disconnect waits for it.
  {
    std::unique_lock lock(workers_.mutex);
    workers_.changed.wait_for(lock, core::seconds_to_duration(seconds), [&] {
      return !workers_.alive(self.generation) || (!self.running_stop && commands_.stop_pending());
    });
  }
  check_command_may_continue();
}

void MotorRuntime::send_raw(std::span<const std::uint8_t> frame) {
  check_command_may_continue();
  if (!connected_.load()) throw std::runtime_error("未连接到电机控制系统");
  std::lock_guard write_lock(write_lock_);
  // Again under the write lock: a stop that ends the connection takes this lock after it
  // has ended the connection, so no frame of this send thread follows it.
  check_command_may_continue();
  // A stop of the threads requested from here on, while the frame is being written included,
  // ends the pause after it.
  const std::uint64_t stops = workers_.stop_requests.load();
  // The replies the frame is owed are recorded before it goes out, so that none comes first;
  // their reply windows run from the end of the write, however long the thread took to get
  // there (a debug log line, a write that waits for room in the output buffer).
  const WorkerContext& self = this_worker();
  const bool on_send_thread = self.owner == this && self.sender;
  OwedReplies::Frame owed(owed_replies_, frame, motor_count_, on_send_thread);
  try {
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("发送数据: {}", core::hex_dump(frame));
    }
    {
      // A disconnect that waits for a pending emergency stop sees the send thread in a write
      // (one begun and not ended: an odd count), which ends by the transport's time-out.
      struct Writing {
        std::atomic<std::uint64_t>* writes;
        explicit Writing(std::atomic<std::uint64_t>* count) : writes(count) {
          if (writes != nullptr) writes->fetch_add(1);
        }
        ~Writing() {
          if (writes != nullptr) writes->fetch_add(1);
        }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
      } writing(on_send_thread ? &workers_.sender_writes : nullptr);
      link_->write_frame(frame, [this](double seconds) { retry_pause(seconds); });
    }
    owed.written();
    pause(send_interval_, stops);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("发送数据失败: ") + e.what());
  }
}

void MotorRuntime::precise_sleep(double duration) { pause(duration, workers_.stop_requests.load()); }

void MotorRuntime::pause(double duration, std::uint64_t stops) {
  if (!(duration > 0.0)) return;
  // One absolute deadline, taken when the pause begins (right after the write ended): the
  // pause never ends before it, and a late wake-up does not add to the next pause.
  const auto deadline = Clock::now() + core::seconds_to_duration(duration);
  if (duration >= 0.001) {
    // Ends early for a stop of the threads requested since `stops` was read, and for a queued
    // emergency stop: the pause after a frame is held under the write lock, and the stop must
    // not wait for it. The wait ends a little before the deadline (a timed wait tends to wake
    // late); the rest is a short spin.
    // A disconnect that writes a pending stop ends the pause too: no frame follows on this
    // connection.
    const auto stopped = [&] {
      return workers_.stop_requests.load() != stops || commands_.stop_pending() || workers_.closing.load();
    };
    {
      std::unique_lock lock(workers_.mutex);
      if (workers_.changed.wait_until(lock, deadline - kPauseSpinMargin, stopped)) return;
    }
    while (Clock::now() < deadline) {
      if (stopped()) return;
      std::this_thread::yield();
    }
    return;
  }
  while (Clock::now() < deadline) {
  }
}

}  // namespace hand::veltrahand::motor::detail
