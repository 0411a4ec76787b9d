#include "hand/platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"

namespace hand::platform {

namespace detail {
int set_custom_baud_rate(int fd, std::uint32_t rate);  // serial_baud_linux.cpp
}

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t kChunk = 4096;

struct StandardRate {
  std::uint32_t rate;
  speed_t flag;
};

constexpr std::array kStandardRates = {
    StandardRate{50, B50},           StandardRate{75, B75},           StandardRate{110, B110},
    StandardRate{134, B134},         StandardRate{150, B150},         StandardRate{200, B200},
    StandardRate{300, B300},         StandardRate{600, B600},         StandardRate{1200, B1200},
    StandardRate{1800, B1800},       StandardRate{2400, B2400},       StandardRate{4800, B4800},
    StandardRate{9600, B9600},       StandardRate{19200, B19200},     StandardRate{38400, B38400},
    StandardRate{57600, B57600},     StandardRate{115200, B115200},   StandardRate{230400, B230400},
    StandardRate{460800, B460800},   StandardRate{500000, B500000},   StandardRate{576000, B576000},
    StandardRate{921600, B921600},   StandardRate{1000000, B1000000}, StandardRate{1152000, B1152000},
    StandardRate{1500000, B1500000}, StandardRate{2000000, B2000000}, StandardRate{2500000, B2500000},
    StandardRate{3000000, B3000000}, StandardRate{3500000, B3500000}, StandardRate{4000000, B4000000},
};

void check_timeout(const Timeout& timeout) {
  if (timeout && !(*timeout >= 0.0)) {
    throw std::invalid_argument(fmt::format("Not a valid timeout: {}", core::float_repr(*timeout)));
  }
}

/// Remaining time for ppoll: nullptr blocks, a zero timespec polls once.
const timespec* remaining(const Deadline& deadline, timespec& storage) {
  if (!deadline) return nullptr;
  auto left = *deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &storage;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

/// termios serial port. The port and two eventfds (cancel for the reader, close for
/// every blocked call) are polled together, so a blocked call wakes at once. Calls in
/// progress are counted; close() signals them and waits until they have left before it
/// closes the descriptors, so no call ever touches a closed or reused descriptor.
///
/// A call takes the state lock once, on entry (`Use`), to check that the port is open, count
/// itself in and copy the descriptor and time-outs; it leaves with an atomic decrement and
/// takes the lock again only when it is the last call to leave a port that is closing. A
/// write reads the clock only when it has to wait for the device and a write time-out is set.
class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string device, const SerialConfig& config)
      : name_(std::move(device)),
        baudrate_(config.baudrate),
        timeout_(config.timeout),
        write_timeout_(config.write_timeout) {
    check_timeout(config.timeout);
    check_timeout(config.write_timeout);
    const BaudSetting baud = baud_setting_for(config.baudrate);

    fd_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      throw SerialError(fmt::format("could not open port {}: {}: '{}'", name_, core::errno_text(err), name_));
    }
    try {
      // Before the port is configured: a refused open leaves the holder's line as it is.
      lock_exclusive();
      configure(baud);
      cancel_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      close_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (cancel_fd_ < 0 || close_fd_ < 0) {
        throw SerialError(fmt::format("could not open port {}: {}", name_, core::errno_text(errno)));
      }
    } catch (...) {
      close_fd(fd_);
      close_fd(cancel_fd_);
      close_fd(close_fd_);
      throw;
    }
    open_ = true;
  }

  ~PosixSerialPort() override { close(); }

  const std::string& name() const override { return name_; }

  bool is_open() const override { return open_.load(); }

  void close() override {
    std::unique_lock lock(state_mutex_);
    if (!open_.load()) return;
    // Stored before users_ is read (both sequentially consistent): a call that leaves after
    // the wait below has seen it busy sees the port closing and wakes the wait (see ~Use).
    open_.store(false);
    signal(close_fd_);
    idle_.wait(lock, [&] { return users_.load() == 0; });
    close_fd(fd_);
    close_fd(cancel_fd_);
    close_fd(close_fd_);
  }

  std::size_t in_waiting() override {
    Use use(*this);
    int count = 0;
    if (::ioctl(use.fd, FIONREAD, &count) != 0) {
      throw SerialError(fmt::format("could not read the input byte count of {}: {}", name_, core::errno_text(errno)));
    }
    std::lock_guard lock(rx_mutex_);
    return static_cast<std::size_t>(count) + rx_buffer_.size();
  }

  core::Bytes read(std::size_t size) override {
    Use use(*this);
    const Deadline deadline = core::deadline_after(use.timeout);
    core::Bytes out;
    while (true) {
      {
        std::lock_guard lock(rx_mutex_);
        const std::size_t n = std::min(size - out.size(), rx_buffer_.size());
        out.insert(out.end(), rx_buffer_.begin(), rx_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        rx_buffer_.erase(rx_buffer_.begin(), rx_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (out.size() >= size || !fill(use, deadline)) return out;
    }
  }

  bool wait_readable() override {
    Use use(*this);
    {
      std::lock_guard lock(rx_mutex_);
      if (!rx_buffer_.empty()) return true;
    }
    return await_device(use, core::deadline_after(use.timeout));
  }

  // One wait and one device read at most: what is already buffered, else the first arrival.
  core::Bytes read_available(std::size_t max_size) override {
    Use use(*this);
    core::Bytes out;
    if (max_size == 0) return out;
    if (take_buffered(out, max_size)) return out;
    if (fill(use, core::deadline_after(use.timeout))) take_buffered(out, max_size);
    return out;
  }

  core::Bytes read_until(std::uint8_t terminator, std::size_t max_size) override {
    Use use(*this);
    const Deadline deadline = core::deadline_after(use.timeout);
    core::Bytes out;
    while (true) {
      bool done = false;
      {
        std::lock_guard lock(rx_mutex_);
        const std::size_t limit = std::min(max_size - out.size(), rx_buffer_.size());
        auto end = rx_buffer_.begin() + static_cast<std::ptrdiff_t>(limit);
        auto hit = std::find(rx_buffer_.begin(), end, terminator);
        if (hit != end) {
          end = hit + 1;
          done = true;
        }
        out.insert(out.end(), rx_buffer_.begin(), end);
        rx_buffer_.erase(rx_buffer_.begin(), end);
      }
      if (done || out.size() >= max_size || !fill(use, deadline)) return out;
    }
  }

  std::size_t write(std::span<const std::uint8_t> data) override {
    Use use(*this);
    // The write time-out runs from the first time the device takes no more; a write that
    // goes through at once never reads the clock.
    Deadline deadline;
    bool waited = false;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(use.fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        throw SerialWriteError(fmt::format("write failed on {}: {}", name_, core::errno_text(errno)), done);
      }
      // The output buffer is full: wait until it takes more, the time-out or close().
      if (!waited) {
        deadline = core::deadline_after(use.write_timeout);
        waited = true;
      }
      pollfd fds[2] = {{use.fd, POLLOUT, 0}, {close_fd_, POLLIN, 0}};
      timespec ts{};
      const int rc = ::ppoll(fds, 2, remaining(deadline, ts), nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw SerialWriteError(fmt::format("write failed on {}: {}", name_, core::errno_text(errno)), done);
      }
      if (rc == 0) throw SerialWriteError("Write timeout", done);
      if (fds[1].revents != 0) throw SerialWriteError(fmt::format("port {} was closed during a write", name_), done);
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
        throw SerialWriteError(fmt::format("write failed on {}: the device disconnected", name_), done);
      }
    }
    return done;
  }

  void flush() override {
    Use use(*this);
    while (::tcdrain(use.fd) != 0) {
      if (errno != EINTR) throw SerialError(fmt::format("drain failed on {}: {}", name_, core::errno_text(errno)));
    }
  }

  void reset_input_buffer() override {
    Use use(*this);
    {
      std::lock_guard lock(rx_mutex_);
      rx_buffer_.clear();
    }
    if (::tcflush(use.fd, TCIFLUSH) != 0) {
      throw SerialError(fmt::format("could not discard the input of {}: {}", name_, core::errno_text(errno)));
    }
  }

  void reset_output_buffer() override {
    Use use(*this);
    if (::tcflush(use.fd, TCOFLUSH) != 0) {
      throw SerialError(fmt::format("could not discard the output of {}: {}", name_, core::errno_text(errno)));
    }
  }

  Timeout timeout() const override {
    std::lock_guard lock(state_mutex_);
    return timeout_;
  }
  void set_timeout(Timeout timeout) override {
    check_timeout(timeout);
    std::lock_guard lock(state_mutex_);
    timeout_ = timeout;
  }
  Timeout write_timeout() const override {
    std::lock_guard lock(state_mutex_);
    return write_timeout_;
  }
  void set_write_timeout(Timeout timeout) override {
    check_timeout(timeout);
    std::lock_guard lock(state_mutex_);
    write_timeout_ = timeout;
  }
  std::uint32_t baudrate() const override { return baudrate_; }

  void cancel_read() override {
    std::lock_guard lock(state_mutex_);
    if (open_.load()) signal(cancel_fd_);
  }

 private:
  /// Marks a call in progress and hands it the descriptor and the time-outs (one lock);
  /// throws when the port is closed.
  struct Use {
    explicit Use(PosixSerialPort& port) : port(port) {
      std::lock_guard lock(port.state_mutex_);
      if (!port.open_.load()) throw SerialError("Attempting to use a port that is not open");
      port.users_.fetch_add(1);
      fd = port.fd_;
      timeout = port.timeout_;
      write_timeout = port.write_timeout_;
    }
    ~Use() {
      // Only the last call to leave a closing port wakes close(); the lock orders the wake-up
      // after close() has started to wait (or before it tests users_ == 0).
      if (port.users_.fetch_sub(1) == 1 && !port.open_.load()) {
        std::lock_guard lock(port.state_mutex_);
        port.idle_.notify_all();
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    PosixSerialPort& port;
    int fd = -1;
    Timeout timeout;
    Timeout write_timeout;
  };

  static void signal(int event_fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
  }

  /// Takes the advisory lock that keeps a second opener off the port. A BSD lock belongs to
  /// the open file description, so a second open in this process conflicts with it as one in
  /// another process does; closing the descriptor releases it. Where the device supports no
  /// locks (ENOLCK, EINVAL, ...) the port is used without one rather than refused.
  void lock_exclusive() {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) throw PortInUseError(fmt::format("{} is in use by another program", name_));
      return;
    }
  }

  void configure(const BaudSetting& baud) {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
      throw SerialError(fmt::format("could not configure port {}: {}", name_, core::errno_text(errno)));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (!baud.custom) {
      ::cfsetispeed(&tio, baud.speed_flag);
      ::cfsetospeed(&tio, baud.speed_flag);
    }
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
      throw SerialError(fmt::format("could not configure port {}: {}", name_, core::errno_text(errno)));
    }
    if (baud.custom) {
      if (const int err = detail::set_custom_baud_rate(fd_, baud.rate); err != 0) {
        throw SerialError(fmt::format("Invalid baud rate: {} (port {}: {})", baud.rate, name_, core::errno_text(err)));
      }
    }
  }

  /// Moves up to `max_size` buffered bytes into the empty `out`; false when none were buffered.
  bool take_buffered(core::Bytes& out, std::size_t max_size) {
    std::lock_guard lock(rx_mutex_);
    if (rx_buffer_.empty()) return false;
    if (rx_buffer_.size() <= max_size) {
      out.swap(rx_buffer_);
      return true;
    }
    const auto end = rx_buffer_.begin() + static_cast<std::ptrdiff_t>(max_size);
    out.assign(rx_buffer_.begin(), end);
    rx_buffer_.erase(rx_buffer_.begin(), end);
    return true;
  }

  /// Waits until the device is readable (input, or an end or error that the read reports).
  /// Returns false when the read time-out expired, cancel_read() was called (the call is
  /// taken) or the port is closing.
  bool await_device(const Use& use, const Deadline& deadline) {
    while (true) {
      pollfd fds[3] = {{use.fd, POLLIN, 0}, {cancel_fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
      timespec ts{};
      const int rc = ::ppoll(fds, 3, remaining(deadline, ts), nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw SerialError(fmt::format("read failed on {}: {}", name_, core::errno_text(errno)));
      }
      if (rc == 0 || fds[2].revents != 0) return false;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(cancel_fd_, &count, sizeof count);
        return false;
      }
      if (fds[0].revents != 0) return true;
    }
  }

  /// Waits for input and moves what the device holds into rx_buffer_. Returns false
  /// when the read time-out expired, cancel_read() was called or the port is closing.
  bool fill(const Use& use, const Deadline& deadline) {
    while (await_device(use, deadline)) {
      std::uint8_t chunk[kChunk];
      const ssize_t n = ::read(use.fd, chunk, sizeof chunk);
      if (n > 0) {
        std::lock_guard lock(rx_mutex_);
        rx_buffer_.insert(rx_buffer_.end(), chunk, chunk + n);
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0 && errno != EIO) {
        throw SerialError(fmt::format("read failed on {}: {}", name_, core::errno_text(errno)));
      }
      // Readable but no data, or EIO: the device went away.
      throw SerialError(
          "device reports readiness to read but returned no data "
          "(device disconnected or multiple access on port?)");
    }
    return false;
  }

  const std::string name_;
  const std::uint32_t baudrate_;

  // Guards everything below up to rx_mutex_, except that open_ is read without it and users_
  // is counted down without it (see Use).
  mutable std::mutex state_mutex_;
  std::condition_variable idle_;
  std::atomic<bool> open_{false};
  std::atomic<int> users_{0};  // calls in progress
  int fd_ = -1;
  int cancel_fd_ = -1;
  int close_fd_ = -1;
  Timeout timeout_;
  Timeout write_timeout_;

  std::mutex rx_mutex_;
  core::Bytes rx_buffer_;  // bytes taken from the device but not yet read
};

}  // namespace

BaudSetting baud_setting_for(std::uint32_t baudrate) {
  if (baudrate == 0) throw SerialError("Invalid baud rate: 0");
  for (const auto& entry : kStandardRates) {
    if (entry.rate == baudrate) return BaudSetting{false, entry.flag, baudrate};
  }
  return BaudSetting{true, 0, baudrate};
}

core::Bytes SerialPort::read_available(std::size_t max_size) {
  if (max_size == 0) return {};
  if (const std::size_t waiting = std::min(in_waiting(), max_size); waiting > 0) return read(waiting);
  core::Bytes data = read(1);
  if (data.empty()) return data;
  if (const std::size_t more = std::min(in_waiting(), max_size - data.size()); more > 0) {
    const core::Bytes rest = read(more);
    data.insert(data.end(), rest.begin(), rest.end());
  }
  return data;
}

std::unique_ptr<SerialPort> open_serial_port(const std::string& device, const SerialConfig& config) {
  return std::make_unique<PosixSerialPort>(device, config);
}

}  // namespace hand::platform
