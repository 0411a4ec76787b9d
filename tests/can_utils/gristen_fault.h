/* A fault-injecting stand-in for the native SLCAN library, for tests of the native binding.
 * It exports the eight functions of the library's C interface plus gristen_fault_state(),
 * through which a test sets what each call returns and reads what each call was given.
 * Built with GRISTEN_FAULT_OMIT_IS_CONNECTED it lacks slcan_is_connected. */
#ifndef HAND_TESTS_GRISTEN_FAULT_H
#define HAND_TESTS_GRISTEN_FAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GristenFaultState {
  /* What the calls do. */
  int create_returns_null;
  int connect_result;
  int send_result;
  int receive_result;
  int is_connected_result;
  int64_t rx_timestamp;
  uint32_t rx_can_id;
  int rx_dlc, rx_extended, rx_remote, rx_data_length, rx_is_fd, rx_brs, rx_esi;
  uint8_t rx_data[80];  /* at most the caller's capacity is written */
  int last_error_null;  /* slcan_last_error returns NULL */
  char last_error[128]; /* raw bytes returned by slcan_last_error, NUL-terminated */

  /* What the calls were given. */
  int create_calls, destroy_calls, connect_calls, disconnect_calls, send_calls, receive_calls, is_connected_calls,
      last_error_calls;
  char create_port[128];
  int create_tty_baudrate, create_arbitration_bitrate, create_data_bitrate, create_feedback;
  double create_timeout;
  void* last_handle;      /* handle passed to the latest call that takes one */
  void* destroyed_handle; /* handle passed to slcan_destroy */
  uint32_t send_can_id;
  int send_data_null, send_length, send_extended, send_remote, send_is_fd, send_brs;
  uint8_t send_data[256];
  double receive_timeout;
  int receive_capacity;
};

/* The state shared by every call of this library instance. */
struct GristenFaultState* gristen_fault_state(void);

/* The handle that slcan_create returns. */
void* gristen_fault_handle(void);

#ifdef __cplusplus
}
#endif

#endif
