#pragma once
/// @file
/// Vendor definitions for ZLG USB-CAN interface libraries: the constants, records and
/// function prototypes through which the CAN controller's vendor box drives a ZLG
/// USBCAN-II (VCI function set, `libusbcan.so`) or a ZHCX USBCAN-FD (ZCAN function set,
/// `libcontrolcanfd.so`, `ControlCANFD.dll`, `zlgcan.dll`).
///
/// The record layouts follow our reading of the vendor's published C headers (4-byte
/// unsigned integers, single bytes, the Linux `can_frame` layout with its flag bits).
/// Only the vendor's own libraries can confirm them; the project's stand-in libraries
/// (native/zlg) are built from this same header.

#include <cstddef>
#include <cstdint>

namespace hand::can_utils::utils {

// ---- Constants --------------------------------------------------------------------

/// Device type of a USBCAN-II box; the controller's default device type.
inline constexpr int VCI_USBCAN2 = 41;

/// Result of a successful ZCAN set-up or start call.
inline constexpr std::uint32_t STATUS_OK = 1;
/// Result of a failed ZCAN call.
inline constexpr std::uint32_t STATUS_ERR = 0;

/// Device handle of the ZCAN function set (opaque to the caller).
using DEVICE_HANDLE = void*;
/// Channel handle of the ZCAN function set (opaque to the caller).
using CHANNEL_HANDLE = void*;

/// What `ZCAN_OpenDevice` returns when the device cannot be opened.
inline const DEVICE_HANDLE INVALID_DEVICE_HANDLE = nullptr;
/// What `ZCAN_InitCAN` returns when the channel cannot be initialised.
inline const CHANNEL_HANDLE INVALID_CHANNEL_HANDLE = nullptr;

/// Classic CAN channel type, and the frame type asked for by `ZCAN_GetReceiveNum`.
inline constexpr std::uint32_t TYPE_CAN = 0;
/// CAN FD channel type and frame type.
inline constexpr std::uint32_t TYPE_CANFD = 1;

// ---- Records of the VCI function set ---------------------------------------------------

/// Channel configuration handed to `VCI_InitCAN`.
struct VCI_INIT_CONFIG {
  std::uint32_t AccCode;   ///< acceptance code
  std::uint32_t AccMask;   ///< acceptance mask (0xFFFFFFFF accepts every frame)
  std::uint32_t Reserved;  ///< reserved, 0
  std::uint8_t Filter;     ///< filter mode (1: one filter covering both identifier kinds)
  std::uint8_t Timing0;    ///< bus timing register 0 (BTR0)
  std::uint8_t Timing1;    ///< bus timing register 1 (BTR1)
  std::uint8_t Mode;       ///< 0: normal operation
};
static_assert(sizeof(VCI_INIT_CONFIG) == 16);

/// One classic CAN frame, sent or received with the VCI function set.
struct VCI_CAN_OBJ {
  std::uint32_t ID;          ///< identifier
  std::uint32_t TimeStamp;   ///< device time stamp of a received frame
  std::uint8_t TimeFlag;     ///< 1 when `TimeStamp` is valid
  std::uint8_t SendType;     ///< 0: normal transmission with retries
  std::uint8_t RemoteFlag;   ///< 1: remote frame
  std::uint8_t ExternFlag;   ///< 1: 29-bit identifier
  std::uint8_t DataLen;      ///< data length code
  std::uint8_t Data[8];      ///< data bytes
  std::uint8_t Reserved[3];  ///< reserved
};
static_assert(sizeof(VCI_CAN_OBJ) == 24);
static_assert(offsetof(VCI_CAN_OBJ, Data) == 13);

// ---- Records of the ZCAN function set --------------------------------------------------

/// Classic CAN frame of the ZCAN function set: the Linux `can_frame` layout, with the
/// identifier and the error, remote and extended flags in one 32-bit word.
struct ZCAN_CAN_FRAME {
  std::uint32_t can_id : 29;  ///< identifier
  std::uint32_t err : 1;      ///< error frame
  std::uint32_t rtr : 1;      ///< remote frame
  std::uint32_t eff : 1;      ///< 29-bit identifier
  std::uint8_t can_dlc;       ///< data length code
  std::uint8_t pad;
  std::uint8_t res0;
  std::uint8_t res1;
  std::uint8_t data[8];  ///< data bytes
};
static_assert(sizeof(ZCAN_CAN_FRAME) == 16);

/// CAN FD frame of the ZCAN function set (the Linux `canfd_frame` layout).
struct ZCAN_CANFD_FRAME {
  std::uint32_t can_id : 29;
  std::uint32_t err : 1;
  std::uint32_t rtr : 1;
  std::uint32_t eff : 1;
  std::uint8_t len;    ///< payload length in bytes
  std::uint8_t flags;  ///< bit 0: bit-rate switch, bit 1: error state indicator
  std::uint8_t res0;
  std::uint8_t res1;
  std::uint8_t data[64];
};
static_assert(sizeof(ZCAN_CANFD_FRAME) == 72);

/// Channel configuration handed to `ZCAN_InitCAN`: `can_type` selects the member of the
/// union that applies.
struct ZCAN_CHANNEL_INIT_CONFIG {
  std::uint32_t can_type;  ///< `TYPE_CAN` or `TYPE_CANFD`
  union {
    struct {
      std::uint32_t acc_code;
      std::uint32_t acc_mask;
      std::uint32_t reserved;
      std::uint8_t filter;
      std::uint8_t timing0;
      std::uint8_t timing1;
      std::uint8_t mode;
    } can;
    struct {
      std::uint32_t acc_code;
      std::uint32_t acc_mask;
      std::uint32_t abit_timing;
      std::uint32_t dbit_timing;
      std::uint32_t brp;
      std::uint8_t filter;
      std::uint8_t mode;
      std::uint16_t pad;
      std::uint32_t reserved;
    } canfd;
  } config;
};
static_assert(sizeof(ZCAN_CHANNEL_INIT_CONFIG) == 32);

/// One classic frame handed to `ZCAN_Transmit`.
struct ZCAN_Transmit_Data {
  ZCAN_CAN_FRAME frame;
  std::uint32_t transmit_type;  ///< 0: normal transmission
};
static_assert(sizeof(ZCAN_Transmit_Data) == 20);

/// One classic frame filled by `ZCAN_Receive`.
struct ZCAN_Receive_Data {
  ZCAN_CAN_FRAME frame;
  std::uint64_t timestamp;  ///< device time stamp
};
static_assert(sizeof(ZCAN_Receive_Data) == 24);

/// One CAN FD frame handed to `ZCAN_TransmitFD`.
struct ZCAN_TransmitFD_Data {
  ZCAN_CANFD_FRAME frame;
  std::uint32_t transmit_type;
};

/// One CAN FD frame filled by `ZCAN_ReceiveFD`.
struct ZCAN_ReceiveFD_Data {
  ZCAN_CANFD_FRAME frame;
  std::uint64_t timestamp;
};

// ---- Function prototypes (C linkage; stdcall on Windows) -------------------------------

extern "C" {
// VCI function set (libusbcan.so)
using VCI_OpenDevice_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t reserved);
using VCI_InitCAN_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                   VCI_INIT_CONFIG* config);
using VCI_StartCAN_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel);
using VCI_Transmit_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                    VCI_CAN_OBJ* frames, std::uint32_t count);
using VCI_GetReceiveNum_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel);
using VCI_Receive_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                   VCI_CAN_OBJ* frames, std::uint32_t capacity, std::int32_t wait_time);
using VCI_ResetCAN_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel);
using VCI_CloseDevice_t = std::int32_t(std::uint32_t dev_type, std::uint32_t dev_index);

