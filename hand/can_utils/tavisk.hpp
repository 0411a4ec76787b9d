#pragma once
/// @file
/// The unified CAN controller: one object through which classic CAN and CAN FD frames go
/// to and come from either a serial-line SLCAN adapter (through one of the two SLCAN
/// drivers) or a ZLG USB-CAN box (through the vendor's interface library, loaded at run
/// time from the folders beside this module's library).
///
/// Public interface: `CANController` (also `SingleCANController`), `CAN_BOX_TYPE`,
/// `SLCANBackend`, `RecvCanFrame` and `CANConnectionError`. The boxes and the vendor
/// library functions live in `detail`; they are declared here so that tests and tools can
/// reach them, but applications use the controller.
///
/// The module logs on a plain logger named "hand.can_utils.tavisk" (`logger()`), which
/// the logging manager does not configure: its records go to the framework's default
/// logger and obey that logger's level and sinks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "hand/can_utils/slcan/driver.hpp"
#include "hand/can_utils/utils.hpp"
#include "hand/core/record.hpp"

namespace hand::can_utils::tavisk {

/// The module's logger "hand.can_utils.tavisk" (created on first use).
std::shared_ptr<spdlog::logger> logger();

// ---- Adapter kinds -----------------------------------------------------------------------

/// Adapter kinds. Every kind but `SLCAN` and `ZHCX_FD` builds the same classic-CAN vendor
/// box; the device actually opened depends on the controller's `dev_type` option.
enum class CAN_BOX_TYPE : int {
  ZHCX = 0,         ///< vendor box, classic CAN library
  ZHCX_FD = 1,      ///< vendor box, CAN FD library
  ZLG_CANI = 2,     ///< vendor box, classic CAN library
  ZLG_CANII = 3,    ///< vendor box, classic CAN library
  ZLG_CAN_EU = 4,   ///< vendor box, classic CAN library
  ZLG_CAN_2EU = 5,  ///< vendor box, classic CAN library
  WIFI2CAN = 6,     ///< vendor box, classic CAN library
  SLCAN = 7,        ///< serial-line SLCAN adapter
};

/// The integer value of a kind.
constexpr int to_value(CAN_BOX_TYPE kind) noexcept { return static_cast<int>(kind); }
/// The member name of a kind ("ZHCX_FD"); "?" for a value outside the enumeration.
std::string_view name(CAN_BOX_TYPE kind) noexcept;
/// The kind with integer value `value`.
/// @throw std::invalid_argument "<value> is not a valid CAN_BOX_TYPE" outside 0..7.
CAN_BOX_TYPE can_box_type_from_value(int value);

// ---- SLCAN backends ----------------------------------------------------------------------

/// The two SLCAN driver implementations an SLCAN box can drive.
enum class SLCANBackend {
  PROTOCOL,  ///< "protocol": the library's own SLCAN protocol driver `SLCAN`
  NATIVE,    ///< "native": the binding `SLCANCore` to the native SLCAN library
};

/// Short alias accepted for the protocol driver ("proto").
inline constexpr std::string_view kProtocolShortAlias = "proto";
/// Language alias accepted for the native backend ("c").
inline constexpr std::string_view kNativeLanguageAlias = "c";

/// The text value of a backend: "protocol" or "native"; empty for a value outside the
/// enumeration.
std::string_view to_value(SLCANBackend backend) noexcept;
/// The member name of a backend: "PROTOCOL" or "NATIVE"; empty for a value outside the
/// enumeration.
std::string_view name(SLCANBackend backend) noexcept;
/// The backend whose text value is exactly `value`.
/// @throw std::invalid_argument "'<value>' is not a valid SLCANBackend".
SLCANBackend slcan_backend_from_value(std::string_view value);

/// A backend option as callers give it: no value (the protocol driver), a member, or a
/// text that `detail::normalize_slcan_backend` accepts.
using SlcanBackendOption = std::variant<std::monostate, SLCANBackend, std::string>;

// ---- Received frames and errors ----------------------------------------------------------

/// One received CAN frame.
struct RecvCanFrame {
  std::int64_t timestamp = 0;  ///< receive time as the adapter driver reports it
  std::int64_t can_id = 0;     ///< CAN identifier
  std::int64_t can_dlc = 0;    ///< data length code as reported
  std::int64_t eff = 0;        ///< 1 for a 29-bit identifier, else 0
  std::int64_t rtr = 0;        ///< 1 for a remote frame, else 0
  core::Bytes data;            ///< the data bytes

