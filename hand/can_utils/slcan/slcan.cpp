// The SLCAN protocol driver: tables, command exchange, configuration, frame encoding,
// receive thread, line decoding, reports and the connection lifecycle.

#include "hand/can_utils/slcan/slcan.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::can_utils::slcan::slcan {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      hand::lurvo::get_logger("hand.can_utils.slcan.slcan");
  return logger;
}

bool debug_enabled() { return log()->should_log(spdlog::level::debug); }

constexpr char kCR = '\r';
// Longest reply line the command exchange assembles before it gives up on the line.
constexpr std::size_t kMaxReplyLength = 1024;
// Longest line the receive thread assembles; a longer run without CR is dispatched in parts.
constexpr std::size_t kMaxLineLength = 256;

constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }
bool is_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strict hexadecimal: every character a hex digit, at least one, no overflow.
std::optional<std::uint64_t> parse_hex(std::string_view text) noexcept {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(v);
  }
  return value;
}

// Decimal integer with an optional sign (one "+" or "-"), all characters consumed, no
// overflow.
std::optional<long long> parse_decimal(std::string_view text) noexcept {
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
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds as a steady-clock duration, saturated: zero for NaN and values <= 0, and about
// 31 years for longer (or infinite) time-outs, so that "now + duration" cannot overflow.
Clock::duration seconds_to_duration(double seconds) {
  constexpr double kLongest = 1e9;
  if (!(seconds > 0)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// Calls a callback; the caller catches what it throws.
template <typename F, typename... Args>
void call_if_set(const F& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

char to_value(SLCANMode mode) noexcept {
  switch (mode) {
    case SLCANMode::NORMAL: return 'N';
    case SLCANMode::SILENT: return 'S';
    case SLCANMode::INTERNAL_LOOPBACK: return 'I';
    case SLCANMode::EXTERNAL_LOOPBACK: return 'E';
  }
  return 'N';
}
char to_value(SLCANStatus status) noexcept { return static_cast<char>('0' + static_cast<int>(status)); }
char to_value(SLCANProtocolError error) noexcept { return static_cast<char>('0' + static_cast<int>(error)); }

std::string_view name(SLCANMode mode) noexcept {
  switch (mode) {
    case SLCANMode::NORMAL: return "NORMAL";
    case SLCANMode::SILENT: return "SILENT";
    case SLCANMode::INTERNAL_LOOPBACK: return "INTERNAL_LOOPBACK";
    case SLCANMode::EXTERNAL_LOOPBACK: return "EXTERNAL_LOOPBACK";
  }
  return "NORMAL";
}
std::string_view name(SLCANStatus status) noexcept {
  static constexpr std::string_view names[] = {"BUS_ACTIVE", "WARNING_LEVEL", "BUS_PASSIVE", "BUS_OFF"};
  return names[static_cast<int>(status)];
}
std::string_view name(SLCANProtocolError error) noexcept {
  static constexpr std::string_view names[] = {"NONE",          "BIT_STUFFING", "FRAME_FORMAT", "NO_ACK",
                                               "RECESSIVE_BIT", "DOMINANT_BIT", "CRC"};
  return names[static_cast<int>(error)];
}

std::optional<SLCANMode> mode_from_value(char value) noexcept {
  switch (value) {
    case 'N': return SLCANMode::NORMAL;
    case 'S': return SLCANMode::SILENT;
    case 'I': return SLCANMode::INTERNAL_LOOPBACK;
    case 'E': return SLCANMode::EXTERNAL_LOOPBACK;
    default: return std::nullopt;
  }
}
std::optional<SLCANStatus> status_from_value(char value) noexcept {
  if (value < '0' || value > '3') return std::nullopt;
  return static_cast<SLCANStatus>(value - '0');
}
std::optional<SLCANProtocolError> protocol_error_from_value(char value) noexcept {
  if (value < '0' || value > '6') return std::nullopt;
  return static_cast<SLCANProtocolError>(value - '0');
}

hand::core::Record ErrorReport::to_record() const {
  hand::core::Record record = hand::core::Record::object();
  record["bus_status"] = std::string(1, to_value(bus_status));
  record["protocol_error"] = std::string(1, to_value(protocol_error));
  record["firmware_flags"] = firmware_flags;
  record["tx_errors"] = tx_errors;
  record["rx_errors"] = rx_errors;
  return record;
}

std::string escaped_bytes(std::span<const std::uint8_t> data) {
  std::string out = "b'";
  out.reserve(data.size() + 3);
  for (const std::uint8_t c : data) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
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

std::optional<char> SLCAN::baud_rate_code(int bitrate) noexcept {
  for (const auto& [rate, code] : BAUD_RATE_MAP)
    if (rate == bitrate) return code;
  return std::nullopt;
}
std::optional<char> SLCAN::data_rate_code(int bitrate) noexcept {
  for (const auto& [rate, code] : CANFD_DATA_RATE_MAP)
    if (rate == bitrate) return code;
  return std::nullopt;
}
std::optional<int> SLCAN::bytes_to_dlc(int length) noexcept {
  for (const auto& [bytes, dlc] : BYTES_TO_DLC)
    if (bytes == length) return dlc;
  return std::nullopt;
}
std::optional<char> SLCAN::bytes_to_protocol_char(int length) noexcept {
  for (const auto& [bytes, c] : CANFD_BYTES_TO_PROTOCOL_CHAR)
    if (bytes == length) return c;
  return std::nullopt;
}
std::optional<int> SLCAN::protocol_char_to_bytes(char dlc_char) noexcept {
  for (const auto& [c, bytes] : CANFD_PROTOCOL_CHAR_TO_BYTES)
    if (c == dlc_char) return bytes;
  return std::nullopt;
}

int SLCAN::canfd_padded_length(int length) noexcept {
  for (const int valid : CANFD_DLC_MAP)
    if (valid >= length) return valid;
  return 64;
}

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

// ---------------------------------------------------------------------------
// Construction and state

SLCAN::SLCAN(SLCANOptions options)
    : options_(std::move(options)),
      arbitration_bitrate_(options_.arbitration_bitrate),
      data_bitrate_(options_.data_bitrate),
      version_info_(hand::core::Record::object()) {
  reply_timeout_ = seconds_to_duration(options_.timeout);
  log();  // the module's logger is configured on first use
}

SLCAN::~SLCAN() { disconnect(); }

std::optional<int> SLCAN::data_bitrate() const {
  std::lock_guard lock(state_mx_);
  return data_bitrate_;
}

std::optional<int> SLCAN::slcan_version() const {
  std::lock_guard lock(state_mx_);
  return slcan_version_;
}

hand::core::Record SLCAN::get_version_info() const {
  std::lock_guard lock(state_mx_);
  return version_info_;
}

std::shared_ptr<hand::platform::SerialPort> SLCAN::current_port() const {
  std::lock_guard lock(state_mx_);
  return serial_;
}

bool SLCAN::extended_commands() const {
  const auto version = slcan_version();
  return version.has_value() && *version != 0 && *version >= 100;
}

// ---------------------------------------------------------------------------
// Command exchange

std::string SLCAN::_get_error_message(std::string_view error_code) {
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

// ---- pending replies (a ring of PendingReply, oldest first) ----

void SLCAN::PendingReplies::push_back(const PendingReply& entry) {
  if (size_ == slots_.size()) {
    std::vector<PendingReply> grown(std::max<std::size_t>(8, 2 * slots_.size()));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = (*this)[i];
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = entry;
  ++size_;
}

void SLCAN::PendingReplies::pop_front() noexcept {
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void SLCAN::PendingReplies::pop_back() noexcept { --size_; }

void SLCAN::PendingReplies::erase(std::size_t i) noexcept {
  for (; i + 1 < size_; ++i) (*this)[i] = (*this)[i + 1];
  --size_;
}

void SLCAN::PendingReplies::clear() noexcept {
  head_ = 0;
  size_ = 0;
}

namespace {

// Commands whose answer is a reply line of its own (which replaces the acknowledgement), so
// it is worth waiting for even from an adapter without feedback mode.
bool expects_reply(std::string_view command) noexcept { return command == "V" || command == "v"; }

}  // namespace

std::optional<std::string> SLCAN::_send_command(std::string_view command,
                                                std::optional<bool> wait_feedback) {
  if (!is_connected_.load()) throw SLCANError("Serial port not connected");
  if (!is_ascii(command)) {
    throw std::invalid_argument("Command text is not ASCII: " + hand::core::str_repr(command));
  }
  std::string line;
  line.reserve(command.size() + 1);
  line.append(command);
  line += kCR;
  return exchange(std::string_view(line).substr(0, command.size()), line, wait_feedback).reply;
}

SLCAN::Exchange SLCAN::exchange(std::string_view command, std::string_view line,
                                std::optional<bool> wait_feedback) {
  const bool wait = command != "C" && reply_timeout_ > Clock::duration::zero() &&
                    wait_feedback.value_or(options_.enable_feedback &&
                                           (adapter_feedback_.load() || expects_reply(command)));
  if (!reader_active_.load()) {
    // No receive thread: the exchange reads the reply itself, one exchange at a time (and
    // none while connecting or disconnecting, which hold this lock throughout).
    std::unique_lock io_lock(io_mx_);
    if (!reader_active_.load()) return exchange_direct(command, line, wait);
  }
  // A command from a callback runs on the receive thread itself, which cannot hand it a
  // reply while it runs: such a command does not wait.
  const bool on_reader = reader_id_.load() == std::this_thread::get_id();
  return exchange_handed_over(command, line, wait && !on_reader, on_reader);
}

SLCAN::Exchange SLCAN::exchange_direct(std::string_view command, std::string_view line, bool wait) {
  {
    std::lock_guard write_lock(write_mx_);
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    serial_->write(as_bytes(line));
  }
  if (debug_enabled()) log()->debug("Sent command: {}", hand::core::str_repr(line));
  if (!wait) return {};
  return classify(command, _read_response());
}

SLCAN::Exchange SLCAN::exchange_handed_over(std::string_view command, std::string_view line, bool wait,
                                            bool on_reader) {
  Waiter waiter;
  TimePoint deadline{};
  {
    std::lock_guard write_lock(write_mx_);
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    // An adapter in feedback mode answers every command; a reply that nobody waits for is
    // registered too, so that it is dropped instead of taken by a later command.
    const bool expected = wait || adapter_feedback_.load();
    if (expected) {
      const auto now = Clock::now();
      deadline = now + reply_timeout_;
      std::lock_guard lock(reply_mx_);
      // A reply owed to a command sent from a callback cannot be read before the callback
      // returns: its time-out starts then.
      pending_.push_back({wait ? &waiter : nullptr, on_reader ? TimePoint::max() : deadline});
    }
    try {
      serial_->write(as_bytes(line));
    } catch (...) {
      if (expected) {
        std::lock_guard lock(reply_mx_);
        // Nothing else was registered meanwhile (this thread holds the write lock), so the
        // newest entry, if it is still there, is this command's.
        if (!pending_.empty() && (!wait || pending_[pending_.size() - 1].waiter == &waiter)) pending_.pop_back();
      }
      throw;
    }
  }
  if (debug_enabled()) log()->debug("Sent command: {}", hand::core::str_repr(line));
  if (!wait) return {};
  return classify(command, wait_for_reply(waiter, deadline));
}

std::optional<std::string> SLCAN::wait_for_reply(Waiter& waiter, TimePoint deadline) {
  std::unique_lock lock(reply_mx_);
  reply_cv_.wait_until(lock, deadline, [&] { return waiter.done || !reader_active_.load(); });
  if (!waiter.done) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].waiter != &waiter) continue;
      if (reader_busy_.load()) {
        // The receive thread is busy (in a callback): the reply may be waiting behind the
        // line it dispatches. It stays expected, and is dropped when it comes.
        pending_[i] = {nullptr, TimePoint::max()};
      } else {
        pending_.erase(i);
      }
      break;
    }
  }
  return std::move(waiter.reply);
}

bool SLCAN::hand_over_reply(std::string_view line) {
  std::lock_guard lock(reply_mx_);
  if (pending_.empty()) return false;
  const auto now = Clock::now();
  // The receive thread reads again: time-outs that waited for that start now.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].expiry == TimePoint::max()) pending_[i].expiry = now + reply_timeout_;
  }
  // Replies that did not come within their time-out are given up.
  while (!pending_.empty() && pending_.front().waiter == nullptr && pending_.front().expiry < now) {
    pending_.pop_front();
  }
  if (pending_.empty()) return false;
  Waiter* const waiter = pending_.front().waiter;
  pending_.pop_front();
  if (waiter == nullptr) return false;  // owed to a command that did not wait
  waiter->reply.emplace(line);
  waiter->done = true;
  reply_cv_.notify_all();
  return true;
}

SLCAN::Exchange SLCAN::classify(std::string_view command, std::optional<std::string> reply) {
  if (!reply) return {};
  if (*reply == "#\r") {
    if (debug_enabled()) log()->debug("Command '{}' succeeded", command);
    return {std::nullopt, true};
  }
  if (!reply->empty() && reply->front() == '#') {
    const std::string code(trim(*reply));
    const std::string message = _get_error_message(code);
    log()->error("Command '{}' failed: {}", command, message);
    throw SLCANError("Command failed: " + message);
  }
  return {std::move(reply), false};
}

std::optional<std::string> SLCAN::_read_response(std::optional<double> timeout) {
  const double limit = timeout.value_or(options_.timeout);
  if (!(limit > 0)) return std::nullopt;
  const auto deadline = Clock::now() + seconds_to_duration(limit);

  if (reader_active_.load()) {
    // The receive thread owns the port: wait for the next reply line that no earlier
    // command expects (none from a callback: the receive thread cannot hand it over).
    if (reader_id_.load() == std::this_thread::get_id()) return std::nullopt;
    Waiter waiter;
    {
      std::lock_guard write_lock(write_mx_);
      std::lock_guard lock(reply_mx_);
      pending_.push_back({&waiter, deadline});
    }
    return wait_for_reply(waiter, deadline);
  }

  const auto port = current_port();
  if (!port || !port->is_open()) return std::nullopt;
  const auto saved_timeout = port->timeout();
  struct TimeoutRestore {
    hand::platform::SerialPort* port;
    hand::platform::Timeout saved;
    ~TimeoutRestore() {
      try {
        port->set_timeout(saved);
      } catch (...) {
      }
    }
  } restore{port.get(), saved_timeout};

  hand::core::Bytes buffer;
  while (true) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) break;
    port->set_timeout(std::chrono::duration<double>(remaining).count());
    const auto chunk = port->read_until(static_cast<std::uint8_t>(kCR), kMaxReplyLength - buffer.size());
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    if (!buffer.empty() && buffer.back() == kCR) {
      std::string text(buffer.begin(), buffer.end());
      if (!is_ascii(text)) {
        log()->warn("Failed to decode response: {}", escaped_bytes(buffer));
        return std::nullopt;
      }
      return text;
    }
    if (buffer.size() >= kMaxReplyLength) break;
  }
  if (!buffer.empty()) log()->warn("Response timeout, partial response: {}", escaped_bytes(buffer));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Configuration

void SLCAN::open_adapter(SLCANMode mode) {
  std::string open_line;
  if (extended_commands()) {
    open_line = std::string("O") + to_value(mode);
  } else {
    _send_command(mode == SLCANMode::SILENT ? "M1" : "M0");
    open_line = "O";
  }
  _send_command(open_line);
  is_open_.store(true);
  log()->info("CAN adapter opened in {} mode", to_value(mode));
}

void SLCAN::close_adapter() {
  _send_command("C", false);
  is_open_.store(false);
  log()->info("CAN adapter closed");
}

void SLCAN::set_arbitration_bitrate(int bitrate) {
  const auto code = baud_rate_code(bitrate);
  if (!code) throw SLCANError(fmt::format("Unsupported arbitration bitrate: {}", bitrate));
  _send_command(std::string("S") + *code);
  arbitration_bitrate_.store(bitrate);
  log()->info("Set arbitration bitrate to {} baud (S{})", bitrate, *code);
}

void SLCAN::set_data_bitrate(int bitrate) {
  const auto code = data_rate_code(bitrate);
  if (!code) throw SLCANError(fmt::format("Unsupported data bitrate: {}", bitrate));
  _send_command(std::string("Y") + *code);
  {
    std::lock_guard lock(state_mx_);
    data_bitrate_ = bitrate;
  }
  log()->info("Set data bitrate to {} baud (Y{})", bitrate, *code);
}

void SLCAN::set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw) {
  if (!extended_commands()) throw SLCANError("Custom bitrate setting requires SLCAN version >= 100");
  _send_command(fmt::format("s{},{},{},{}", prescaler, seg1, seg2, sjw));
  log()->info("Set custom arbitration bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1,
              seg2, sjw);
}

void SLCAN::set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw) {
  if (!extended_commands()) throw SLCANError("Custom bitrate setting requires SLCAN version >= 100");
  _send_command(fmt::format("y{},{},{},{}", prescaler, seg1, seg2, sjw));
  log()->info("Set custom data bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2,
              sjw);
}

