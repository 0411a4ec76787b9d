// The native SLCAN library gristen, built on the SLCAN protocol driver: every handle owns
// one protocol driver, so the native backend drives a real or simulated adapter exactly as
// the protocol driver does. No C++ exception crosses the C interface.

#include "native/gristen/gristen.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan.hpp"

namespace {

using hand::can_utils::slcan::DriverFrame;
using hand::can_utils::slcan::DriverOptions;
using hand::can_utils::slcan::slcan::SLCAN;

struct Handle {
  explicit Handle(DriverOptions options) : driver(std::move(options)) {}
  SLCAN driver;
  // Frames that a caller's buffer could not hold, oldest first: the next receives hand
  // them out before asking the driver, so a refused frame is not lost.
  std::mutex held_mutex;
  std::deque<DriverFrame> held;  // guarded by held_mutex
};

// The oldest held frame of `h`, if any.
std::optional<DriverFrame> take_held(Handle& h) {
  std::lock_guard lock(h.held_mutex);
  if (h.held.empty()) return std::nullopt;
  DriverFrame frame = std::move(h.held.front());
  h.held.pop_front();
  return frame;
}

// The last failure of each thread, in thread-specific data rather than a thread_local:
// this library is loaded with dlopen, and the sanitizers' leak checker cannot walk the
// dynamic TLS of such libraries (it crashes at exit). The text is freed when its thread
// ends.
// Empty when no key could be made (the process ran out of keys): the texts then go to one
// process-wide slot instead.
const std::optional<pthread_key_t>& error_key() {
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t k{};
    if (::pthread_key_create(&k, [](void* text) { delete static_cast<std::string*>(text); }) != 0) {
      return std::nullopt;
    }
    return k;
  }();
  return key;
}

std::mutex g_shared_error_mutex;
std::string g_shared_error;  // guarded by g_shared_error_mutex; used without a key only
bool g_shared_error_set = false;

void set_error(std::string text) {
  const auto& key = error_key();
  if (!key) {
    std::lock_guard lock(g_shared_error_mutex);
    g_shared_error = std::move(text);
    g_shared_error_set = true;
    return;
  }
  if (auto* current = static_cast<std::string*>(::pthread_getspecific(*key))) {
    *current = std::move(text);
    return;
  }
  auto fresh = std::make_unique<std::string>(std::move(text));
  if (::pthread_setspecific(*key, fresh.get()) == 0) fresh.release();
}

const char* last_error() {
  const auto& key = error_key();
  if (!key) {
    std::lock_guard lock(g_shared_error_mutex);
    return g_shared_error_set ? g_shared_error.c_str() : nullptr;
  }
  const auto* text = static_cast<const std::string*>(::pthread_getspecific(*key));
  return text != nullptr ? text->c_str() : nullptr;
}

// Runs `body`, turning an exception into the thread's last error and `failure`.
template <typename R, typename F>
R guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    set_error(e.what());
  } catch (...) {
    set_error("gristen: unknown error");
  }
  return failure;
}

Handle* checked(void* handle, const char* function) {
  if (handle == nullptr) {
    set_error(fmt::format("{}: the handle is NULL", function));
    return nullptr;
  }
  return static_cast<Handle*>(handle);
}

}  // namespace

extern "C" {

void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate, double timeout,
                   int enable_feedback) {
  return guarded<void*>(nullptr, [&]() -> void* {
    if (port == nullptr) {
      set_error("slcan_create: the port name is NULL");
      return nullptr;
    }
    if (tty_baudrate <= 0) {
      set_error(fmt::format("slcan_create: invalid serial baud rate {}", tty_baudrate));
      return nullptr;
    }
    if (data_bitrate < -1) {
      set_error(fmt::format("slcan_create: invalid data bit rate {}", data_bitrate));
      return nullptr;
    }
    if (!std::isfinite(timeout) || timeout < 0.0) {
      set_error(fmt::format("slcan_create: invalid time-out {}", timeout));
      return nullptr;
    }
    DriverOptions options{
        .port = port,
        .tty_baudrate = static_cast<std::uint32_t>(tty_baudrate),
        .arbitration_bitrate = arbitration_bitrate,
        .data_bitrate = data_bitrate == -1 ? std::nullopt : std::optional<int>(data_bitrate),
        .timeout = timeout,
        .enable_feedback = enable_feedback != 0,
    };
    return new Handle(std::move(options));
  });
}

