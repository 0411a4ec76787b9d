#pragma once
/// @file
/// A pseudo-terminal pair: simulated devices own the master side, drivers open the
/// slave device by name exactly like a real serial port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "hand/core/record.hpp"

namespace hand::platform {

/// @note One thread may read the master side while another writes it; `close_master`
/// must not run while another thread is inside `read_master` or `write_master`.
class PtyPair {
 public:
  /// Opens a pair in raw mode (no echo, no line discipline). Throws `SerialError`.
  /// `write_stall_limit`: how long `write_master` waits for a driver that reads nothing while
  /// the pseudo-terminal is full before it gives up.
  explicit PtyPair(std::chrono::milliseconds write_stall_limit = std::chrono::seconds(10));
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  /// Device path of the slave side, e.g. "/dev/pts/7".
  const std::string& slave_name() const { return slave_name_; }
  /// File descriptor of the master side (the device's end), non-blocking.
  int master_fd() const { return master_fd_; }

  /// Writes all bytes to the master side (the driver reads them). Throws `SerialError` when
  /// the driver reads nothing for the write stall limit, so a stuck test fails instead of
  /// hanging.
  void write_master(std::span<const std::uint8_t> data);
  /// Reads what the driver wrote, waiting up to `timeout` for the first byte.
  core::Bytes read_master(std::chrono::milliseconds timeout, std::size_t max_size = 4096);

  /// Closes the master side: the device "vanishes" for the driver.
  void close_master();
  bool master_open() const { return master_fd_ >= 0; }

 private:
  std::chrono::milliseconds write_stall_limit_;
  int master_fd_ = -1;
  int slave_keepalive_fd_ = -1;  // keeps the slave side valid while the driver reopens it
  std::string slave_name_;
};

}  // namespace hand::platform