void SLCAN::set_filter(std::span<const Filter> filters) {
  if (!extended_commands()) throw SLCANError("Filter setting requires SLCAN version >= 100");
  if (filters.empty()) {
    _send_command("f");
    return;
  }
  std::string line = "F";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i != 0) line += ';';
    line += fmt::format("{:X},{:X}", filters[i].first, filters[i].second);
  }
  _send_command(line);
  log()->info("Set {} filter(s)", filters.size());
}

void SLCAN::clear_filter() {
  if (!extended_commands()) throw SLCANError("Filter clearing requires SLCAN version >= 100");
  _send_command("f");
  log()->info("Filters cleared");
}

void SLCAN::enable_auto_retransmission(bool enable) { _send_command(enable ? "A1" : "A0"); }

// ---------------------------------------------------------------------------
// Report switches

void SLCAN::enable_error_reporting(bool enable) {
  if (!extended_commands()) throw SLCANError("Error reporting requires SLCAN version >= 100");
  _send_command(enable ? "ME" : "Me");
}

void SLCAN::enable_debug_messages(bool enable) {
  if (!extended_commands()) throw SLCANError("Debug messages require SLCAN version >= 100");
  _send_command(enable ? "MD" : "Md");
}

void SLCAN::enable_tx_echo_marker(bool enable) {
  if (!extended_commands()) throw SLCANError("Tx echo marker requires SLCAN version >= 100");
  _send_command(enable ? "MM" : "Mm");
}