void slcan_destroy(void* handle) {
  guarded<int>(0, [&] {
    delete static_cast<Handle*>(handle);  // the driver disconnects in its destructor
    return 0;
  });
}

int slcan_connect(void* handle) {
  return guarded<int>(-1, [&] {
    Handle* h = checked(handle, "slcan_connect");
    if (h == nullptr) return -1;
    h->driver.connect();
    return 0;
  });
}

void slcan_disconnect(void* handle) {
  guarded<int>(0, [&] {
    if (Handle* h = checked(handle, "slcan_disconnect")) h->driver.disconnect();
    return 0;
  });
}

int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int length, int extended, int remote,
                     int is_fd, int brs) {
  return guarded<int>(-1, [&] {
    Handle* h = checked(handle, "slcan_send_frame");
    if (h == nullptr) return -1;
    if (length < 0 || (length > 0 && data == nullptr)) {
      set_error(
          fmt::format("slcan_send_frame: invalid data (length {}, data {})", length, data == nullptr ? "NULL" : "set"));
      return -1;
    }
    const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(length));
    h->driver.send_frame(can_id, bytes, extended != 0, remote != 0, is_fd != 0, brs != 0);
    return 0;
  });
}

int slcan_receive_frame(void* handle, double timeout, int64_t* timestamp, uint32_t* can_id, int* dlc, int* extended,
                        int* remote, uint8_t* buffer, int capacity, int* data_length, int* is_fd, int* brs, int* esi) {
  return guarded<int>(-1, [&] {
    Handle* h = checked(handle, "slcan_receive_frame");
    if (h == nullptr) return -1;
    if (std::isnan(timeout)) {
      set_error("slcan_receive_frame: the time-out is not a number");
      return -1;
    }
    if (capacity < 0 || (capacity > 0 && buffer == nullptr)) {
      set_error(fmt::format("slcan_receive_frame: invalid buffer (capacity {})", capacity));
      return -1;
    }
    // A negative time-out waits until a frame arrives or the handle is disconnected.
    const std::optional<double> wait = timeout < 0.0 ? std::nullopt : std::optional(timeout);
    auto frame = take_held(*h);
    if (!frame) frame = h->driver.receive_frame(wait);
    if (!frame) return 0;
    // A buffer too small for the data gets nothing: the frame is kept, at the front, for
    // the next receive.
    if (frame->data.size() > static_cast<std::size_t>(capacity)) {
      set_error(
          fmt::format("slcan_receive_frame: the frame has {} data bytes, the buffer holds {} (the frame "
                      "stays queued)",
                      frame->data.size(), capacity));
      std::lock_guard lock(h->held_mutex);
      h->held.push_front(std::move(*frame));
      return -1;
    }
    if (!frame->data.empty()) std::memcpy(buffer, frame->data.data(), frame->data.size());
    if (timestamp != nullptr) *timestamp = frame->timestamp;
    if (can_id != nullptr) *can_id = frame->can_id;
    if (dlc != nullptr) *dlc = frame->can_dlc;
    if (extended != nullptr) *extended = frame->eff;
    if (remote != nullptr) *remote = frame->rtr;
    if (data_length != nullptr) *data_length = static_cast<int>(frame->data.size());
    if (is_fd != nullptr) *is_fd = frame->is_fd ? 1 : 0;
    if (brs != nullptr) *brs = frame->brs ? 1 : 0;
    if (esi != nullptr) *esi = frame->esi ? 1 : 0;
    return 1;
  });
}

int slcan_is_connected(void* handle) {
  return guarded<int>(0, [&] {
    Handle* h = checked(handle, "slcan_is_connected");
    // Connected and still linked to the adapter: a handle whose adapter vanished (its
    // receive thread ended on the port error) no longer counts as connected.
    return h != nullptr && h->driver.link_alive() ? 1 : 0;
  });
}

const char* slcan_last_error(void) { return last_error(); }

}  // extern "C"