  friend bool operator==(const RecvCanFrame&, const RecvCanFrame&) = default;

  /// Decimal text form, e.g. "[1234]:ts:1234, id:2033, len:3, eff:0, rtr:0, data:1 2 255 "
  /// (the time stamp twice, each data byte followed by one blank).
  [[nodiscard]] std::string to_string() const;
};

/// The controller's error for a failed `connect` (with the cause's text) and for traffic
/// on an adapter that is not connected ("CAN bus is not connected").
class CANConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Message of the error raised for traffic on a box that is not connected.
inline constexpr std::string_view kNotConnectedText = "CAN bus is not connected";

// ---- SLCAN drivers -----------------------------------------------------------------------

/// Builds a driver object from the SLCAN box's settings: the driver class of a backend,
/// `SLCAN` or `SLCANCore`.
using SlcanDriverClass = std::function<std::unique_ptr<slcan::Driver>(const slcan::DriverOptions& options)>;

/// Builds the driver for a backend; replaces the built-in choice, e.g. in tests.
using SlcanDriverFactory =
    std::function<std::unique_ptr<slcan::Driver>(SLCANBackend backend, const slcan::DriverOptions& options)>;

// ---- Vendor libraries --------------------------------------------------------------------

/// Where the vendor box looks for its library and for which system it decides. Empty
/// fields take the real values: the system's name as `uname` reports it ("Linux",
/// "Windows", "Darwin") and the folder that holds this module's library.
struct VendorPlatform {
  std::optional<std::string> os_name;
  std::optional<std::filesystem::path> base_folder;
};

/// Everything a controller needs from outside that tests may replace.
struct CANControllerSeams {
  /// Builds the SLCAN driver; empty: the protocol driver or the native binding.
  SlcanDriverFactory slcan_driver;
  /// System name and library folder for the vendor box.
  VendorPlatform vendor;
};

namespace detail {

/// The backend for an option, first match wins: no value -> PROTOCOL; a member -> that
/// member; otherwise the text, trimmed and lower-cased: "protocol" or "proto" -> PROTOCOL;
/// "native", "c", "core" or "gristen" -> NATIVE.
/// @throw std::invalid_argument "slcan_backend='x' 无效，请使用 'protocol' 或 'native'
///        （别名: c / gristen）" for any other text.
SLCANBackend normalize_slcan_backend(const SlcanBackendOption& value);

/// The driver class of a backend: the protocol driver for PROTOCOL, the native binding
/// otherwise.
SlcanDriverClass slcan_class_for_backend(SLCANBackend backend);

/// Refuses an identifier that the frame's identifier width cannot carry (above 0x7FF for
/// a standard frame, above 0x1FFFFFFF for an extended one).
/// @throw std::invalid_argument naming the identifier.
void check_can_id(std::uint32_t can_id, bool extended);

/// The function set through which a vendor box works.
enum class VendorApi {
  VCI,   ///< libusbcan.so: classic CAN on every system but Windows
  ZCAN,  ///< classic CAN on Windows, CAN FD everywhere
};

/// The library file a mode needs on a system.
struct VendorLibraryLocation {
  std::filesystem::path path;   ///< base folder / library folder / file
  bool windows_loader = false;  ///< Windows library loader with the stdcall convention
  std::string mode_text;        ///< "CAN" or "CANFD", as the loading log line names it
};

/// Pure choice of the library file: `mode` exactly "CAN" takes the classic library, any
/// other text the CAN FD one; `os_name` "Windows" takes the DLLs (zlgcan_win/zlgcan.dll,
/// zlgcanfd_win/ControlCANFD.dll), every other system the shared objects
/// (zlgcan_linux/libusbcan.so, zlgcanfd_linux/libcontrolcanfd.so).
VendorLibraryLocation vendor_library_location(std::string_view mode, std::string_view os_name,
                                              const std::filesystem::path& base_folder);

/// True when `mode` (already upper-cased) is "CAN" and the system is not "Windows".
bool uses_vci_api(std::string_view mode, std::string_view os_name) noexcept;

/// The running system's name as `uname` reports it ("Linux", "Darwin", ...).
std::string current_os_name();

/// The folder that holds this module's shared library, symbolic links resolved.
std::filesystem::path module_dir();

/// A loaded vendor library with its functions resolved. The library is never unloaded.
/// Functions outside the bound set stay null.
struct VendorLibrary {
  std::filesystem::path path;
  std::string mode;
  VendorApi api = VendorApi::ZCAN;
  // VCI function set
  utils::VCI_OpenDevice_t* VCI_OpenDevice = nullptr;
  utils::VCI_InitCAN_t* VCI_InitCAN = nullptr;
  utils::VCI_StartCAN_t* VCI_StartCAN = nullptr;
  utils::VCI_Transmit_t* VCI_Transmit = nullptr;
  utils::VCI_GetReceiveNum_t* VCI_GetReceiveNum = nullptr;
  utils::VCI_Receive_t* VCI_Receive = nullptr;
  utils::VCI_ResetCAN_t* VCI_ResetCAN = nullptr;
  utils::VCI_CloseDevice_t* VCI_CloseDevice = nullptr;
  // ZCAN function set
  utils::ZCAN_OpenDevice_t* ZCAN_OpenDevice = nullptr;
  utils::ZCAN_InitCAN_t* ZCAN_InitCAN = nullptr;
  utils::ZCAN_StartCAN_t* ZCAN_StartCAN = nullptr;
  utils::ZCAN_Transmit_t* ZCAN_Transmit = nullptr;
  utils::ZCAN_GetReceiveNum_t* ZCAN_GetReceiveNum = nullptr;
  utils::ZCAN_Receive_t* ZCAN_Receive = nullptr;
  utils::ZCAN_ResetCAN_t* ZCAN_ResetCAN = nullptr;
  utils::ZCAN_CloseDevice_t* ZCAN_CloseDevice = nullptr;
  // CAN FD additions
  utils::ZCAN_SetAbitBaud_t* ZCAN_SetAbitBaud = nullptr;
  utils::ZCAN_SetDbitBaud_t* ZCAN_SetDbitBaud = nullptr;
  utils::ZCAN_SetCANFDStandard_t* ZCAN_SetCANFDStandard = nullptr;
  utils::ZCAN_TransmitFD_t* ZCAN_TransmitFD = nullptr;
  utils::ZCAN_ReceiveFD_t* ZCAN_ReceiveFD = nullptr;
  utils::ZCAN_ClearFilter_t* ZCAN_ClearFilter = nullptr;
  utils::ZCAN_AckFilter_t* ZCAN_AckFilter = nullptr;
  utils::ZCAN_SetFilterMode_t* ZCAN_SetFilterMode = nullptr;
  utils::ZCAN_SetFilterStartID_t* ZCAN_SetFilterStartID = nullptr;
  utils::ZCAN_SetFilterEndID_t* ZCAN_SetFilterEndID = nullptr;
  // Windows classic library
  utils::ZCAN_SetValue_t* ZCAN_SetValue = nullptr;
};

/// Finds the library for `mode` and the system, loads it (a library loaded before is
/// reused, never unloaded), makes it the process's current library (`can_dll()`,
/// `can_mode_type()`) and binds the function set of the mode and system.
/// @throw core::FileNotFoundError "Cannot find <path>" when the file is missing (nothing
///        changes).
/// @throw platform::LibraryLoadError when the loader refuses the file (nothing changes).
/// @throw platform::SymbolNotFoundError when a function is missing (the library is then
///        already the current one).
std::shared_ptr<const VendorLibrary> load_can_dll(std::string_view mode = "CANFD", const VendorPlatform& platform = {});

/// The library loaded most recently by `load_can_dll` (empty before the first load).
std::shared_ptr<const VendorLibrary> can_dll();
/// The mode of the most recent `load_can_dll` (empty before the first load).
std::optional<std::string> can_mode_type();

/// The two bit-timing bytes (timing0 = low byte, timing1 = high byte) of a classic bit
/// rate for the VCI channel configuration: 1000000 -> (0x00, 0x14), 500000 -> (0x00, 0x1C),
/// 250000 -> (0x01, 0x1C), 125000 -> (0x03, 0x1C); any other rate logs the warning
/// "Unsupported baudrate <rate>, using 1Mbps (0x1400) as default" and gives (0x00, 0x14).
std::pair<std::uint8_t, std::uint8_t> baudrate_to_timing(std::int64_t baudrate);

// ---- SLCAN box ---------------------------------------------------------------------------

/// Construction options of the SLCAN box.
struct SLCanBoxOptions {
  std::string channel = "COM6";                         ///< serial port of the adapter
  std::uint32_t tty_baudrate = 115200;                  ///< serial line speed [baud]
  int arbitration_bitrate = 500000;                     ///< nominal bit rate [bit/s]
  std::optional<int> data_bitrate;                      ///< CAN FD data bit rate; kept in CAN FD mode only
  bool canfd_mode = false;                              ///< send every frame as CAN FD
  bool enable_feedback = true;                          ///< adapter acknowledges each command
  SlcanBackendOption backend = SLCANBackend::PROTOCOL;  ///< driver implementation
};

/// The controller's box for a serial-line SLCAN adapter: owns one driver for its whole
/// life and turns batch sends into one driver frame each.
///
/// @note `send`, `test_send` and `receive` may run on different threads at once (the
/// connected flag is atomic; the driver supports a sender and a receiver). `connect` and
/// `close` must not overlap traffic calls.
class SLCanBox {
 public:
  /// Normalises the backend and builds the driver (the native binding loads its library
  /// now). @throw what the normalisation or the driver's construction throws.
  explicit SLCanBox(const SLCanBoxOptions& options, const SlcanDriverFactory& factory = {});