void SLCAN::enable_bus_load_report(int interval_ms) {
  if (!extended_commands()) throw SLCANError("Bus load report requires SLCAN version >= 100");
  if (interval_ms == 0) {
    _send_command("L0");
    return;
  }
  const int units = interval_ms < 100 ? 1 : std::min(100, interval_ms / 100);
  _send_command(fmt::format("L{}", units));
}

// ---------------------------------------------------------------------------
// Frame encoding and sending

namespace {

// Longest frame line: type letter, 8 identifier digits, DLC, 64 data bytes, a marker, CR.
constexpr std::size_t kMaxFrameLine = 1 + 8 + 1 + 2 * 64 + 2 + 1;

// A frame line built in place (no allocation); `size` excludes the CR that follows it.
struct FrameLine {
  std::array<char, kMaxFrameLine> text;
  std::size_t size = 0;
  std::size_t sent_length = 0;  ///< data bytes after fitting
  char letter = 't';

  std::string_view command() const noexcept { return {text.data(), size}; }
  std::string_view with_cr() const noexcept { return {text.data(), size + 1}; }
};

// Checks every value, logs the length diagnostics and writes the line and its CR.
void encode_frame_line(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote,
                       bool is_fd, bool brs, std::optional<int> marker, FrameLine& out) {
  const int n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  int length = n;
  char dlc_char = '0';
  if (is_fd) {
    if (n > 64) throw std::invalid_argument("CAN FD frame data length cannot exceed 64 bytes");
    if (const auto dlc = SLCAN::bytes_to_dlc(n)) {
      if (debug_enabled()) log()->debug("send_frame111111: 数据长度={} 字节, 对应 DLC={}", n, *dlc);
    } else {
      // Pad up to the next valid length: the payload is never cut.
      length = SLCAN::canfd_padded_length(n);
      log()->warn("send_frame22222: 数据长度 {} 不在有效列表中，使用最接近的长度 {}", n, length);
      if (debug_enabled())
        log()->debug("send_frame33333: 调整后数据长度={} 字节, 对应 DLC={}", length, *SLCAN::bytes_to_dlc(length));
    }
    const int dlc = *SLCAN::bytes_to_dlc(length);
    dlc_char = kHexUpper[dlc];
  } else {
    if (n > 8) throw std::invalid_argument("CAN frame data length cannot exceed 8 bytes");
    if (debug_enabled()) log()->debug("send_frame44444: 数据长度={} 字节, 对应 DLC={}", n, n);
    dlc_char = static_cast<char>('0' + n);
  }
  const std::uint32_t max_id = extended ? 0x1FFFFFFFu : 0x7FFu;
  if (can_id > max_id) {
    throw std::invalid_argument(fmt::format("CAN identifier 0x{:X} exceeds the {}-bit range", can_id,
                                            extended ? 29 : 11));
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
  if (extended) letter = static_cast<char>(letter - 'a' + 'A');

  char* const line = out.text.data();
  std::size_t pos = 0;
  line[pos++] = letter;
  const int id_digits = extended ? 8 : 3;
  for (int i = id_digits - 1; i >= 0; --i) line[pos++] = kHexUpper[(can_id >> (4 * i)) & 0xF];
  line[pos++] = dlc_char;
  for (int i = 0; i < length; ++i) {
    const std::uint8_t byte = i < n ? data[static_cast<std::size_t>(i)] : 0;
    line[pos++] = kHexUpper[byte >> 4];
    line[pos++] = kHexUpper[byte & 0xF];
  }
  if (marker) {
    line[pos++] = kHexUpper[(*marker >> 4) & 0xF];
    line[pos++] = kHexUpper[*marker & 0xF];
  }
  line[pos] = kCR;
  out.size = pos;
  out.sent_length = static_cast<std::size_t>(length);
  out.letter = letter;
}

}  // namespace

std::string SLCAN::_encode_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended,
                                 bool remote, bool is_fd, bool brs, std::optional<int> marker,
                                 std::size_t* sent_length, char* type_letter) {
  FrameLine line;
  encode_frame_line(can_id, data, extended, remote, is_fd, brs, marker, line);
  if (sent_length) *sent_length = line.sent_length;
  if (type_letter) *type_letter = line.letter;
  return std::string(line.command());
}

