#pragma once
/// @file
/// Internal to the SLCAN protocol driver (no public header includes it): the SLCAN line
/// codec. Frame-line encoding and decoding, the report parsers, the version reply, the
/// enumeration tables and the text helpers they share.
///
/// Every function here depends only on its arguments and the fixed tables: no input or
/// output, no threads, no state. The few log lines the protocol specifies (length
/// diagnostics of the encoder and decoder, malformed error reports) go to the logger passed
/// in; a null logger keeps the codec silent. The driver passes its module logger, the fuzz
/// target builds the codec alone.
///
/// The code tables themselves are the public class constants of `SLCAN` (slcan.hpp); the
/// table look-ups (`SLCAN::baud_rate_code` and the others), the enumeration functions,
/// `ErrorReport::to_record`, `escaped_bytes`, `SLCAN::_get_error_message`,
/// `SLCAN::_parse_bus_load` and `SLCAN::_parse_tx_echo_marker` are defined with the codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/core/enum_table.hpp"
#include "hand/core/record.hpp"

namespace spdlog {
class logger;
}

namespace hand::can_utils::slcan::slcan::detail {

/// Every line ends with a carriage return.
inline constexpr char kCR = '\r';

// ---- enumerations (members, names, one-character values) ----

inline constexpr auto kModes =
    core::make_enum_table<SLCANMode, char>("SLCANMode", {{SLCANMode::NORMAL, "NORMAL", 'N'},
                                                         {SLCANMode::SILENT, "SILENT", 'S'},
                                                         {SLCANMode::INTERNAL_LOOPBACK, "INTERNAL_LOOPBACK", 'I'},
                                                         {SLCANMode::EXTERNAL_LOOPBACK, "EXTERNAL_LOOPBACK", 'E'}});

inline constexpr auto kStatuses =
    core::make_enum_table<SLCANStatus, char>("SLCANStatus", {{SLCANStatus::BUS_ACTIVE, "BUS_ACTIVE", '0'},
                                                             {SLCANStatus::WARNING_LEVEL, "WARNING_LEVEL", '1'},
                                                             {SLCANStatus::BUS_PASSIVE, "BUS_PASSIVE", '2'},
                                                             {SLCANStatus::BUS_OFF, "BUS_OFF", '3'}});

inline constexpr auto kProtocolErrors = core::make_enum_table<SLCANProtocolError, char>(
    "SLCANProtocolError", {{SLCANProtocolError::NONE, "NONE", '0'},
                           {SLCANProtocolError::BIT_STUFFING, "BIT_STUFFING", '1'},
                           {SLCANProtocolError::FRAME_FORMAT, "FRAME_FORMAT", '2'},
                           {SLCANProtocolError::NO_ACK, "NO_ACK", '3'},
                           {SLCANProtocolError::RECESSIVE_BIT, "RECESSIVE_BIT", '4'},
                           {SLCANProtocolError::DOMINANT_BIT, "DOMINANT_BIT", '5'},
                           {SLCANProtocolError::CRC, "CRC", '6'}});

// ---- text helpers ----

/// Value of a hexadecimal digit (either case), -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Strict hexadecimal: every character a hex digit, 1 to 16 of them.
std::optional<std::uint64_t> parse_hex(std::string_view text) noexcept;

/// Decimal integer with an optional sign (one "+" or "-"), every character consumed, no
/// overflow.
std::optional<long long> parse_decimal(std::string_view text) noexcept;

/// The text without leading and trailing white space (space, tab, LF, CR, FF, VT).
std::string_view trim(std::string_view text) noexcept;

/// True when every character is 7-bit ASCII.
bool is_ascii(std::string_view text) noexcept;

/// The characters of `text` as bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- frame lines ----

/// Longest frame line: type letter, 8 identifier digits, DLC, 64 data bytes, a marker, CR.
inline constexpr std::size_t kMaxFrameLine = 1 + 8 + 1 + 2 * 64 + 2 + 1;

/// A frame line built in place (no allocation); `size` excludes the CR that follows it.
struct FrameLine {
  std::array<char, kMaxFrameLine> text;
  std::size_t size = 0;
  std::size_t sent_length = 0;  ///< data bytes after fitting
  char letter = 't';

  [[nodiscard]] std::string_view command() const noexcept { return {text.data(), size}; }
  [[nodiscard]] std::string_view with_cr() const noexcept { return {text.data(), size + 1}; }
};

/// Checks every value, logs the length diagnostics and writes the frame line and its CR to
/// `out`. A CAN FD payload whose length is no valid CAN FD length is zero-padded up to the
/// next valid one.
/// @throw std::invalid_argument for a payload too long for its kind, an identifier out of the
///        11- or 29-bit range or a marker out of 0-255.
void encode_frame_line(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote, bool is_fd,
                       bool brs, std::optional<int> marker, FrameLine& out, spdlog::logger* log);

/// Decodes one frame line (without its CR); empty for a line that is not a frame. The time
/// stamp is the wall clock in milliseconds.
std::optional<RecvCanFrame> parse_can_frame(std::string_view frame_str, spdlog::logger* log);

// ---- reports ----

/// Decodes an error report line; empty for a short one (silently) or a malformed one (with a
/// warning).
std::optional<ErrorReport> parse_error_report(std::string_view error_str, spdlog::logger* log);

/// Decodes a bus-load line ("L" + decimal integer).
std::optional<long long> parse_bus_load(std::string_view load_str) noexcept;

/// Decodes a transmit echo marker line ("M" + hex number).
std::optional<int> parse_tx_echo_marker(std::string_view marker_str) noexcept;

// ---- one received line ----

/// A debug message line: the text after ">".
struct DebugMessage {
  std::string text;
};
/// A bus-load report.
struct BusLoad {
  long long value = 0;
};
/// A transmit echo marker.
struct TxEchoMarker {
  int value = 0;
};
/// A line of no kind the driver handles; `line` is the line without its CRs.
struct UnhandledLine {
  std::string_view line;
};
/// An empty line, or a frame or report line that did not decode (dropped without a trace
/// beyond the decoder's own log lines).
struct DroppedLine {};

using DecodedLine =
    std::variant<DroppedLine, UnhandledLine, RecvCanFrame, ErrorReport, DebugMessage, BusLoad, TxEchoMarker>;

/// Decodes one received line (trailing CRs are removed first) by its first character: frame
/// lines ("t", "T", "r", "R", "d", "D", "b", "B"), error reports ("E"), debug messages (">"),
/// bus-load reports ("L") and transmit echo markers ("M" + exactly three characters).
DecodedLine decode_line(std::string_view response, spdlog::logger* log);

// ---- version reply ----

/// Reads a version reply ("+key:value\tkey:value...", keys and values trimmed, items without
/// ":" skipped) into `info`, replacing the values of keys it holds already. A text that does
/// not start with "+" changes nothing.
/// @return false when the text is no version reply.
bool parse_version_info(std::string_view version_str, core::Record& info);

/// The firmware protocol version in `info`'s "Slcan" value: empty when there is none or it is
/// no decimal integer in the range of `int`.
std::optional<int> slcan_version_of(const core::Record& info);

}  // namespace hand::can_utils::slcan::slcan::detail
