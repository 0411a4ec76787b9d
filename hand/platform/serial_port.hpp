#pragma once
/// @file
/// Serial port access: an interface that drivers take and tests can replace, and its
/// POSIX termios implementation (real ports, USB adapters and pseudo-terminals).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "hand/core/record.hpp"

namespace hand::platform {

/// Any failure of a serial port: open, configure, read, write, a vanished device.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The port is held by another opener: another program, or another open in this process.
/// Its message names the port: "<port> is in use by another program".
class PortInUseError : public SerialError {
 public:
  using SerialError::SerialError;
};

/// A write that failed (a write time-out, a closed or vanished port): `written()` of its bytes
/// (none, or some) were taken by the device before it failed, the rest were not. A driver whose
/// protocol is made of lines learns from it where its line was cut.
class SerialWriteError : public SerialError {
 public:
  SerialWriteError(const std::string& what, std::size_t written) : SerialError(what), written_(written) {}
  /// How many of the write's bytes the device took before the write failed.
  [[nodiscard]] std::size_t written() const noexcept { return written_; }

 private:
  std::size_t written_;
};

/// Time-out in seconds; an empty optional means "block until done".
using Timeout = std::optional<double>;

/// Settings of a serial port. Framing is always 8 data bits, no parity, one stop bit.
struct SerialConfig {
  std::uint32_t baudrate = 115200;
  Timeout timeout = std::nullopt;        ///< read time-out
  Timeout write_timeout = std::nullopt;  ///< write time-out
};

/// A byte port. All operations except `cancel_read` and `is_open` belong to one thread
/// at a time per direction: one reader and one writer may work concurrently.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  /// The device path the port was opened with.
  virtual const std::string& name() const = 0;
  /// False once `close` ran; every other call then throws `SerialError`.
  virtual bool is_open() const = 0;
  /// Closes the port; a blocked read returns. Closing twice is harmless.
  virtual void close() = 0;

  /// Bytes received and not yet read.
  virtual std::size_t in_waiting() = 0;
  /// Reads up to `size` bytes; returns fewer when the read time-out expires.
  virtual core::Bytes read(std::size_t size) = 0;
  /// Reads up to `max_size` bytes of what is available: the bytes received and not yet read,
  /// or else the first arrival (waiting up to the read time-out; `cancel_read` ends the wait)
  /// with what came with it. Empty when nothing came.
  virtual core::Bytes read_available(std::size_t max_size);
  /// Waits until input is there to read, without reading it: up to the read time-out, ended
  /// early by `cancel_read` (taken as a read takes it) or `close`. True when bytes wait to be
  /// read or the device reports an end or an error (the read that follows says which); false
  /// when the wait ended without input. While it waits, `in_waiting` may be called from another
  /// thread and counts every byte that has arrived and not been read. By default true at once:
  /// a port that cannot wait without reading leaves the waiting to the read that follows.
  virtual bool wait_readable() { return true; }
  /// Reads until `terminator` (included) or `max_size` bytes or the read time-out.
  virtual core::Bytes read_until(std::uint8_t terminator, std::size_t max_size) = 0;
  /// Writes every byte or throws `SerialError` (also on write time-out), a `SerialWriteError`
  /// that says how many bytes went out where the port knows it. Returns the count.
  virtual std::size_t write(std::span<const std::uint8_t> data) = 0;
  /// Waits until every written byte has left (tcdrain).
  virtual void flush() = 0;
  /// Discards received bytes that were not read yet.
  virtual void reset_input_buffer() = 0;
  /// Discards written bytes that were not sent yet.
  virtual void reset_output_buffer() = 0;

  /// Read time-out in seconds (empty: reads block until done).
  virtual Timeout timeout() const = 0;
  /// Sets the read time-out for the next reads; a negative or NaN value throws
  /// `std::invalid_argument`.
  virtual void set_timeout(Timeout timeout) = 0;
  /// Write time-out in seconds (empty: writes block until done).
  virtual Timeout write_timeout() const = 0;
  /// Sets the write time-out; a negative or NaN value throws `std::invalid_argument`.
  virtual void set_write_timeout(Timeout timeout) = 0;
  /// The baud rate the port was opened with.
  virtual std::uint32_t baudrate() const = 0;

  /// Wakes a read that is blocked right now (it returns what it has); thread-safe.
  /// A cancel that arrives while no read waits ends the next read early instead, so a
  /// stop request made just before the reader blocks is never lost.
  virtual void cancel_read() = 0;
};

/// Opens a serial device (e.g. /dev/ttyUSB0 or a pseudo-terminal) with `config`, for this
/// port object alone: it takes an advisory exclusive lock (flock) on the device, which every
/// other open through this function holds against it (in another process, or in this one) and
/// so does any program that opens a port exclusively the same way. A held port is refused at
/// once with `PortInUseError`, before its settings are touched; closing the port releases it.
/// A device that supports no locks is opened without one.
/// Throws `SerialError` with the device name and the system's reason on failure.
std::unique_ptr<SerialPort> open_serial_port(const std::string& device, const SerialConfig& config = {});

/// How a baud rate is set on Linux: a standard Bxxx speed constant, or the custom-rate
/// path (termios2 BOTHER). Pure function, so the mapping is testable without a device.
struct BaudSetting {
  bool custom = false;          ///< true: use BOTHER with `rate`
  unsigned int speed_flag = 0;  ///< the Bxxx constant when not custom
  std::uint32_t rate = 0;
};
/// Refuses 0 with `SerialError`.
BaudSetting baud_setting_for(std::uint32_t baudrate);

}  // namespace hand::platform
