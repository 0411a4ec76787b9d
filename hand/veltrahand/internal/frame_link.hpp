#pragma once
/// @file
/// Internal to the motor driver (no public header includes it): the one interface through
/// which `Motor` reaches its transport, the "frame link". The driver chooses the link once, at
/// construction, from `MotorOptions::use_slcan`: the serial link (20-byte frames straight on a
/// serial line, motor_link_serial.cpp) or the CAN FD link (frames tunnelled in CAN FD frames
/// 0x7F0/0x7F1 through the CAN controller `hand::can_utils::tavisk::CANController`,
/// motor_link_canfd.cpp). Afterwards it forwards every transport operation to the link
/// without looking at the kind again.
///
/// The CAN FD link is built through a factory slot that may be empty: then the CAN controller
/// counts as missing, `tavisk_available()` is false and a driver asked for SLCAN refuses with
/// `ImportError`. The library always fills the slot (it is linked with the CAN controller);
/// emptying it (`replace_can_fd_link_factory(nullptr)`) is how that refusal is exercised.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor::detail {

/// What one `FrameLink::read` brought.
struct LinkRead {
  enum class Kind {
    kClosed,   ///< nothing to read from (the serial port is not open): the reader idles
    kNothing,  ///< nothing arrived; a read that returned at once is followed by a short pause
    kArrived,  ///< a read that returned data; `chunks` holds the usable part (maybe nothing)
  };
  Kind kind = Kind::kNothing;
  /// The arrivals in order, none empty; each one joins the receive buffer on its own and is
  /// followed by its own reassembly pass.
  std::vector<Bytes> chunks;
  /// Everything that had arrived when the read began is in this read or an earlier one (false
  /// when a backlog may have been left for the next read).
  bool whole = true;
};

/// The pause between two attempts of one frame write [s]; it may throw to give the frame up
/// (the send thread's command was cut off meanwhile).
using RetryPause = std::function<void(double seconds)>;

/// A transport of 20-byte motor frames.
///
/// Threads: `write_frame` (one caller at a time: the driver's write lock) and `read` (the
/// receive thread) run at the same time; `wake_reader` may be called from any thread while
/// `read` waits. `open`, `close` and `close_after_failure` are called by `connect` and
/// `disconnect` only, while no worker thread uses the link.
class FrameLink {
 public:
  FrameLink() = default;
  virtual ~FrameLink() = default;
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;

  /// Opens the transport.
  /// @return false when the transport refused and the refusal was logged (CAN FD link: the
  ///         CAN controller's `CANConnectionError`, logged at info level
  ///         "SLCAN 连接失败: <error>"; it leaves nothing open).
  /// @throw any other failure (serial link: the port cannot be opened).
  virtual bool open() = 0;

  /// Discards the input that the open transport holds from before (serial link: the bytes
  /// waiting in the port; CAN FD link: the frames waiting in the CAN controller), so that a
  /// new connection reads no reply of an earlier one. Called by `connect` right after `open`,
  /// before the worker threads start.
  /// @throw the transport's error (serial link: the port refused to discard its input).
  virtual void discard_input() = 0;

  /// Closes the transport at a disconnect. Serial link: closes the port when it is open and
  /// releases it, then throws the close's error, if any. CAN FD link: closes the controller
  /// (kept for the next `open`); an error is logged at warning level
  /// "关闭 SLCAN 连接时出错: <error>", never thrown.
  virtual void close() = 0;

  /// Closes what a failed `connect` left open. Never throws: the serial port's close error is
  /// logged at debug level "关闭串口出错: <error>", the controller's as in `close`.
  virtual void close_after_failure() noexcept = 0;

  /// Writes one frame. Serial link: up to three attempts; before an attempt, output that a
  /// failed write may have left pending is discarded (a discard that fails does not end the
  /// attempts); between attempts `pause(0.02 * attempt)`; the third failure (a serial, OS or
  /// system error) is thrown, any other error at once; throws "串口未初始化" when the port is
  /// not open. CAN FD link: one CAN FD frame 0x7F0 with bit-rate switch, no retry.
  virtual void write_frame(std::span<const std::uint8_t> frame, const RetryPause& pause) = 0;

  /// The longest time one `write_frame` takes before it returns or throws, by the transport's
  /// write time-out [s]: serial link, three attempts of 0.05 s and the pauses between them
  /// (0.21 s); CAN FD link, the SLCAN driver's write time-out (1 s).
  [[nodiscard]] virtual double write_time_limit() const noexcept = 0;

  /// Reads what has arrived, waiting a short bounded time (serial: the port's read time-out,
  /// ended early by `wake_reader`; CAN FD: 10 ms) so that a stop is seen at once. Serial: the
  /// bytes waiting, or the first byte to come with those that came with it. CAN FD: the
  /// payloads of the frames 0x7F1 received (other identifiers and empty payloads dropped): the
  /// first to come and those waiting behind it, up to 65. `whole` is false for a serial read of
  /// 4095 bytes or more (the kernel hands a tty's input over in pieces of at most that much),
  /// for a CAN FD read that stopped at 65 frames, and for a CAN FD read (one that brought
  /// nothing included) after which the SLCAN adapter driver had not caught up with its input
  /// (`receive_caught_up`: bytes unread in its port, lines its receive thread had not queued).
  /// @throw the transport's read error (the device is gone): serial link, the port's error;
  ///        CAN FD link, `CANConnectionError` "CAN bus is not connected" when nothing came and
  ///        the adapter driver reports its link to the adapter lost (`link_alive` false).
  virtual LinkRead read() = 0;

  /// Wakes a `read` that waits now (a stop). Never throws.
  virtual void wake_reader() noexcept = 0;

  /// The serial link's open port (null when closed, and on the CAN FD link).
  [[nodiscard]] virtual std::shared_ptr<platform::SerialPort> serial_port() const { return nullptr; }
  /// The CAN FD link's controller, the same for the link's whole life (null on the serial link).
  [[nodiscard]] virtual std::shared_ptr<can_utils::tavisk::CANController> can_controller() const { return nullptr; }
};

/// Builds the serial link of `options` (`port`, `baudrate`, `serial_opener`); opens nothing.
std::unique_ptr<FrameLink> make_serial_link(const MotorOptions& options);

/// Builds a CAN FD link: the CAN controller (SLCAN box on `channel`, CAN FD mode, adapter
/// feedback off, the `slcan_*` settings of `options`), not yet connected. Throws the
/// controller constructor's errors unchanged.
using CanFdLinkFactory = std::unique_ptr<FrameLink> (*)(const MotorOptions& options, const std::string& channel);

/// The factory of the CAN FD link; null when the CAN controller is missing.
CanFdLinkFactory can_fd_link_factory() noexcept;

/// Puts `factory` (null: the CAN controller is missing) in the slot and returns what was
/// there. For tests; drivers already built keep their link.
CanFdLinkFactory replace_can_fd_link_factory(CanFdLinkFactory factory) noexcept;

}  // namespace hand::veltrahand::motor::detail