  /// Connects the driver; on a connected box closes first. Throws the driver's errors.
  void connect();
  /// Disconnects the driver; never throws (a failure is logged as the warning
  /// "Error during close: <text>"); the box is not connected afterwards.
  void close() noexcept;

  /// Sends `transmit_can_num` frames: frame i takes identifier i and payload i, or the
  /// first entry of a list that is too short. In CAN FD mode a payload of an invalid
  /// length is zero-padded up to the next valid length.
  /// @throw CANConnectionError "CAN bus is not connected" before anything is sent.
  /// @throw std::out_of_range for an empty `datas` with frames to send.
  /// @throw std::invalid_argument for a payload too long for the mode or an identifier
  ///        out of range; frames before it stay sent.
  void send(const std::vector<core::Bytes>& datas, int transmit_can_num = 1, int ext_flag = 0,
            std::vector<std::uint32_t> ids = {}, bool brs = true);
  /// Receives at most one frame; empty when none came within `timeout` seconds.
  /// @throw CANConnectionError when not connected.
  std::vector<RecvCanFrame> receive(std::optional<double> timeout = std::nullopt);
  /// Sends the fixed test payload (8 bytes 01 01 00.., 12 bytes ..11 22 33 44 in CAN FD
  /// mode) to each identifier (default 0x14).
  void test_send(const std::vector<core::Bytes>& datas = {}, int transmit_can_num = 1, int ext_flag = 0,
                 std::vector<std::uint32_t> ids = {}, bool brs = true);

