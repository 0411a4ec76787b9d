// The SLCAN line codec: code-table look-ups, enumerations, frame-line encoding and decoding,
// report parsers, line classification and the version reply. No input or output, no threads,
// no state (see internal/slcan_codec.hpp).

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "hand/core/text.hpp"

namespace hand::can_utils::slcan::slcan {

namespace {

// Every hex digit this codec emits comes from this table, so encoded lines always use uppercase
// A-F; indexing needs a value from 0 to 15.
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_hex_digit(char c) noexcept { return detail::hex_value(c) >= 0; }
bool is_alnum(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
// Only the six ASCII whitespace characters count, so trim leaves any other byte in place.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value of `key` in a table of (key, value) pairs; empty when the key is not in it.
template <typename K, typename V, std::size_t N>
constexpr std::optional<V> find_in(const std::array<std::pair<K, V>, N>& table, K key) noexcept {
  // Linear scan in table order; if a key appears twice, the first pair wins.
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Callers test this before formatting debug text, so no formatting work is done when the logger is
// null or the debug level is off.
bool debug_on(spdlog::logger* log) { return log != nullptr && log->should_log(spdlog::level::debug); }

// Milliseconds since the epoch on the system clock, so values can jump if the wall clock is
// adjusted.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

char to_value(SLCANMode mode) noexcept { return detail::kModes.to_value(mode); }
char to_value(SLCANStatus status) noexcept { return detail::kStatuses.to_value(status); }
char to_value(SLCANProtocolError error) noexcept { return detail::kProtocolErrors.to_value(error); }

std::string_view name(SLCANMode mode) noexcept { return detail::kModes.name(mode); }
std::string_view name(SLCANStatus status) noexcept { return detail::kStatuses.name(status); }
std::string_view name(SLCANProtocolError error) noexcept { return detail::kProtocolErrors.name(error); }

// These return empty for a character that is not in the table, while the from_value lookup used by
// parse_error_report throws std::invalid_argument instead.
std::optional<SLCANMode> mode_from_value(char value) noexcept { return detail::kModes.find_value(value); }
std::optional<SLCANStatus> status_from_value(char value) noexcept { return detail::kStatuses.find_value(value); }
std::optional<SLCANProtocolError> protocol_error_from_value(char value) noexcept {
  return detail::kProtocolErrors.find_value(value);
}

// The enumerations are stored as one-character strings of their protocol value, not their names;
// the counters are stored as integers.
hand::core::Record ErrorReport::to_record() const {
  hand::core::Record record = hand::core::Record::object();
  record["bus_status"] = std::string(1, to_value(bus_status));
  record["protocol_error"] = std::string(1, to_value(protocol_error));
  record["firmware_flags"] = firmware_flags;
  record["tx_errors"] = tx_errors;
  record["rx_errors"] = rx_errors;
  return record;
}

// Builds a Python-style bytes literal, for example {0x41, 0x0A, 0xFF} gives b'A\n\xff'; the
// reserve covers the common case of one output char per byte plus the two-char prefix and the
// closing quote.
std::string escaped_bytes(std::span<const std::uint8_t> data) {
  std::string out = "b'";
  out.reserve(data.size() + 3);
  for (const std::uint8_t c : data) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Printable ASCII from space to '~' is copied as is; every other byte becomes a lowercase
        // \xNN escape.
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += "0123456789abcdef"[c >> 4];
          out += "0123456789abcdef"[c & 0xF];
        }
    }
  }
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------
// Tables

std::optional<char> SLCAN::baud_rate_code(int bitrate) noexcept { return find_in(BAUD_RATE_MAP, bitrate); }
// Each lookup returns empty when the bitrate, length or character is not a key of its table.
std::optional<char> SLCAN::data_rate_code(int bitrate) noexcept { return find_in(CANFD_DATA_RATE_MAP, bitrate); }
std::optional<int> SLCAN::bytes_to_dlc(int length) noexcept { return find_in(BYTES_TO_DLC, length); }
std::optional<char> SLCAN::bytes_to_protocol_char(int length) noexcept {
  return find_in(CANFD_BYTES_TO_PROTOCOL_CHAR, length);
}
std::optional<int> SLCAN::protocol_char_to_bytes(char dlc_char) noexcept {
  return find_in(CANFD_PROTOCOL_CHAR_TO_BYTES, dlc_char);
}

// Returns the first table entry, in table order, that is not below length; a length above every
// entry gives 64.
int SLCAN::canfd_padded_length(int length) noexcept {
  for (const int valid : CANFD_DLC_MAP)
    if (valid >= length) return valid;
  return 64;
}

// Picks the entry with the smallest absolute distance; because the comparison is strict, a tie
// keeps the entry met first in the table.
int SLCAN::canfd_nearest_length(int length) noexcept {
  int best = CANFD_DLC_MAP[0];
  int best_distance = std::abs(length - best);
  for (const int valid : CANFD_DLC_MAP) {
    const int distance = std::abs(length - valid);
    if (distance < best_distance) {
      best = valid;
      best_distance = distance;
    }
  }
  return best;
}

std::string SLCAN::_get_error_message(std::string_view error_code) {
  // Maps the firmware's '#' error replies to messages; any code not listed gets a generic prefix
  // followed by the raw code.
  static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
      {"#1", "命令无效"},
      {"#2", "命令的某个参数无效"},
      {"#3", "该命令要求适配器处于开启状态"},
      {"#4", "该命令要求适配器处于关闭状态"},
      {"#5", "意法半导体的HAL报告了一个错误"},
      {"#6", "该功能主板不支持/尚未实现"},
      {"#7", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"},
      {"#8", "CAN总线已关闭(发生严重的CAN错误)"},
      {"#9", "在静默模式下无法发送数据包"},
      {"#:", "尚未设置所需的波特率"},
      {"#;", "对闪存中的选项字节进行编程失败"},
      {"#<", "请重新连接USB连接线，需要进行硬件重置"},
  };
  for (const auto& [code, message] : kMessages)
    if (code == error_code) return std::string(message);
  return "未知错误: " + std::string(error_code);
}

std::optional<long long> SLCAN::_parse_bus_load(std::string_view load_str) { return detail::parse_bus_load(load_str); }

std::optional<int> SLCAN::_parse_tx_echo_marker(std::string_view marker_str) {
  return detail::parse_tx_echo_marker(marker_str);
}

namespace detail {

// ---------------------------------------------------------------------------
// Text helpers

std::optional<std::uint64_t> parse_hex(std::string_view text) noexcept {
  // More than 16 digits could overflow 64 bits, so such input is rejected; an empty string or any
  // non-hex character also gives empty.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(v);
  }
  return value;
}

std::optional<long long> parse_decimal(std::string_view text) noexcept {
  // One leading '+' is allowed and stripped, and a leading '-' is left to from_chars; "++5",
  // "+-5", "", "+", trailing junk and values outside long long all give empty.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-5" has two signs
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---------------------------------------------------------------------------
// Frame encoding

void encode_frame_line(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote, bool is_fd,
                       bool brs, std::optional<int> marker, FrameLine& out, spdlog::logger* log) {
  // Clamping keeps the size-to-int conversion from wrapping for huge spans; such sizes still fail
  // the length checks below.
  const int n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  int length = n;
  char dlc_char = '0';
  if (is_fd) {
    if (n > 64) throw std::invalid_argument("CAN FD frame data length cannot exceed 64 bytes");
    if (const auto dlc = SLCAN::bytes_to_dlc(n)) {
      if (debug_on(log)) log->debug("send_frame111111: 数据长度={} 字节, 对应 DLC={}", n, *dlc);
    } else {
      // Pad up to the next valid length: the payload is never cut.
      length = SLCAN::canfd_padded_length(n);
      if (log != nullptr) log->warn("send_frame22222: 数据长度 {} 不在有效列表中，使用最接近的长度 {}", n, length);
      if (debug_on(log))
        log->debug("send_frame33333: 调整后数据长度={} 字节, 对应 DLC={}", length, *SLCAN::bytes_to_dlc(length));
    }
    // The DLC index is written as one uppercase hex digit, so DLC 15 becomes 'F'.
    const int dlc = *SLCAN::bytes_to_dlc(length);
    dlc_char = kHexUpper[dlc];
  } else {
    if (n > 8) throw std::invalid_argument("CAN frame data length cannot exceed 8 bytes");
    if (debug_on(log)) log->debug("send_frame44444: 数据长度={} 字节, 对应 DLC={}", n, n);
    // Classic frames write the byte count itself as the DLC digit, '0' to '8'.
    dlc_char = static_cast<char>('0' + n);
  }
  const std::uint32_t max_id = extended ? 0x1FFFFFFFu : 0x7FFu;
  // All checks run before anything is written, so on a throw the output line is left unchanged.
  if (can_id > max_id) {
    throw std::invalid_argument(
        fmt::format("CAN identifier 0x{:X} exceeds the {}-bit range", can_id, extended ? 29 : 11));
  }
  if (marker && (*marker < 0 || *marker > 0xFF)) {
    throw std::invalid_argument(fmt::format("Transmit marker {} is outside 0-255", *marker));
  }

  char letter;
  if (is_fd) {
    letter = brs ? 'b' : 'd';
  } else {
    letter = remote ? 'r' : 't';
  }
  // Extended identifiers are marked by the uppercase form of the same letter, for example 't'
  // becomes 'T'.
  if (extended) letter = static_cast<char>(letter - 'a' + 'A');

  // Layout is letter, 3 or 8 ID digits, DLC char, two digits per byte, optional two-digit marker,
  // then CR; ID 0x123 with data {0xAB} gives "t1231AB" and size 7.
  char* const line = out.text.data();
  std::size_t pos = 0;
  line[pos++] = letter;
  const int id_digits = extended ? 8 : 3;
  for (int i = id_digits - 1; i >= 0; --i) line[pos++] = kHexUpper[(can_id >> (4 * i)) & 0xF];
  line[pos++] = dlc_char;
  for (int i = 0; i < length; ++i) {
    // Bytes past the caller's data, added by FD padding, are sent as 00.
    const std::uint8_t byte = i < n ? data[static_cast<std::size_t>(i)] : 0;
    line[pos++] = kHexUpper[byte >> 4];
    line[pos++] = kHexUpper[byte & 0xF];
  }
  if (marker) {
    line[pos++] = kHexUpper[(*marker >> 4) & 0xF];
    line[pos++] = kHexUpper[*marker & 0xF];
  }
  // The CR is written at index pos but not counted in size, so size is the length of the visible
  // text only.
  line[pos] = kCR;
  out.size = pos;
  out.sent_length = static_cast<std::size_t>(length);
  out.letter = letter;
}

// ---------------------------------------------------------------------------
// Frame line decoding

std::optional<RecvCanFrame> parse_can_frame(std::string_view frame_str, spdlog::logger* log) {
  // A line needs at least a letter and one more character; the lowercase or uppercase letter
  // decides standard or extended ID, remote, FD and BRS.
  if (frame_str.size() < 2) return std::nullopt;
  const bool debug = debug_on(log);
  if (debug) log->debug("_parse_can_frame: 收到原始字符串: {}", hand::core::str_repr(frame_str));

  const char letter = frame_str[0];
  const std::string_view body = frame_str.substr(1);
  const bool extended = is_upper(letter);
  const bool remote = letter == 'r' || letter == 'R';
  const bool is_fd = letter == 'd' || letter == 'D' || letter == 'b' || letter == 'B';
  const bool brs = letter == 'b' || letter == 'B';

  const std::size_t width = extended ? 8 : 3;
  if (body.size() < width) return std::nullopt;
  const auto id = parse_hex(body.substr(0, width));
  if (!id) return std::nullopt;
  if (body.size() == width) return std::nullopt;
  const char dlc_char = body[width];

  int can_dlc = 0;
  int data_length = 0;
  if (is_fd) {
    // FD lines first try the protocol DLC-char table; plain digits '0'-'8' are accepted as direct
    // byte counts.
    if (const auto bytes = SLCAN::protocol_char_to_bytes(dlc_char)) {
      data_length = *bytes;
      can_dlc = SLCAN::bytes_to_dlc(*bytes).value_or(*bytes);
    } else if (dlc_char >= '0' && dlc_char <= '8') {
      can_dlc = data_length = dlc_char - '0';
    } else {
      return std::nullopt;
    }
    if (debug) log->debug("_parse_can_frame: CAN FD模式, DLC字符='{}', 数据长度={} 字节", dlc_char, data_length);
  } else {
    // Classic DLC digits up to '9' are accepted, but at most 8 data bytes are kept, so '9' yields
    // DLC 9 with 8 bytes.
    if (dlc_char < '0' || dlc_char > '9') return std::nullopt;
    can_dlc = dlc_char - '0';
    data_length = std::min(can_dlc, 8);
    if (debug) log->debug("_parse_can_frame: DLC字符='{}', 解析为 DLC={}", dlc_char, can_dlc);
  }

  std::string_view data_text = body.substr(width + 1);
  bool esi = false;
  // A trailing 'S' sets the ESI flag and is removed before the data is decoded.
  if (!data_text.empty() && data_text.back() == 'S') {
    esi = true;
    data_text.remove_suffix(1);
  }
  // If exactly two characters remain past the DLC's data, and both are hex, they are taken as a
  // trailing marker and dropped; for example "t1231AB05" keeps only AB.
  if (data_text.size() >= 2 && data_text.size() == 2 * static_cast<std::size_t>(data_length) + 2) {
    const char a = data_text[data_text.size() - 2];
    const char b = data_text[data_text.size() - 1];
    if (is_alnum(a) && is_alnum(b) && is_hex_digit(a) && is_hex_digit(b)) data_text.remove_suffix(2);
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_text.size() / 2);
  // Decoding stops at the first pair that is not hex, and a lone final character is ignored.
  for (std::size_t i = 0; i + 1 < data_text.size(); i += 2) {
    const int hi = hex_value(data_text[i]);
    const int lo = hex_value(data_text[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  const int actual = static_cast<int>(bytes.size());

  // For FD, the decoded byte count overrides the DLC when it is a valid length; otherwise the data
  // is zero-padded or cut to the nearest valid length, or to 64 when longer.
  if (is_fd && actual != data_length) {
    if (debug) log->debug("_parse_can_frame: 实际数据长度={} 字节, DLC指定的长度={} 字节, 不一致", actual, data_length);
    if (const auto dlc = SLCAN::bytes_to_dlc(actual)) {
      can_dlc = *dlc;
      data_length = actual;
      if (debug)
        log->debug("_parse_can_frame: 根据实际数据长度重新确定 DLC={}, 数据长度={} 字节", can_dlc, data_length);
    } else {
      const int target = actual > 64 ? 64 : SLCAN::canfd_nearest_length(actual);
      if (log != nullptr)
        log->warn("_parse_can_frame: 实际数据长度 {} 不在有效列表中, 使用最接近的长度 {}", actual, target);
      bytes.resize(static_cast<std::size_t>(target), 0);
      can_dlc = *SLCAN::bytes_to_dlc(target);
      data_length = target;
    }
  }
  // Short data is zero-filled and long data is cut to the length, so "t1232AB" yields {0xAB,
  // 0x00}.
  bytes.resize(static_cast<std::size_t>(data_length), 0);

  RecvCanFrame frame;
  // The timestamp is taken when the line is decoded, not when the frame was on the bus.
  frame.timestamp = wall_clock_ms();
  frame.can_id = static_cast<std::uint32_t>(*id);
  frame.can_dlc = can_dlc;
  frame.eff = extended ? 1 : 0;
  frame.rtr = remote ? 1 : 0;
  frame.data = std::move(bytes);
  frame.is_fd = is_fd;
  frame.brs = brs;
  frame.esi = esi;
  return frame;
}

// ---------------------------------------------------------------------------
// Reports

std::optional<ErrorReport> parse_error_report(std::string_view error_str, spdlog::logger* log) {
  // Layout: 'E', status char, protocol-error char, then three two-digit hex counters at offsets 3,
  // 5 and 7, so 9 characters are required.
  if (error_str.size() < 9) return std::nullopt;
  const auto fail = [&](const std::string& reason) -> std::optional<ErrorReport> {
    if (log != nullptr) log->warn("Failed to parse error report: {}, error: {}", error_str, reason);
    return std::nullopt;
  };
  // The lookups' own texts ("'7' is not a valid SLCANStatus") describe a failure.
  const auto member = [](const auto& table, char value, auto& out) -> std::optional<std::string> {
    try {
      out = table.from_value(value);
      return std::nullopt;
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  // Each table lookup's exception text becomes the logged reason, and the first bad field stops
  // parsing.
  SLCANStatus status{};
  if (const auto failure = member(kStatuses, error_str[1], status)) return fail(*failure);
  SLCANProtocolError protocol{};
  if (const auto failure = member(kProtocolErrors, error_str[2], protocol)) return fail(*failure);
  int counters[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // Two hex digits per counter keeps each value in the range 0 to 255; any non-hex field fails
    // the whole report.
    const std::string_view field = error_str.substr(3 + 2 * static_cast<std::size_t>(i), 2);
    const auto value = parse_hex(field);
    if (!value) return fail(fmt::format("invalid hexadecimal field '{}'", field));
    counters[i] = static_cast<int>(*value);
  }
  return ErrorReport{status, protocol, counters[0], counters[1], counters[2]};
}

std::optional<long long> parse_bus_load(std::string_view load_str) noexcept {
  // The first character, the 'L' tag, is skipped and the rest must be a whole decimal number, so
  // "L42" gives 42.
  if (load_str.empty()) return std::nullopt;
  return parse_decimal(load_str.substr(1));
}

std::optional<int> parse_tx_echo_marker(std::string_view marker_str) noexcept {
  if (marker_str.empty()) return std::nullopt;
  const std::string_view digits = marker_str.substr(1);
  // At most 7 hex digits keeps the value below 2^28, so the cast to int cannot overflow.
  if (digits.size() > 7) return std::nullopt;
  const auto value = parse_hex(digits);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// ---------------------------------------------------------------------------
// One received line

DecodedLine decode_line(std::string_view response, spdlog::logger* log) {
  while (!response.empty() && response.back() == kCR) response.remove_suffix(1);
  // Every trailing CR is stripped first, so a line made only of CRs is dropped.
  if (response.empty()) return DroppedLine{};

  switch (response.front()) {
    case 't':
    case 'T':
    case 'r':
    case 'R':
    case 'd':
    case 'D':
    case 'b':
    case 'B':
      // Frame lines that fail to parse are dropped silently, not passed on as unhandled.
      if (auto frame = parse_can_frame(response, log)) return std::move(*frame);
      return DroppedLine{};
    case 'E':
      if (const auto report = parse_error_report(response, log)) return *report;
      return DroppedLine{};
    case '>':
      // Text after '>' is kept verbatim.
      return DebugMessage{std::string(response.substr(1))};
    case 'L':
      if (const auto load = parse_bus_load(response)) return BusLoad{*load};
      return DroppedLine{};
    case 'M':
      // Only 'M' plus exactly three characters counts as a transmit marker; other 'M' lines fall
      // through to UnhandledLine.
      if (response.size() != 4) break;
      if (const auto marker = parse_tx_echo_marker(response)) return TxEchoMarker{*marker};
      return DroppedLine{};
    default:
      break;
  }
  // Anything with an unknown first character, or an 'M' line of the wrong size, is returned as an
  // unhandled line.
  return UnhandledLine{response};
}

// ---------------------------------------------------------------------------
// Version reply

bool parse_version_info(std::string_view version_str, core::Record& info) {
  // Replies must begin with '+'; the rest is tab-separated "key: value" items, with both key and
  // value trimmed.
  if (version_str.empty() || version_str.front() != '+') return false;
  std::string_view rest = trim(version_str.substr(1));
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view item = rest.substr(0, tab);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      const std::string key(trim(item.substr(0, colon)));
      // Items without a colon are skipped, and a repeated key overwrites the earlier value.
      info[key] = std::string(trim(item.substr(colon + 1)));
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // Returns true even when no item held a colon and info was left unchanged.
  return true;
}

std::optional<int> slcan_version_of(const core::Record& info) {
  // The version is read from the "Slcan" entry, which must be a string, so "+Slcan: 3" yields 3.
  const auto found = info.find("Slcan");
  if (found == info.end() || !found->is_string()) return std::nullopt;
  const auto number = parse_decimal(trim(found->get_ref<const std::string&>()));
  // The parsed number must also fit in int; otherwise the result is empty.
  if (!number || *number < INT_MIN || *number > INT_MAX) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace detail

}  // namespace hand::can_utils::slcan::slcan
