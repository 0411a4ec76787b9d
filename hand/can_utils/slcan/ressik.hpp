#pragma once
/// @file
/// Native SLCAN binding: `SLCANCore` drives a USB SLCAN adapter through the native SLCAN
/// library `gristen` instead of speaking the SLCAN line protocol itself.
///
/// The library is not linked: the first `SLCANCore` construction in the process looks for
/// the file (beside or below the folder that holds this binding's own shared library),
/// loads it with the dynamic loader and resolves its eight C functions. The loaded library
/// is kept for the rest of the process and serves every later `SLCANCore`. A failed search
/// or load fails that construction only; the next construction searches again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hand/can_utils/slcan/driver.hpp"
#include "hand/platform/dynlib.hpp"

namespace hand::can_utils::slcan::ressik {

namespace detail {

// The C interface of the native library (C linkage, the platform's C calling convention).
using SlcanCreateFn = void*(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate,
                            double timeout, int enable_feedback);
using SlcanDestroyFn = void(void* handle);
using SlcanConnectFn = int(void* handle);
using SlcanDisconnectFn = void(void* handle);
using SlcanSendFrameFn = int(void* handle, std::uint32_t can_id, const std::uint8_t* data, int length, int extended,
                             int remote, int is_fd, int brs);
using SlcanReceiveFrameFn = int(void* handle, double timeout, std::int64_t* timestamp, std::uint32_t* can_id, int* dlc,
                                int* extended, int* remote, std::uint8_t* buffer, int capacity, int* data_length,
                                int* is_fd, int* brs, int* esi);
using SlcanIsConnectedFn = int(void* handle);
using SlcanLastErrorFn = const char*();

/// The loaded native library with its eight functions resolved and typed.
struct GristenLibrary {
  platform::DynamicLibrary library;
  std::filesystem::path path;
  SlcanCreateFn* slcan_create = nullptr;
  SlcanDestroyFn* slcan_destroy = nullptr;
  SlcanConnectFn* slcan_connect = nullptr;
  SlcanDisconnectFn* slcan_disconnect = nullptr;
  SlcanSendFrameFn* slcan_send_frame = nullptr;
  SlcanReceiveFrameFn* slcan_receive_frame = nullptr;
  SlcanIsConnectedFn* slcan_is_connected = nullptr;
  SlcanLastErrorFn* slcan_last_error = nullptr;
};

/// Folder, relative to the module folder, into which the native library's build writes
/// its output; the second place the search looks.
inline constexpr std::string_view kBuildOutputDir = "gristen/build";

/// Capacity of the receive buffer handed to the library (the largest CAN FD payload).
inline constexpr int kReceiveCapacity = 64;

/// Processor name normalised: surrounding white space stripped, lower case, then
/// x86_64/amd64/x64 -> "x86_64", i386/i686/x86 -> "x86", aarch64/arm64/armv8 -> "aarch64",
/// armv7l/armv7/armhf -> "armv7l"; other names unchanged; an empty name -> "unknown".
std::string normalize_arch(std::string_view machine);

/// Platform tag "<os word>_<normalised processor>": the os word is "windows" for "Windows",
/// "macos" for "Darwin" and "linux" for every other system name (compared exactly).
std::string platform_arch_tag(std::string_view os_name, std::string_view machine);
/// The platform tag of the running system (asks the system each time).
std::string platform_arch_tag();

/// Plain library file names for a system name: "gristen.dll" on "Windows",
/// "libgristen.dylib" on "Darwin", "libgristen.so" elsewhere.
std::vector<std::string> dll_basenames(std::string_view os_name);
/// Plain library file names for the running system.
std::vector<std::string> dll_basenames();

/// `name` with "_" and `tag` inserted before its extension (the last dot and what
/// follows): ("libgristen.so", "linux_aarch64") -> "libgristen_linux_aarch64.so".
std::string with_arch_suffix(std::string_view name, std::string_view tag);

/// Candidate file names in search order: the tagged form of each plain name, then the
/// plain names.
std::vector<std::string> preferred_names(std::string_view os_name, std::string_view machine);

/// Where and for which system a search looks.
struct SearchPlace {
  std::filesystem::path module_dir;  ///< the folder that holds the binding's library
  std::string os_name;               ///< system name as `uname` reports it ("Linux", ...)
  std::string machine;               ///< processor name as `uname` reports it
};

/// Full path of the library file to load for `place`: first the module folder, then the
/// build output folder below it; in each a direct lookup of every candidate name, then a
/// recursive walk (folders reached through symbolic links are not entered) that takes the
/// newest match of the first candidate name found.
/// @throw core::FileNotFoundError when neither folder yields a file.
std::filesystem::path find_gristen_path(const SearchPlace& place);
/// The same for the running system and the binding's module folder.
std::filesystem::path find_gristen_path();

/// The folder that holds the binding's own shared library, symbolic links resolved
/// (or the folder set with `set_module_dir_for_testing`).
std::filesystem::path module_dir();

/// Test seam: makes `module_dir()` return `dir` instead of the binding's own folder;
/// `std::nullopt` restores the real folder. It does not change how the search proceeds.
void set_module_dir_for_testing(std::optional<std::filesystem::path> dir);

/// The process-wide library: searched, loaded and resolved on the first call that
/// succeeds, then returned as is. A failure leaves nothing cached, so the next call tries
/// again. Safe to call from several threads at once.
/// @throw core::FileNotFoundError no library file was found.
/// @throw platform::LibraryLoadError the file could not be loaded.
/// @throw platform::SymbolNotFoundError one of the eight functions is missing.
const GristenLibrary& load_slcan_dll();

/// True when a library has been loaded and cached in this process.
bool slcan_dll_loaded();

/// The library's last error text, decoded as UTF-8 with U+FFFD in place of each malformed
/// sequence; empty when the library returns null or an empty string.
std::string decode_err(const GristenLibrary& dll);

/// UTF-8 decoding with replacement: valid sequences are kept, each maximal invalid
/// subsequence becomes U+FFFD (the same policy as Python's "replace" error handler).
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace detail

/// Drives an SLCAN adapter through the native library `gristen`.
///
/// Every operation makes exactly one library call. A failed call raises
/// `std::runtime_error` whose message is the library's last error text, or a fixed text
/// ("slcan_connect 失败", ...) when that is empty. The object keeps no state of its own
/// besides the library handle: no connection flag, queue or thread.
///
/// @note The object holds no lock: `send_frame` and `receive_frame` may run on two threads
/// at once (the library accepts that on one handle), and `disconnect` releases a
/// `receive_frame` that waits without a time-out. Nothing may overlap the destructor.
class SLCANCore final : public Driver {
 public:
  /// Loads the library if this is the first construction in the process and creates a
  /// library handle. The adapter is not connected yet.
  /// @param options port, serial baud rate, bit rates [bit/s] (no data bit rate: classic
  ///        CAN, -1 for the library), command time-out [s] and feedback mode
  /// @throw core::FileNotFoundError, platform::LibraryLoadError,
  ///        platform::SymbolNotFoundError when the library cannot be found or loaded
  /// @throw std::invalid_argument when the serial baud rate does not fit the library's int
  /// @throw std::runtime_error when the library refuses to create a handle
  explicit SLCANCore(const DriverOptions& options);
  /// Destroys the handle (without disconnecting first).
  ~SLCANCore() override;