  [[nodiscard]] bool is_connected() const noexcept { return is_connected_.load(); }
  [[nodiscard]] const std::string& channel() const noexcept { return channel_; }
  [[nodiscard]] std::uint32_t tty_baudrate() const noexcept { return tty_baudrate_; }
  [[nodiscard]] int arbitration_bitrate() const noexcept { return arbitration_bitrate_; }
  [[nodiscard]] std::optional<int> data_bitrate() const noexcept { return data_bitrate_; }
  [[nodiscard]] bool canfd_mode() const noexcept { return canfd_mode_; }
  [[nodiscard]] SLCANBackend slcan_backend() const noexcept { return slcan_backend_; }
  /// The driver object.
  [[nodiscard]] slcan::Driver& slcan() const noexcept { return *slcan_; }

  /// The CAN FD length that carries `n` bytes (0 <= n <= 64): n itself when valid, else
  /// the next larger valid length (12, 16, 20, 24, 32, 48, 64).
  static std::size_t canfd_length_for(std::size_t n) noexcept;

 private:
  void send_one(std::uint32_t id, const core::Bytes& payload, bool extended, bool brs);

  std::string channel_;
  std::uint32_t tty_baudrate_;
  int arbitration_bitrate_;
  std::optional<int> data_bitrate_;
  bool canfd_mode_;
  SLCANBackend slcan_backend_;
  std::unique_ptr<slcan::Driver> slcan_;
  std::atomic<bool> is_connected_{false};
};

// ---- Vendor box --------------------------------------------------------------------------

/// Construction options of the vendor box.
struct ZLGCanBoxOptions {
  int dev_type = utils::VCI_USBCAN2;  ///< vendor device type
  int channel = 0;                    ///< channel index on the box (0 = "CAN1")
  int arbitration_bitrate = 1000000;  ///< nominal bit rate [bit/s]
  int data_bitrate = 1000000;         ///< CAN FD data bit rate [bit/s]
  int canfd_mode = 0;                 ///< mode field of the CAN FD channel configuration
  std::string mode = "CANFD";         ///< "CAN" or "CANFD" (any case)
};

/// The controller's box for a ZLG USB-CAN box, driven through the vendor library of its
/// mode. Construction loads the library; `connect` opens the device and starts a channel.
///
/// Vendor results of 0 or below count as failures. Traffic on a box that is not open
/// raises `CANConnectionError` instead of handing empty handles to the library.
///
/// @note Thread-safe: traffic calls may run on several threads at once; `connect` and
/// `close` wait for running vendor calls, and `close` releases a waiting `receive`.
class ZLGCanBox {
 public:
  /// Computes the function set and device type and loads the vendor library.
  /// @throw core::FileNotFoundError, platform::LibraryLoadError,
  ///        platform::SymbolNotFoundError from `load_can_dll`.
  explicit ZLGCanBox(const ZLGCanBoxOptions& options = {}, const VendorPlatform& platform = {});
  ~ZLGCanBox();
  ZLGCanBox(const ZLGCanBox&) = delete;
  ZLGCanBox& operator=(const ZLGCanBox&) = delete;

