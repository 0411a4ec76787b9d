#pragma once
/// @file
/// The interface shared by the two SLCAN adapter drivers: the protocol driver
/// `hand::can_utils::slcan::slcan::SLCAN`, which speaks the SLCAN line protocol itself,
/// and the native binding `hand::can_utils::slcan::ressik::SLCANCore`, which drives the
/// adapter through the maker's native library. The CAN controller holds either through a
/// `std::unique_ptr<Driver>`, builds either from a `DriverOptions`, and uses only the
/// operations declared here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace hand::can_utils::slcan {

/// Settings shared by both drivers' constructors (the same names and defaults).
struct DriverOptions {
  /// Serial device of the adapter, e.g. /dev/ttyACM0 or COM3.
  std::string port;
  /// Baud rate of the serial line.
  std::uint32_t tty_baudrate = 115200;
  /// Nominal (arbitration-phase) CAN bit rate in bit/s.
  int arbitration_bitrate = 500000;
  /// CAN FD data-phase bit rate in bit/s; empty: classic CAN, no data rate is set.
  std::optional<int> data_bitrate;
  /// Serial read/write time-out and the wait for a command's reply, in seconds.
  double timeout = 1.0;
  /// Commands wait for the adapter's acknowledgement, and the adapter is switched to
  /// feedback mode while connecting.
  bool enable_feedback = true;
};

/// One received CAN or CAN FD frame, as a driver hands it out.
///
/// The CAN controller copies the first six fields. The protocol driver fills all nine
/// (its `RecvCanFrame` is this record); the native binding reports no CAN FD flags, so
/// `is_fd`, `brs` and `esi` stay false in the frames it returns.
struct DriverFrame {
  /// Reception time in milliseconds. The protocol driver puts the host's wall-clock
  /// time (milliseconds since the Unix epoch); the native binding the library's stamp.
  std::int64_t timestamp = 0;
  /// CAN identifier (11 or 29 bits).
  std::uint32_t can_id = 0;
  /// Data length code of the frame (0-8 classic, 0-15 CAN FD).
  int can_dlc = 0;
  /// 1 for a 29-bit (extended) identifier, 0 for an 11-bit one.
  int eff = 0;
  /// 1 for a remote frame, else 0.
  int rtr = 0;
  /// The data bytes, first byte first.
  std::vector<std::uint8_t> data;
  /// CAN FD frame.
  bool is_fd = false;
  /// CAN FD bit-rate switch was used.
  bool brs = false;
  /// CAN FD error state indicator was set.
  bool esi = false;

  friend bool operator==(const DriverFrame&, const DriverFrame&) = default;

  /// Text form, e.g. `[1234]: CAN, id:0x1A3, len:2, eff:0, rtr:0, data:['0x1', '0xab']`.
  /// The kind reads CANFD when `is_fd` is set; the identifier is upper-case hex without
  /// leading zeros, each data byte lower-case hex with prefix 0x, quoted.
  [[nodiscard]] std::string to_string() const {
    std::string bytes;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i != 0) bytes += ", ";
      bytes += fmt::format("'{:#x}'", data[i]);
    }
    return fmt::format("[{}]: {}, id:0x{:X}, len:{}, eff:{}, rtr:{}, data:[{}]", timestamp, is_fd ? "CANFD" : "CAN",
                       can_id, can_dlc, eff, rtr, bytes);
  }
};

/// An SLCAN adapter driver: connection, one frame out, one frame in.
///
/// Errors are reported by exceptions; each implementation documents its kinds (the
/// protocol driver throws `SLCANError`, which derives from `std::runtime_error`, and
/// `std::invalid_argument` for values that cannot be encoded; the native binding throws
/// `std::runtime_error` with the library's last error text).
///
/// Threading: `send_frame` and `receive_frame` may be called at the same time from two
/// threads (a sender and a receiver). `connect` and `disconnect` must not race with each
/// other; `disconnect` may run while another thread waits in `receive_frame` and releases it.
class Driver {
 public:
  virtual ~Driver() = default;

  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  /// Opens the link to the adapter, initialises it and makes it ready for traffic.
  /// On a driver that is already connected, disconnects first and connects again.
  /// Throws on failure; a failed connect leaves the driver disconnected with nothing
  /// half-open (port closed, no thread running).
  virtual void connect() = 0;

  /// Closes the adapter channel and the link. Can be called in any state, also on a
  /// driver that never connected. Never throws: failures on the way are logged, and the
  /// driver is disconnected afterwards in every case. Releases every thread waiting in
  /// `receive_frame` without a time-out.
  virtual void disconnect() noexcept = 0;

  /// Sends one frame.
  /// @param can_id    CAN identifier: at most 0x7FF, or 0x1FFFFFFF when `extended`.
  /// @param data      payload: at most 8 bytes classic, 64 bytes CAN FD.
  /// @param extended  29-bit identifier.
  /// @param remote    classic remote frame (ignored for CAN FD).
  /// @param is_fd     CAN FD frame.
  /// @param brs       CAN FD bit-rate switch (ignored for classic frames).
  /// @param marker    optional transmit marker 0-255 that the adapter echoes back
  ///                  (the protocol driver encodes it; the native binding ignores it).
  /// Throws when the driver is not connected, when a value cannot be encoded
  /// (`std::invalid_argument`) or when the adapter refuses the frame.
  virtual void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended = false,
                          bool remote = false, bool is_fd = false, bool brs = false,
                          std::optional<int> marker = std::nullopt) = 0;

  /// Takes the oldest received frame.
  /// @param timeout  seconds to wait for a frame; `std::nullopt` waits until a frame
  ///                 arrives or the driver disconnects; zero tests once. A negative value
  ///                 means what the driver makes of it: the protocol driver tests once, as
  ///                 for zero; the native binding hands it unchanged to the native library,
  ///                 and our library reads any negative value as "until a frame arrives or
  ///                 the handle disconnects", as for `std::nullopt`.
  /// @return the frame, or `std::nullopt` when none came within the time-out (or the
  ///         wait was released by `disconnect`).
  virtual std::optional<DriverFrame> receive_frame(std::optional<double> timeout = std::nullopt) = 0;

  /// True between a successful `connect` and the next `disconnect`.
  [[nodiscard]] virtual bool is_connected() const = 0;

  /// True while frames from the adapter can still arrive: connected, and the link to the
  /// adapter has not failed since (an adapter that vanished ends it; frames already received
  /// are still handed out by `receive_frame`). By default what `is_connected` says.
  [[nodiscard]] virtual bool link_alive() const { return is_connected(); }

  /// True when every frame that had arrived from the adapter before the call is in the receive
  /// queue (or was taken from it): nothing received is still on its way up inside the driver.
  /// So a caller that finds the queue empty after this returned true has taken everything that
  /// had come before the call. False when that cannot be told at the moment. By default true:
  /// a driver that cannot look below its queue (the native binding, whose library receives on
  /// threads of its own) offers its queue as all there is.
  [[nodiscard]] virtual bool receive_caught_up() const { return true; }
};

}  // namespace hand::can_utils::slcan
