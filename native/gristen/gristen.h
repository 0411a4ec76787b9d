/* The C interface of the native SLCAN library gristen.
 *
 * Handles come from slcan_create and go back to slcan_destroy. Every function that can
 * fail records a description that slcan_last_error returns on the same thread. */
#ifndef GRISTEN_GRISTEN_H
#define GRISTEN_GRISTEN_H

#include <stdint.h>

#if defined(_WIN32)
#define GRISTEN_API __declspec(dllexport)
#else
#define GRISTEN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a handle for the adapter on serial device `port` (UTF-8). `data_bitrate` -1: classic
 * CAN only. `timeout`: command and serial time-out in seconds. `enable_feedback`: 1 or 0.
 * Opens nothing yet. Returns NULL on failure. */
GRISTEN_API void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate,
                               double timeout, int enable_feedback);

/* Releases the handle (disconnecting first when connected). NULL is ignored. */
GRISTEN_API void slcan_destroy(void* handle);

/* Opens the serial port and initialises the adapter (reconnects a connected handle).
 * Returns 0 when connected, -1 on failure. */
GRISTEN_API int slcan_connect(void* handle);

/* Closes the adapter and the serial port; releases a receive that waits. */
GRISTEN_API void slcan_disconnect(void* handle);

/* Sends one frame of `length` bytes (`data` may be NULL when `length` is 0). Flags are 1 or 0.
 * Returns 0 when sent, -1 on failure. */
GRISTEN_API int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int length, int extended,
                                 int remote, int is_fd, int brs);

/* Receives one frame. `timeout` in seconds; a negative value waits until a frame arrives or
 * the handle is disconnected. The frame's data bytes are written to `buffer` and their number
 * to `data_length`. A frame with more data bytes than `capacity` is refused (-1): nothing is
 * written, and the frame stays queued for the next receive. Out pointers may be NULL. The
 * time stamp is the host's wall-clock time in milliseconds. Returns 1 for a frame, 0 for
 * none, -1 on failure. */
GRISTEN_API int slcan_receive_frame(void* handle, double timeout, int64_t* timestamp, uint32_t* can_id, int* dlc,
                                    int* extended, int* remote, uint8_t* buffer, int capacity, int* data_length,
                                    int* is_fd, int* brs, int* esi);

/* 1 while the handle is connected and its link to the adapter works, else 0 (also after the
 * adapter vanished, until the handle is disconnected). */
GRISTEN_API int slcan_is_connected(void* handle);

/* The description of the last failure on the calling thread, or NULL when there was none.
 * The text stays valid until the next failure on this thread. */
GRISTEN_API const char* slcan_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* GRISTEN_GRISTEN_H */
