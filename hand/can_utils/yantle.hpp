#pragma once
/// @file
/// The CAN bus exerciser: a command-line check of a USB serial-line CAN adapter (SLCAN)
/// and of the CAN layer end to end. It builds one `tavisk::CANController` for the adapter
/// from its command-line options, connects it, sends fixed frames, collects what comes
/// back and prints each step with a short status mark on standard output.
///
/// Two scenarios:
/// - `run_slcan_canfd_threaded` (mode "canfd", the default): a receive thread collects
///   frames while a send thread sends two first-family motor frames tunnelled in CAN FD
///   frames with identifier 0x7F0 and bit-rate switching;
/// - `run_slcan_can` (mode "can"): one classic 8-byte frame to identifier 0x123 and one
///   receive with a 1 s time-out, on the caller's thread.
///
/// The program `yantle` is `run_main` with the process's arguments. It configures the
/// logging framework's root (spdlog's default logger) itself: Python-style lines
/// "<time> - <name> - <LEVEL> - <message>" on standard error, at level INFO, or DEBUG
/// with `-v`. SIGINT and SIGTERM reach the running scenario as an `Interrupt`: it stops,
/// the controller is closed, and the program ends with status 128 + the signal number.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/record.hpp"

namespace hand::can_utils::yantle {

/// The parsed command line.
struct Args {
  std::string channel = "COM6";          ///< serial port of the adapter
  std::uint32_t tty_baudrate = 921600;   ///< serial line speed [baud]
  int arbitration_bitrate = 1000000;     ///< nominal CAN bit rate [bit/s]
  int data_bitrate = 2000000;            ///< CAN FD data-phase bit rate [bit/s]
  std::string mode = "canfd";            ///< "can" or "canfd"
  double receive_after_send = 1.0;       ///< CAN FD: seconds of receiving after the sends
  bool no_feedback = false;              ///< turn the adapter's acknowledgements off
  std::string slcan_backend = "native";  ///< "protocol" or "native"
  bool verbose = false;                  ///< DEBUG logging

  friend bool operator==(const Args&, const Args&) = default;
};

/// Program description shown in the help.
inline constexpr std::string_view kDescription = "SLCAN / CANController 测试";

/// Identifier of the classic test frame.
inline constexpr std::uint32_t kClassicTestId = 0x123;
/// Data of the classic test frame.
inline constexpr std::array<std::uint8_t, 8> kClassicTestData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

/// Identifier of both CAN FD test frames (the first hand family's motor driver sends on it).
inline constexpr std::uint32_t kCanfdTestId = 0x7F0;
/// First CAN FD test frame: the first family's group enable frame (head 55 B1, sixteen
/// enable bytes 01, CRC-16/CCITT-FALSE of bytes 2..17 low byte first).
inline constexpr std::array<std::uint8_t, 20> kCanfdTestData = {0x55, 0xB1, 0x01, 0x01, 0x01, 0x01, 0x01,
                                                                0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                                                0x01, 0x01, 0x01, 0x01, 0x5D, 0x7F};
/// Second CAN FD test frame: the first family's standard motor frame that reads
/// information block 01 of motor 1 (head 55 AA 00 14, identifier 0xA0 as a 32-bit
/// little-endian number, eight data bytes, CRC of bytes 4..15 low byte first, two zeros).
inline constexpr std::array<std::uint8_t, 20> kCanfdTestData2 = {0x55, 0xAA, 0x00, 0x14, 0xA0, 0x00, 0x00,
                                                                 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                                                 0x00, 0x00, 0x4A, 0xBF, 0x00, 0x00};

/// Largest accepted `--receive-after-send` [s]; longer pauses cannot be slept safely.
inline constexpr double kMaxReceiveAfterSend = 1e9;

/// What the option parser decided.
struct ParseResult {
  /// The options when the program should run; empty after `--help` or an error.
  std::optional<Args> args;
  /// Exit status when `args` is empty: 0 after `--help`, 2 after a refused command line.
  int exit_status = 0;
  /// Text for standard output (the help).
  std::string out;
  /// Text for standard error ("usage: ..." and "<prog>: error: ...").
  std::string err;
};

/// Writes one line (text + line feed) to standard output at once and flushes it, so lines
/// from several threads never mix. Thread-safe.
void print_line(std::string_view text);

/// A request to end a running scenario early, made from another thread (the program turns
/// SIGINT and SIGTERM into one). Thread-safe.
class Interrupt {
 public:
  /// Records the request and wakes every `wait_for`; the first request's signal number
  /// is kept.
  void request(int signal_number);
  /// The signal number of the first request; 0 while none was made.
  [[nodiscard]] int signal_number() const;
  /// True once a request was made.
  [[nodiscard]] bool requested() const { return signal_number() != 0; }
  /// Waits `duration` or until a request is made, whichever comes first; true when a
  /// request was made. NaN and lengths <= 0 do not wait; lengths beyond
  /// `core::kLongestWaitSeconds` (infinity included) wait that long.
  bool wait_for(std::chrono::duration<double> duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable requested_cv_;
  int signal_number_ = 0;  // guarded by mutex_
};

/// Thrown by a scenario that an `Interrupt` stopped; the controller is closed by then.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal_number);
  [[nodiscard]] int signal_number() const noexcept { return signal_number_; }

