// Fault-injecting stand-in for the native SLCAN library (see gristen_fault.h).
#include "tests/can_utils/gristen_fault.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "native/gristen/gristen.h"

namespace {
// Every configured result and every recorded argument lives here. It starts zeroed, so each result
// field reads as zero until a test sets it through gristen_fault_state.
GristenFaultState g_state{};
// Its address is the only non-null handle slcan_create returns, so a test can compare last_handle
// or destroyed_handle with gristen_fault_handle.
int g_handle_token = 0;
// Calls may come from several threads (concurrent first constructions).
std::mutex g_mutex;
}  // namespace

extern "C" {

// These two take no lock: they return fixed addresses, and anything read or written through them
// bypasses g_mutex.
GRISTEN_API GristenFaultState* gristen_fault_state(void) { return &g_state; }
GRISTEN_API void* gristen_fault_handle(void) { return &g_handle_token; }

void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate, double timeout,
                   int enable_feedback) {
  std::lock_guard lock(g_mutex);
  ++g_state.create_calls;
  // A null port is recorded as empty. At most 127 bytes are copied, and the final byte stays zero
  // from load, so create_port is always terminated.
  std::strncpy(g_state.create_port, port != nullptr ? port : "", sizeof g_state.create_port - 1);
  g_state.create_tty_baudrate = tty_baudrate;
  g_state.create_arbitration_bitrate = arbitration_bitrate;
  g_state.create_data_bitrate = data_bitrate;
  g_state.create_timeout = timeout;
  g_state.create_feedback = enable_feedback;
  // Arguments are recorded before this choice, so a create that returns null still shows what it
  // was given.
  return g_state.create_returns_null != 0 ? nullptr : &g_handle_token;
}

void slcan_destroy(void* handle) {
  std::lock_guard lock(g_mutex);
  ++g_state.destroy_calls;
  // Only recorded: the handle is a static token, so nothing is freed.
  g_state.destroyed_handle = handle;
}

int slcan_connect(void* handle) {
  std::lock_guard lock(g_mutex);
  ++g_state.connect_calls;
  g_state.last_handle = handle;
  return g_state.connect_result;
}

void slcan_disconnect(void* handle) {
  std::lock_guard lock(g_mutex);
  ++g_state.disconnect_calls;
  g_state.last_handle = handle;
}

int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int length, int extended, int remote,
                     int is_fd, int brs) {
  std::lock_guard lock(g_mutex);
  ++g_state.send_calls;
  g_state.last_handle = handle;
  g_state.send_can_id = can_id;
  g_state.send_data_null = data == nullptr ? 1 : 0;
  g_state.send_length = length;
  if (data != nullptr && length > 0) {
    // Data beyond 256 bytes is cut off while send_length keeps the given length. A null pointer or
    // non-positive length leaves send_data as the previous send left it.
    std::memcpy(g_state.send_data, data,
                std::min<std::size_t>(static_cast<std::size_t>(length), sizeof g_state.send_data));
  }
  g_state.send_extended = extended;
  g_state.send_remote = remote;
  g_state.send_is_fd = is_fd;
  g_state.send_brs = brs;
  return g_state.send_result;
}

int slcan_receive_frame(void* handle, double timeout, int64_t* timestamp, uint32_t* can_id, int* dlc, int* extended,
                        int* remote, uint8_t* buffer, int capacity, int* data_length, int* is_fd, int* brs, int* esi) {
  std::lock_guard lock(g_mutex);
  ++g_state.receive_calls;
  g_state.last_handle = handle;
  g_state.receive_timeout = timeout;
  g_state.receive_capacity = capacity;
  // A zero or negative result returns before any out-pointer is written, so the caller's variables
  // keep their values.
  if (g_state.receive_result <= 0) return g_state.receive_result;
  *timestamp = g_state.rx_timestamp;
  *can_id = g_state.rx_can_id;
  *dlc = g_state.rx_dlc;
  *extended = g_state.rx_extended;
  *remote = g_state.rx_remote;
  // For example, rx_data_length 20 with capacity 8 copies 8 bytes, yet data_length still reports
  // 20.
  const int n = std::clamp(g_state.rx_data_length, 0, capacity);
  std::memcpy(buffer, g_state.rx_data, static_cast<std::size_t>(n));
  *data_length = g_state.rx_data_length;
  *is_fd = g_state.rx_is_fd;
  *brs = g_state.rx_brs;
  *esi = g_state.rx_esi;
  return g_state.receive_result;
}

#ifndef GRISTEN_FAULT_OMIT_IS_CONNECTED
int slcan_is_connected(void* handle) {
  std::lock_guard lock(g_mutex);
  ++g_state.is_connected_calls;
  g_state.last_handle = handle;
  return g_state.is_connected_result;
}
#endif

const char* slcan_last_error(void) {
  std::lock_guard lock(g_mutex);
  ++g_state.last_error_calls;
  // This points into the shared state, not a copy, so a later change to last_error shows through a
  // pointer already returned.
  return g_state.last_error_null != 0 ? nullptr : g_state.last_error;
}

}  // extern "C"