void SLCAN::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote,
                       bool is_fd, bool brs, std::optional<int> marker) {
  if (!is_open_.load()) throw SLCANError("CAN adapter is not open");
  FrameLine line;
  encode_frame_line(can_id, data, extended, remote, is_fd, brs, marker, line);
  // The line is ASCII by construction: it goes to the exchange without another copy.
  exchange(line.command(), line.with_cr(), std::nullopt);
  if (debug_enabled()) log()->debug("Sent frame: ID=0x{:X}, len={}, type={}", can_id, line.sent_length, line.letter);
}

// ---------------------------------------------------------------------------
// Frame line decoding

std::optional<RecvCanFrame> SLCAN::_parse_can_frame(std::string_view frame_str) {
  if (frame_str.size() < 2) return std::nullopt;
  const bool debug = debug_enabled();
  if (debug) log()->debug("_parse_can_frame: 收到原始字符串: {}", hand::core::str_repr(frame_str));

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
    if (const auto bytes = protocol_char_to_bytes(dlc_char)) {
      data_length = *bytes;
      can_dlc = bytes_to_dlc(*bytes).value_or(*bytes);
    } else if (dlc_char >= '0' && dlc_char <= '8') {
      can_dlc = data_length = dlc_char - '0';
    } else {
      return std::nullopt;
    }
    if (debug)
      log()->debug("_parse_can_frame: CAN FD模式, DLC字符='{}', 数据长度={} 字节", dlc_char, data_length);
  } else {
    if (dlc_char < '0' || dlc_char > '9') return std::nullopt;
    can_dlc = dlc_char - '0';
    data_length = std::min(can_dlc, 8);
    if (debug) log()->debug("_parse_can_frame: DLC字符='{}', 解析为 DLC={}", dlc_char, can_dlc);
  }

  std::string_view data_text = body.substr(width + 1);
  bool esi = false;
  if (!data_text.empty() && data_text.back() == 'S') {
    esi = true;
    data_text.remove_suffix(1);
  }
  if (data_text.size() >= 2 && data_text.size() == 2 * static_cast<std::size_t>(data_length) + 2) {
    const char a = data_text[data_text.size() - 2];
    const char b = data_text[data_text.size() - 1];
    if (is_alnum(a) && is_alnum(b) && is_hex_digit(a) && is_hex_digit(b)) data_text.remove_suffix(2);
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_text.size() / 2);
  for (std::size_t i = 0; i + 1 < data_text.size(); i += 2) {
    const int hi = hex_value(data_text[i]);
    const int lo = hex_value(data_text[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  const int actual = static_cast<int>(bytes.size());

  if (is_fd && actual != data_length) {
    if (debug)
      log()->debug("_parse_can_frame: 实际数据长度={} 字节, DLC指定的长度={} 字节, 不一致", actual, data_length);
    if (const auto dlc = bytes_to_dlc(actual)) {
      can_dlc = *dlc;
      data_length = actual;
      if (debug)
        log()->debug("_parse_can_frame: 根据实际数据长度重新确定 DLC={}, 数据长度={} 字节", can_dlc, data_length);
    } else {
      const int target = actual > 64 ? 64 : canfd_nearest_length(actual);
      log()->warn("_parse_can_frame: 实际数据长度 {} 不在有效列表中, 使用最接近的长度 {}", actual, target);
      bytes.resize(static_cast<std::size_t>(target), 0);
      can_dlc = *bytes_to_dlc(target);
      data_length = target;
    }
  }
  bytes.resize(static_cast<std::size_t>(data_length), 0);

  RecvCanFrame frame;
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
// Report decoding

std::optional<ErrorReport> SLCAN::_parse_error_report(std::string_view error_str) {
  if (error_str.size() < 9) return std::nullopt;
  const auto fail = [&](const std::string& reason) -> std::optional<ErrorReport> {
    log()->warn("Failed to parse error report: {}, error: {}", error_str, reason);
    return std::nullopt;
  };
  const auto status = status_from_value(error_str[1]);
  if (!status) return fail(fmt::format("'{}' is not a valid SLCANStatus", error_str[1]));
  const auto protocol = protocol_error_from_value(error_str[2]);
  if (!protocol) return fail(fmt::format("'{}' is not a valid SLCANProtocolError", error_str[2]));
  int counters[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::string_view field = error_str.substr(3 + 2 * static_cast<std::size_t>(i), 2);
    const auto value = parse_hex(field);
    if (!value) return fail(fmt::format("invalid hexadecimal field '{}'", field));
    counters[i] = static_cast<int>(*value);
  }
  return ErrorReport{*status, *protocol, counters[0], counters[1], counters[2]};
}

std::optional<long long> SLCAN::_parse_bus_load(std::string_view load_str) {
  if (load_str.empty()) return std::nullopt;
  return parse_decimal(load_str.substr(1));
}

std::optional<int> SLCAN::_parse_tx_echo_marker(std::string_view marker_str) {
  if (marker_str.empty()) return std::nullopt;
  const std::string_view digits = marker_str.substr(1);
  if (digits.size() > 7) return std::nullopt;
  const auto value = parse_hex(digits);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// ---------------------------------------------------------------------------
// Line dispatch and the receive thread

void SLCAN::set_on_frame_received(std::function<void(const RecvCanFrame&)> callback) {
  std::lock_guard lock(callback_mx_);
  on_frame_received_ = std::move(callback);
}
void SLCAN::set_on_error_received(std::function<void(const ErrorReport&)> callback) {
  std::lock_guard lock(callback_mx_);
  on_error_received_ = std::move(callback);
}
void SLCAN::set_on_debug_message(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(callback_mx_);
  on_debug_message_ = std::move(callback);
}
void SLCAN::set_on_bus_load(std::function<void(long long)> callback) {
  std::lock_guard lock(callback_mx_);
  on_bus_load_ = std::move(callback);
}
void SLCAN::set_on_tx_echo(std::function<void(int)> callback) {
  std::lock_guard lock(callback_mx_);
  on_tx_echo_ = std::move(callback);
}

void SLCAN::_process_response(std::string_view response) {
  if (response.empty()) return;
  while (!response.empty() && response.back() == kCR) response.remove_suffix(1);
  if (response.empty()) return;

  switch (response.front()) {
    case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': {
      auto frame = _parse_can_frame(response);
      if (!frame) return;
      {
        std::lock_guard lock(receive_lock_);
        receive_queue_.push_back(*frame);
      }
      receive_cv_.notify_one();
      std::function<void(const RecvCanFrame&)> callback;
      {
        std::lock_guard lock(callback_mx_);
        callback = on_frame_received_;
      }
      call_if_set(callback, *frame);
      return;
    }
    case 'E': {
      const auto report = _parse_error_report(response);
      if (!report) return;
      std::function<void(const ErrorReport&)> callback;
      {
        std::lock_guard lock(callback_mx_);
        callback = on_error_received_;
      }
      call_if_set(callback, *report);
      return;
    }
    case '>': {
      std::function<void(const std::string&)> callback;
      {
        std::lock_guard lock(callback_mx_);
        callback = on_debug_message_;
      }
      call_if_set(callback, std::string(response.substr(1)));
      return;
    }
    case 'L': {
      const auto load = _parse_bus_load(response);
      if (!load) return;
      std::function<void(long long)> callback;
      {
        std::lock_guard lock(callback_mx_);
        callback = on_bus_load_;
      }
      call_if_set(callback, *load);
      return;
    }
    case 'M':
      if (response.size() == 4) {
        const auto marker = _parse_tx_echo_marker(response);
        if (!marker) return;
        std::function<void(int)> callback;
        {
          std::lock_guard lock(callback_mx_);
          callback = on_tx_echo_;
        }
        call_if_set(callback, *marker);
        return;
      }
      break;
    default:
      break;
  }
  if (debug_enabled()) log()->debug("Unhandled response: {}", response);
}

void SLCAN::handle_line(std::string_view line) {
  if (!is_ascii(line)) {
    log()->warn("Failed to decode response: {}", escaped_bytes(as_bytes(line)));
    return;
  }
  // A reply line ("#", "#" + code, "+..." replies, and a legacy adapter's bare CR) belongs
  // to the oldest command that expects one.
  const bool reply_line = !line.empty() && (line.front() == '#' || line.front() == '+' ||
                                            (line == "\r" && !adapter_feedback_.load()));
  if (reply_line && hand_over_reply(line)) return;
  reader_busy_.store(true);
  try {
    _process_response(line);
  } catch (const std::exception& e) {
    log()->error("Error in receive thread: {}", e.what());
  } catch (...) {
    // A callback may throw anything; it must not end the receive thread (or the process).
    log()->error("Error in receive thread: unknown error");
  }
  reader_busy_.store(false);
}

void SLCAN::receive_worker(std::shared_ptr<hand::platform::SerialPort> port) {
  reader_id_.store(std::this_thread::get_id());
  std::string buffer;
  buffer.reserve(kMaxLineLength);
  while (receive_running_.load()) {
    if (!port || !port->is_open()) break;
    hand::core::Bytes chunk;
    try {
      chunk = port->read_until(static_cast<std::uint8_t>(kCR), kMaxLineLength - buffer.size());
    } catch (const std::exception& e) {
      if (receive_running_.load()) log()->error("Error in receive thread: {}", e.what());
      break;
    }
    if (chunk.empty()) continue;
    buffer.append(chunk.begin(), chunk.end());
    if (buffer.back() == kCR || buffer.size() >= kMaxLineLength) {
      handle_line(buffer);
      buffer.clear();
    }
  }
  reader_active_.store(false);
  reader_id_.store(std::thread::id());
  {
    std::lock_guard lock(reply_mx_);
  }
  reply_cv_.notify_all();
  release_receivers();
}

void SLCAN::release_receivers() {
  {
    std::lock_guard lock(receive_lock_);
    ++release_generation_;
  }
  receive_cv_.notify_all();
}

void SLCAN::start_receive_thread() {
  std::lock_guard lock(thread_mx_);
  if (reader_active_.load() && receive_running_.load()) return;
  // A thread that ended by itself, or that was told to stop from one of its own
  // callbacks, is collected here.
  if (receive_thread_.joinable()) receive_thread_.join();
  {
    std::lock_guard reply_lock(reply_mx_);
    pending_.clear();
  }
  reader_busy_.store(false);
  receive_running_.store(true);
  reader_active_.store(true);
  try {
    receive_thread_ = std::thread(&SLCAN::receive_worker, this, current_port());
  } catch (...) {
    // No thread: the flags must not claim a reader, or disconnect would wait for it forever.
    reader_active_.store(false);
    receive_running_.store(false);
    throw;
  }
  log()->info("Receive thread started");
}

void SLCAN::stop_receive_thread() {
  if (reader_id_.load() == std::this_thread::get_id()) {
    // Called from a callback on the receive thread: it ends after the callback returns and
    // is joined by the next start, stop or the destructor. The thread lock is not taken
    // here: another thread may hold it while it waits for this very thread to end.
    receive_running_.store(false);
    if (const auto port = current_port()) port->cancel_read();
    log()->info("Receive thread stopped");
    return;
  }
  std::lock_guard lock(thread_mx_);
  receive_running_.store(false);
  if (receive_thread_.joinable()) {
    const auto port = current_port();
    // Wake the reader until it has noticed the stop (a wake-up that lands just before
    // it enters a read is repeated).
    while (reader_active_.load()) {
      if (port) port->cancel_read();
      std::this_thread::sleep_for(1ms);
    }
    receive_thread_.join();
  }
  log()->info("Receive thread stopped");
}

std::optional<RecvCanFrame> SLCAN::receive_frame(std::optional<double> timeout) {
  std::unique_lock lock(receive_lock_);
  const auto take = [&]() -> std::optional<RecvCanFrame> {
    RecvCanFrame frame = std::move(receive_queue_.front());
    receive_queue_.pop_front();
    return frame;
  };
  if (!receive_queue_.empty()) return take();
  if (timeout && !(*timeout > 0)) return std::nullopt;
  // From a callback: the receive thread, the only one that queues frames, is running it, so
  // nothing can arrive during the wait.
  if (reader_id_.load() == std::this_thread::get_id()) return std::nullopt;

  const std::uint64_t generation = release_generation_;
  const auto ready = [&] { return !receive_queue_.empty() || release_generation_ != generation; };
  // Without a receive thread nothing can arrive. (A disconnect clears the flag before it
  // releases the waiting receivers, under this lock, so no wait can miss the release.)
  if (!reader_active_.load()) return std::nullopt;
  // Time-outs beyond a day are treated as "no limit" (also keeps the deadline finite).
  if (!timeout || *timeout > 86400.0) {
    receive_cv_.wait(lock, ready);
  } else {
    receive_cv_.wait_until(lock, Clock::now() + seconds_to_duration(*timeout), ready);
  }
  if (!receive_queue_.empty()) return take();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Connection lifecycle

void SLCAN::_parse_version_info(std::string_view version_str) {
  if (version_str.empty() || version_str.front() != '+') return;
  std::string_view rest = trim(version_str.substr(1));
  std::lock_guard lock(state_mx_);
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view item = rest.substr(0, tab);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      const std::string key(trim(item.substr(0, colon)));
      version_info_[key] = std::string(trim(item.substr(colon + 1)));
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!version_info_.contains("Slcan")) return;
  const std::string value = version_info_["Slcan"].get<std::string>();
  const auto number = parse_decimal(trim(value));
  if (number && *number >= INT_MIN && *number <= INT_MAX) {
    slcan_version_ = static_cast<int>(*number);
  } else {
    slcan_version_.reset();
  }
}

void SLCAN::initialize() {
  try {
    _send_command("C", false);
    std::this_thread::sleep_for(50ms);
    // Discard a reply to an earlier command (an adapter still in feedback mode answers
    // "C"), so it cannot be taken for the version reply and shift every later reply.
    if (const auto port = current_port()) port->reset_input_buffer();

    const auto reply = _send_command("V");
    if (reply && !reply->empty() && reply->front() == '+') {
      _parse_version_info(*reply);
      const auto version = slcan_version();
      log()->info("SLCAN version: {}", version ? std::to_string(*version) : std::string("None"));
    } else {
      log()->warn("Failed to get version info, using legacy mode");
    }

    adapter_feedback_.store(false);
    if (options_.enable_feedback) {
      if (extended_commands()) {
        // Feedback mode is on only when the adapter acknowledged it; an adapter that did
        // not is not waited for afterwards.
        adapter_feedback_.store(exchange("MF", "MF\r", true).acknowledged);
      } else {
        log()->warn("Feedback mode not supported in legacy firmware");
      }
    }
    set_arbitration_bitrate(arbitration_bitrate_.load());
    if (const auto rate = data_bitrate()) set_data_bitrate(*rate);
    open_adapter(SLCANMode::NORMAL);
  } catch (const std::exception& e) {
    log()->error("Initialization failed: {}", e.what());
    throw SLCANError(std::string("Initialization failed: ") + e.what());
  }
}

void SLCAN::close_port() noexcept {
  std::shared_ptr<hand::platform::SerialPort> port;
  {
    std::lock_guard write_lock(write_mx_);
    std::lock_guard lock(state_mx_);
    port = std::move(serial_);
    serial_.reset();
  }
  if (port) {
    try {
      port->close();
    } catch (...) {
    }
  }
}

void SLCAN::connect() {
  std::unique_lock io_lock(io_mx_, std::defer_lock);
  try {
    // Disconnect without holding the command lock: disconnect waits for the receive
    // thread, whose callbacks may be sending a command (and so waiting for that lock).
    const auto existing = current_port();
    if (existing && existing->is_open()) {
      log()->warn("Serial port already connected, closing first");
      disconnect();
    }
    io_lock.lock();
    hand::platform::SerialConfig config;
    config.baudrate = options_.tty_baudrate;
    config.timeout = options_.timeout;
    config.write_timeout = options_.timeout;
    std::shared_ptr<hand::platform::SerialPort> port = hand::platform::open_serial_port(options_.port, config);
    {
      std::lock_guard write_lock(write_mx_);
      std::lock_guard lock(state_mx_);
      serial_ = port;
    }
    port->reset_input_buffer();
    port->reset_output_buffer();
    std::this_thread::sleep_for(100ms);
    is_connected_.store(true);
    log()->info("Serial port connected: {} @ {}", options_.port, options_.tty_baudrate);
    initialize();
    start_receive_thread();
  } catch (const std::exception& e) {
    log()->error("Failed to connect to serial port: {}", e.what());
    // Leave nothing half-open: no thread, channel closed as far as we can, port closed.
    // (The thread is stopped without the command lock, as in disconnect.)
    if (io_lock.owns_lock()) io_lock.unlock();
    if (receive_thread_.joinable()) stop_receive_thread();
    io_lock.lock();
    if (is_open_.load()) {
      try {
        _send_command("C", false);
      } catch (...) {
      }
      is_open_.store(false);
    }
    is_connected_.store(false);
    close_port();
    throw SLCANError(std::string("Failed to connect: ") + e.what());
  }
}

void SLCAN::disconnect() noexcept {
  // Stop the reader first: this also releases a command waiting for its feedback, which
  // holds the command lock.
  try {
    stop_receive_thread();
  } catch (...) {
  }
  std::lock_guard io_lock(io_mx_);
  bool warned = false;
  const auto warn = [&](const char* what) {
    if (warned) return;
    warned = true;
    try {
      log()->warn("Error during disconnect: {}", what);
    } catch (...) {
    }
  };
  if (is_open_.load()) {
    try {
      close_adapter();
    } catch (const std::exception& e) {
      warn(e.what());
    }
    is_open_.store(false);
  }
  // Senders see the driver disconnected before the port closes under them.
  std::shared_ptr<hand::platform::SerialPort> port;
  {
    std::lock_guard write_lock(write_mx_);
    std::lock_guard lock(state_mx_);
    port = std::move(serial_);
    serial_.reset();
    is_connected_.store(false);
  }
  if (port) {
    try {
      if (port->is_open()) {
        port->close();
        log()->info("Serial port closed");
      }
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }
  release_receivers();
}

}  // namespace hand::can_utils::slcan::slcan
