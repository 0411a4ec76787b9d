/// @file
/// Motor driver: the serial frame link, which carries the 20-byte motor frames straight on a
/// serial line (8N1, read and write time-outs 0.05 s).

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "hand/core/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/internal/frame_link.hpp"

namespace hand::veltrahand::motor::detail {

namespace {

constexpr double kSerialTimeout = 0.05;  // serial read and write time-outs [s]
constexpr int kWriteAttempts = 3;
constexpr std::size_t kReadLimit = 1 << 16;  // bytes taken by one read at most
// The port hands the line over in pieces of up to 4095 bytes (the kernel's line discipline
// keeps one byte of its 4 KiB buffer free, and holds what comes beyond it back until the piece
// has been read): a read that brought that much may have left bytes that had arrived before it
// began.
constexpr std::size_t kPortPiece = 4095;

class SerialLink final : public FrameLink {
 public:
  explicit SerialLink(const MotorOptions& options)
      : device_(options.port), baudrate_(options.baudrate), opener_(options.serial_opener) {}

  bool open() override {
    platform::SerialConfig config;
    config.baudrate = baudrate_;
    config.timeout = kSerialTimeout;
    config.write_timeout = kSerialTimeout;
    std::unique_ptr<platform::SerialPort> port =
        opener_ ? opener_(device_, config) : platform::open_serial_port(device_, config);
    if (!port) throw platform::SerialError("could not open port " + device_);
    std::lock_guard lock(mutex_);
    port_ = std::shared_ptr<platform::SerialPort>(std::move(port));
    return true;
  }

  void discard_input() override {
    if (const std::shared_ptr<platform::SerialPort> port = serial_port()) port->reset_input_buffer();
  }

  void close() override {
    const std::shared_ptr<platform::SerialPort> port = serial_port();
    std::exception_ptr close_error;
    if (port && port->is_open()) {
      try {
        port->close();
      } catch (...) {
        close_error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      port_.reset();
    }
    if (close_error) std::rethrow_exception(close_error);
  }

  void close_after_failure() noexcept override {
    std::shared_ptr<platform::SerialPort> port;
    {
      std::lock_guard lock(mutex_);
      port = std::move(port_);
      port_.reset();
    }
    if (!port) return;
    try {
      port->close();
    } catch (const std::exception& e) {
      logger()->debug("关闭串口出错: {}", e.what());
    }
  }

  void write_frame(std::span<const std::uint8_t> frame, const RetryPause& pause) override {
    const std::shared_ptr<platform::SerialPort> port = serial_port();
    if (!port) throw std::runtime_error("串口未初始化");
    // Output can be pending only after a write that failed (a good write is drained before
    // the next one); that remainder is discarded before an attempt so no partial frame
    // precedes this one. Discarding unconditionally would also drop written bytes on devices
    // whose drain does not wait (pseudo-terminals). The discard is part of the attempt, but
    // one that fails does not end it: the write is tried anyway, and a frame that fails
    // reports its last write error.
    bool discard = output_dirty_.exchange(false);
    for (int attempt = 1;; ++attempt) {
      try {
        if (discard) {
          try {
            port->reset_output_buffer();
          } catch (const platform::SerialError&) {
            output_dirty_ = true;
          } catch (const core::OSError&) {
            output_dirty_ = true;
          } catch (const std::system_error&) {
            output_dirty_ = true;
          }
        }
        port->write(frame);
        port->flush();
        output_dirty_ = false;  // drained: nothing of an earlier attempt is left
        return;
      } catch (const platform::SerialError&) {
        output_dirty_ = true;
        if (attempt == kWriteAttempts) throw;
      } catch (const core::OSError&) {
        output_dirty_ = true;
        if (attempt == kWriteAttempts) throw;
      } catch (const std::system_error&) {
        output_dirty_ = true;
        if (attempt == kWriteAttempts) throw;
      }
      pause(0.02 * attempt);
      // Part of the failed attempt may still wait in the output queue: it is dropped before
      // the next attempt so the frame is not sent twice over.
      discard = true;
    }
  }

  double write_time_limit() const noexcept override {
    // Every attempt's write time-out, and the pauses 0.02 * attempt between them.
    return kWriteAttempts * kSerialTimeout + 0.02 * (kWriteAttempts * (kWriteAttempts - 1) / 2);
  }

  LinkRead read() override {
    const std::shared_ptr<platform::SerialPort> port = serial_port();
    if (!port) return {LinkRead::Kind::kClosed, {}};
    // The bytes waiting, or else the first arrival (up to the port's read time-out;
    // `wake_reader` wakes it at a stop) with what came with it: one wait and one read.
    Bytes data = port->read_available(kReadLimit);
    if (data.empty()) return {LinkRead::Kind::kNothing, {}};
    LinkRead got{LinkRead::Kind::kArrived, {}};
    got.whole = data.size() < kPortPiece;
    got.chunks.push_back(std::move(data));
    return got;
  }

  void wake_reader() noexcept override {
    if (const auto port = serial_port()) {
      try {
        port->cancel_read();
      } catch (const std::exception&) {
        // A port that cannot be woken is closed next; the read time-out bounds the wait.
      }
    }
  }

  std::shared_ptr<platform::SerialPort> serial_port() const override {
    std::lock_guard lock(mutex_);
    return port_;
  }

 private:
  const std::string device_;
  const std::uint32_t baudrate_;
  const SerialOpener opener_;
  mutable std::mutex mutex_;                    // guards port_ (the workers take snapshots)
  std::shared_ptr<platform::SerialPort> port_;  // null while closed
  std::atomic<bool> output_dirty_{false};       // a write failed: output may still be pending
};

}  // namespace

std::unique_ptr<FrameLink> make_serial_link(const MotorOptions& options) {
  return std::make_unique<SerialLink>(options);
}

}  // namespace hand::veltrahand::motor::detail
