/*
 * Creates a pseudo-terminal pair in raw mode and gives its owner non-blocking, time-limited access
 * to the master side, while the slave side is reached by the path in `slave_name_`. The
 * constructor opens the pair, configures both ends, and keeps the slave descriptor open for the
 * object's lifetime. `write_master` and `read_master` go through the non-blocking master and do
 * their waiting in `poll`. After `close_master`, both calls throw; the destructor closes both
 * descriptors.
 */
#include "hand/platform/internal/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hand/core/text.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::platform {

namespace {

void make_raw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    throw SerialError(fmt::format("could not configure pseudo-terminal: {}", core::errno_text(errno)));
  }
  ::cfmakeraw(&tio);
  // With VMIN 1 and VTIME 0, a blocking read on this end returns as soon as one byte has arrived.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    throw SerialError(fmt::format("could not configure pseudo-terminal: {}", core::errno_text(errno)));
  }
}

}  // namespace

PtyPair::PtyPair(std::chrono::milliseconds write_stall_limit) : write_stall_limit_(write_stall_limit) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw SerialError(fmt::format("could not open a pseudo-terminal: {}", core::errno_text(errno)));
  }
  // On any failure below, both descriptors are closed before rethrowing, so a failed construction
  // leaks neither.
  try {
    make_raw(slave);
    make_raw(master);
    for (int fd : {master, slave}) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        throw SerialError(fmt::format("could not configure pseudo-terminal: {}", core::errno_text(errno)));
      }
    }
    // Only the master is made non-blocking, so `write_master` and `read_master` never hang inside
    // `write` or `read`.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw SerialError(fmt::format("could not configure pseudo-terminal: {}", core::errno_text(errno)));
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
      throw SerialError(fmt::format("could not name the pseudo-terminal: {}", core::errno_text(errno)));
    }
    slave_name_ = name;
  } catch (...) {
    ::close(master);
    ::close(slave);
    throw;
  }
  master_fd_ = master;
  slave_keepalive_fd_ = slave;
}

PtyPair::~PtyPair() {
  close_master();
  if (slave_keepalive_fd_ >= 0) ::close(slave_keepalive_fd_);
}

void PtyPair::write_master(std::span<const std::uint8_t> data) {
  if (master_fd_ < 0) throw SerialError("the pseudo-terminal master is closed");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      throw SerialError(fmt::format("write to the pseudo-terminal master failed: {}", core::errno_text(errno)));
    }
    pollfd pfd{master_fd_, POLLOUT, 0};
    // Each full-buffer stall gets the whole limit again; any partial write restarts the loop, so
    // the limit bounds one stall, not the whole call.
    const int rc = ::poll(&pfd, 1, static_cast<int>(write_stall_limit_.count()));
    if (rc < 0 && errno != EINTR) {
      throw SerialError(fmt::format("write to the pseudo-terminal master failed: {}", core::errno_text(errno)));
    }
    if (rc == 0) throw SerialError("write to the pseudo-terminal master stalled: nobody reads the slave side");
  }
}

core::Bytes PtyPair::read_master(std::chrono::milliseconds timeout, std::size_t max_size) {
  if (master_fd_ < 0) throw SerialError("the pseudo-terminal master is closed");
  core::Bytes out;
  // A zero `max_size` returns empty at once, without reading or waiting.
  if (max_size == 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    out.resize(max_size);
    const ssize_t n = ::read(master_fd_, out.data(), max_size);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.clear();
    // EIO: no slave side open at this moment (cannot happen while the keep-alive fd lives).
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
      throw SerialError(fmt::format("read from the pseudo-terminal master failed: {}", core::errno_text(errno)));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, an empty result means nothing arrived in time.
    if (left.count() <= 0) return out;
    pollfd pfd{master_fd_, POLLIN, 0};
    // The remaining time is truncated to whole milliseconds; adding 1 makes the wait last at least
    // that long, so the loop does not spin. For example, 1.9 ms left becomes a 2 ms poll.
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (rc == 0) return out;
    if (rc < 0 && errno != EINTR) {
      throw SerialError(fmt::format("read from the pseudo-terminal master failed: {}", core::errno_text(errno)));
    }
  }
}

// Safe to call more than once; the destructor relies on this.
void PtyPair::close_master() {
  if (master_fd_ >= 0) {
    ::close(master_fd_);
    master_fd_ = -1;
  }
}

}  // namespace hand::platform