 private:
  int signal_number_;
};

namespace detail {

/// Parses the command-line arguments (without the program name), in the manner of
/// Python's argparse: `--option value` or `--option=value`, unique prefixes of long
/// options, `-h`/`--help`, and a refusal with the usage line and
/// "<prog>: error: <reason>" and exit status 2 for an unknown argument, a missing value,
/// a value that is no integer or number, a value outside the choices, an integer that the
/// controller's field cannot hold, or a `--receive-after-send` that is negative, not
/// finite or longer than `kMaxReceiveAfterSend`.
ParseResult parse_args(const std::vector<std::string>& arguments, std::string_view prog = "yantle");

/// The usage text ("usage: <prog> [-h] ..." wrapped at 78 columns, ending in a line feed).
std::string usage_text(std::string_view prog);
/// The full help text printed by `--help`.
std::string help_text(std::string_view prog);

/// Builds the scenario's controller: an SLCAN box on `args.channel` with the parsed serial
/// speed, bit rates and backend, CAN FD mode when `canfd`, acknowledgements unless
/// `no_feedback`; every other controller option at its default. Opens no port.
/// @throw what the controller's construction throws (an unaccepted backend, a native
///        library that cannot be found or loaded).
std::unique_ptr<tavisk::CANController> make_controller(const Args& args, bool canfd,
                                                       const tavisk::CANControllerSeams& seams = {});

/// The classic scenario's data list: "['0x11', '0x22', ...]" (each byte in lower-case hex
/// without leading zeros, quoted).
std::string hex_list_text(const core::Bytes& data);

/// "<Kind>: <message>" for an error that ends the program (CANConnectionError,
/// FileNotFoundError, ValueError, RuntimeError, ...).
std::string describe_error(const std::exception& error);

}  // namespace detail

/// The classic CAN scenario: banner; connect; one 8-byte frame 11..88 to 0x123; one
/// receive with a 1 s time-out; close. A `CANConnectionError` prints
/// "✗ 连接失败: <message>" and is rethrown; every error leaves after the controller is
/// closed (when it was connected). A request of `interrupt` is noticed after each step
/// and ends the scenario with `Interrupted`.
void run_slcan_can(const Args& args, const tavisk::CANControllerSeams& seams = {},
                   const Interrupt* interrupt = nullptr);

/// The CAN FD scenario: banner (and the feedback hint unless `no_feedback`); connect; a
/// receive thread collects frames (0.2 s receive time-out) while a send thread sends the
/// two test frames one second apart; after the sends it keeps receiving for
/// `receive_after_send` seconds, stops the receive thread (the summary waits for it at
/// most 1 s; the thread is always joined before the controller is closed), prints the
/// numbered frames and a receive error, if any, and closes. An error of a send ends the
/// send thread only: it is reported on standard error ("Exception in thread send_thread:"
/// and the error on the next line) and the scenario goes on with the receive phase.
/// A request of `interrupt` cuts the pause between the sends (the second frame is not
/// sent) and the receive phase, and skips the summary: the receive thread is stopped and
/// joined, the controller closed, and `Interrupted` thrown.
/// @throw the connect error (after "✗ 连接失败: ..."), the construction error, errors of
///        the close, and `Interrupted`.
void run_slcan_canfd_threaded(const Args& args, const tavisk::CANControllerSeams& seams = {},
                              const Interrupt* interrupt = nullptr);

/// The program: parses `arguments` (without the program name; `prog` names the program in
/// the usage), configures logging, runs the scenario of `--mode` and prints the closing
/// line. Returns the exit status: 0 on success, 1 when an error ended the scenario (it is
/// reported on standard error as "<Kind>: <message>" and the closing line is not printed),
/// 2 for a refused command line, 0 after `--help`; 128 + the signal number when
/// `interrupt` was requested during the run (130 for SIGINT, 143 for SIGTERM; the closing
/// line is not printed).
int run_main(const std::vector<std::string>& arguments, std::string_view prog = "yantle",
             const Interrupt* interrupt = nullptr);

}  // namespace hand::can_utils::yantle