// ZCAN function set (libcontrolcanfd.so, ControlCANFD.dll, zlgcan.dll)
using ZCAN_OpenDevice_t = DEVICE_HANDLE(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t reserved);
using ZCAN_InitCAN_t = CHANNEL_HANDLE(DEVICE_HANDLE device, std::uint32_t channel, ZCAN_CHANNEL_INIT_CONFIG* config);
using ZCAN_StartCAN_t = std::uint32_t(CHANNEL_HANDLE channel);
using ZCAN_Transmit_t = std::uint32_t(CHANNEL_HANDLE channel, ZCAN_Transmit_Data* frames, std::uint32_t count);
using ZCAN_GetReceiveNum_t = std::uint32_t(CHANNEL_HANDLE channel, std::uint32_t type);
using ZCAN_Receive_t = std::uint32_t(CHANNEL_HANDLE channel, ZCAN_Receive_Data* frames, std::uint32_t capacity,
                                     std::int32_t wait_time);
using ZCAN_ResetCAN_t = std::uint32_t(CHANNEL_HANDLE channel);
using ZCAN_CloseDevice_t = std::uint32_t(DEVICE_HANDLE device);
// CAN FD additions
using ZCAN_SetAbitBaud_t = std::uint32_t(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t bitrate);
using ZCAN_SetDbitBaud_t = std::uint32_t(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t bitrate);
using ZCAN_SetCANFDStandard_t = std::uint32_t(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t standard);
using ZCAN_TransmitFD_t = std::uint32_t(CHANNEL_HANDLE channel, ZCAN_TransmitFD_Data* frames, std::uint32_t count);
using ZCAN_ReceiveFD_t = std::uint32_t(CHANNEL_HANDLE channel, ZCAN_ReceiveFD_Data* frames, std::uint32_t capacity,
                                       std::int32_t wait_time);
using ZCAN_ClearFilter_t = std::uint32_t(CHANNEL_HANDLE channel);
using ZCAN_AckFilter_t = std::uint32_t(CHANNEL_HANDLE channel);
using ZCAN_SetFilterMode_t = std::uint32_t(CHANNEL_HANDLE channel, std::uint32_t mode);
using ZCAN_SetFilterStartID_t = std::uint32_t(CHANNEL_HANDLE channel, std::uint32_t id);
using ZCAN_SetFilterEndID_t = std::uint32_t(CHANNEL_HANDLE channel, std::uint32_t id);
// Windows classic library (zlgcan.dll)
using ZCAN_SetValue_t = std::uint32_t(DEVICE_HANDLE device, const char* path, const void* value);
}

}  // namespace hand::can_utils::utils