  /// Opens the device, sets the bit rates, initialises and starts the channel; a box
  /// that holds a channel or a device from an earlier connect is closed first.
  /// @throw CANConnectionError "Open Device failed!", "Set CAN<n> abit:<r> failed!",
  ///        "Set CAN<n> dbit:<r> failed!", "Set CAN<n> baud_rate:<r> failed!",
  ///        "Set CAN<n> ISO mode failed!", "Init CAN<n> failed!", "Start CAN<n> failed!"
  ///        (n = channel + 1); the box is left in the state reached.
  void connect();
  /// Resets the channel and closes the device; never throws; both handles are empty
  /// afterwards.
  void close() noexcept;

  /// Sends a batch of classic frames with one vendor call: frame i takes identifier i and
  /// payload i. Nothing is sent when any frame is refused.
  /// @throw CANConnectionError "CAN bus is not connected".
  /// @throw std::out_of_range when an identifier or a payload is missing.
  /// @throw std::invalid_argument for a payload over 8 bytes (VCI) or not exactly 8 bytes
  ///        (ZCAN), an identifier out of range, or an `ext_flag` other than 0 or 1.
  /// @throw std::runtime_error "VCI_Transmit failed: <k> of <n> frames sent" (or
  ///        "ZCAN_Transmit failed: ...") when the library sends fewer frames than asked for
  ///        (its result read as a signed count; 0 or below: none).
  void send(const std::vector<core::Bytes>& datas, int transmit_can_num = 1, int ext_flag = 0,
            std::vector<std::uint32_t> ids = {});
  /// Returns every classic frame waiting on the channel. While none is waiting it polls
  /// every millisecond: up to `timeout` seconds (then an empty list), or without a
  /// time-out until frames come or `close` releases it (an empty list). A time-out that
  /// is not a number, or not positive, asks once; an infinite one waits like none.
  /// @throw CANConnectionError when the box is not open.
  /// @throw std::out_of_range when the library reports more frames than it was asked for.
  std::vector<RecvCanFrame> receive(std::optional<double> timeout = std::nullopt);
  /// Sends the fixed test payload 01 01 00 00 00 00 00 00 to each identifier (default 20).
  void test_send(const std::vector<core::Bytes>& datas = {}, int transmit_can_num = 1, int ext_flag = 0,
                 std::vector<std::uint32_t> ids = {});