  /// Connects the adapter (the library decides what happens on a connected handle).
  /// @throw std::runtime_error on failure
  void connect() override;
  /// Disconnects the adapter; the handle stays valid for a later `connect`. The library's
  /// result is not looked at.
  void disconnect() noexcept override;

  /// Sends one frame with the data as given: no length rounding or checks here, the
  /// library decides.
  /// @param can_id identifier (its low 32 bits reach the library)
  /// @param marker not supported by the library: logged at debug level and dropped
  /// @throw std::runtime_error when the library reports a failure
  void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended = false, bool remote = false,
                  bool is_fd = false, bool brs = false, std::optional<int> marker = std::nullopt) override;

  /// Receives one frame. The frame carries the library's time stamp, identifier, DLC,
  /// extended and remote flags and data; the CAN FD flags stay false.
  /// @param timeout seconds to wait inside the library, passed unchanged (zero and negative
  ///        values too); none hands -1.0 to the library. Our library reads any negative
  ///        value as "until a frame arrives or the handle disconnects" and zero as one test.
  /// @return the frame, or none when none came
  /// @throw std::runtime_error when the library reports a failure
  /// @throw std::out_of_range when the library reports more than 64 data bytes
  std::optional<DriverFrame> receive_frame(std::optional<double> timeout = std::nullopt) override;

  /// The library's own connection state of the handle (`slcan_is_connected`); it is also the
  /// driver's `link_alive` (the library reports a handle whose adapter vanished as not
  /// connected).
  [[nodiscard]] bool is_connected() const override;

  /// True while the object holds a library handle.
  [[nodiscard]] bool has_handle() const noexcept { return h_ != nullptr; }

 private:
  const detail::GristenLibrary* dll_ = nullptr;
  void* h_ = nullptr;
};

}  // namespace hand::can_utils::slcan::ressik