  /// Set-up steps that `connect` runs in order; not synchronised on their own.
  void set_dev();
  void set_bitrate();
  void set_fdmode();
  void set_filter(std::uint32_t start_id = 0, std::uint32_t end_id = 0xFFFF);

  /// True while both the device and the channel are held.
  [[nodiscard]] bool is_open() const;
  [[nodiscard]] bool device_held() const;
  [[nodiscard]] bool channel_held() const;
  [[nodiscard]] const std::string& mode() const noexcept { return mode_; }
  [[nodiscard]] bool use_vci_api() const noexcept { return use_vci_api_; }
  [[nodiscard]] int dev_type() const noexcept { return dev_type_; }
  [[nodiscard]] std::optional<int> dev_idx() const noexcept { return dev_idx_; }
  [[nodiscard]] int channel() const noexcept { return channel_; }
  [[nodiscard]] int arbitration_bitrate() const noexcept { return arbitration_bitrate_; }
  [[nodiscard]] int data_bitrate() const noexcept { return data_bitrate_; }
  [[nodiscard]] int canfd_mode() const noexcept { return canfd_mode_; }
  [[nodiscard]] const VendorLibrary& library() const noexcept { return *dll_; }

 private:
  void close_locked() noexcept;
  void transmit(const std::vector<core::Bytes>* datas, int transmit_can_num, int ext_flag,
                const std::vector<std::uint32_t>& ids);
  std::optional<std::vector<RecvCanFrame>> fetch_waiting();

  std::string mode_;
  bool use_vci_api_;
  int dev_type_;
  std::optional<int> dev_idx_;
  int channel_;
  int arbitration_bitrate_;
  int data_bitrate_;
  int canfd_mode_;
  std::shared_ptr<const VendorLibrary> dll_;

  // Handles; guarded by io_mutex_ (shared for traffic, exclusive for connect and close).
  mutable std::shared_mutex io_mutex_;
  std::optional<void*> m_dev_;
  std::optional<void*> dev_ch_;

  // Wakes a waiting receive when the box is closed.
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::uint64_t close_count_ = 0;  // guarded by wait_mutex_
};

}  // namespace detail

// ---- Controller --------------------------------------------------------------------------

namespace detail {
class CanBox;  // the controller's internal interface to its box
}  // namespace detail

/// Construction options of `CANController`.
struct CANControllerOptions {
  /// Adapter kind; empty: SLCAN for a text channel, else ZHCX_FD when `mode` is "CANFD"
  /// in any case, else ZLG_CANII.
  std::optional<CAN_BOX_TYPE> box_type;
  /// Vendor device type (vendor box only).
  int dev_type = utils::VCI_USBCAN2;
  /// Accepted and not used: the vendor box always opens device index 0.
  int dev_index = 0;
  /// SLCAN box: the serial port (an integer n becomes "COM<n>"); vendor box: the channel
  /// index (a text gives channel 0).
  std::variant<int, std::string> channel = 0;
  /// Nominal bit rate [bit/s].
  int arbitration_bitrate = 1000000;
  /// CAN FD data-phase bit rate [bit/s].
  int data_bitrate = 5000000;
  /// CAN FD operation (SLCAN box: non-zero turns it on; vendor box: passed on as the CAN
  /// FD configuration's mode field).
  int canfd_mode = 0;
  /// Chooses the box when `box_type` is empty and `channel` is an integer.
  std::string mode = "CANFD";
  /// Serial line speed of the SLCAN adapter [baud].
  std::uint32_t tty_baudrate = 115200;
  /// SLCAN driver implementation (SLCAN box only).
  SlcanBackendOption slcan_backend = SLCANBackend::PROTOCOL;
  /// Adapter acknowledges each command (SLCAN box only); empty: true.
  std::optional<bool> enable_feedback;
};

/// The one CAN interface of the library: builds one box for its adapter kind and forwards
/// to it.
///
/// @note `send`, `test_send`, `receive` and `is_connected` may be used from several
/// threads at once; `connect` and `close` must not overlap traffic on an SLCAN box (stop
/// the threads that send and receive first).
class CANController {
 public:
  /// Chooses the adapter kind and builds its box: the SLCAN box builds its driver (the
  /// native backend loads its library now), the vendor box loads the vendor library.
  /// @throw std::invalid_argument for a `box_type` outside the enumeration or an
  ///        unaccepted `slcan_backend` text (SLCAN box only).
  /// @throw the driver's or the vendor library's loading errors, unchanged.
  explicit CANController(const CANControllerOptions& options = {}, const CANControllerSeams& seams = {});
  ~CANController();
  CANController(const CANController&) = delete;
  CANController& operator=(const CANController&) = delete;

  /// The adapter kind chosen at construction.
  [[nodiscard]] CAN_BOX_TYPE box_type() const noexcept { return box_type_; }
  /// SLCAN box: its connected flag; vendor box: both device and channel are held.
  [[nodiscard]] bool is_connected() const;

  /// Opens the adapter. On any failure logs the error "Connection failed: <text>", closes
  /// the box and throws `CANConnectionError` with the cause's text.
  void connect();
  /// Closes the adapter; never throws.
  void close() noexcept;

  /// Sends `transmit_can_num` frames; empty `ids` means identifier 1. `brs` reaches only
  /// an SLCAN box in CAN FD mode.
  void send(const std::vector<core::Bytes>& datas, int transmit_can_num = 1, int ext_flag = 0,
            const std::vector<std::uint32_t>& ids = {}, bool brs = true);
  /// The box's frames: at most one from an SLCAN box, every waiting one from a vendor box;
  /// empty when none came.
  std::vector<RecvCanFrame> receive(std::optional<double> timeout = std::nullopt);
  /// Sends the box's test frames; empty `ids` means identifier 20 (0x14).
  void test_send(const std::vector<core::Bytes>& datas = {}, int transmit_can_num = 1, int ext_flag = 0,
                 const std::vector<std::uint32_t>& ids = {}, bool brs = true);

  /// The SLCAN box, or null for a vendor box.
  [[nodiscard]] detail::SLCanBox* slcan_box() const noexcept;
  /// The vendor box, or null for an SLCAN box.
  [[nodiscard]] detail::ZLGCanBox* vendor_box() const noexcept;

 private:
  CAN_BOX_TYPE box_type_;
  std::unique_ptr<detail::CanBox> box_;  // the box of box_type_, built once
};

/// A second name for `CANController`.
using SingleCANController = CANController;

}  // namespace hand::can_utils::tavisk
