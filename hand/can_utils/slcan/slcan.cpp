// The SLCAN protocol driver: construction and state, configuration commands, sending frames,
// the receive thread with line dispatch, callbacks and the receive queue, and the connection
// lifecycle. The line codec is slcan_codec.cpp, the command exchange slcan_exchange.cpp, the
// reply queue that pairs replies with their commands slcan_reply_queue.cpp.

#include "hand/can_utils/slcan/slcan.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"
#include "hand/can_utils/slcan/internal/slcan_logger.hpp"
#include "hand/can_utils/slcan/internal/slcan_reply_queue.hpp"
#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/worker_thread.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::can_utils::slcan::slcan {

const std::shared_ptr<spdlog::logger>& detail::module_logger() {
  static const std::shared_ptr<spdlog::logger> logger = hand::lurvo::get_logger("hand.can_utils.slcan.slcan");
  return logger;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::debug_enabled;

const std::shared_ptr<spdlog::logger>& log() { return detail::module_logger(); }

// Longest line the receive thread assembles; a longer run without CR is dispatched in parts.
constexpr std::size_t kMaxLineLength = 256;
// Most bytes the receive thread takes from the port at once (the port hands over what it holds).
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and state

SLCAN::SLCAN(SLCANOptions options)
    : options_(std::move(options)),
      arbitration_bitrate_(options_.arbitration_bitrate),
      data_bitrate_(options_.data_bitrate),
      version_info_(hand::core::Record::object()),
      replies_(
          std::make_unique<detail::ReplyQueue>(hand::core::seconds_to_duration(options_.timeout), reader_active_)) {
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
// Configuration

void SLCAN::open_adapter(SLCANMode mode) {
  // A value outside the four modes has no open command of its own: it opens as NORMAL.
  if (!detail::kModes.contains(mode)) mode = SLCANMode::NORMAL;
  std::string open_line;
  if (extended_commands()) {
    open_line = {'O', to_value(mode)};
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
  log()->info("Set custom arbitration bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
}

void SLCAN::set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw) {
  if (!extended_commands()) throw SLCANError("Custom bitrate setting requires SLCAN version >= 100");
  _send_command(fmt::format("y{},{},{},{}", prescaler, seg1, seg2, sjw));
  log()->info("Set custom data bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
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
// ---------------------------------------------------------------------------
// Frames: encoding and sending, decoding

std::string SLCAN::_encode_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote,
                                 bool is_fd, bool brs, std::optional<int> marker, std::size_t* sent_length,
                                 char* type_letter) {
  detail::FrameLine line;
  detail::encode_frame_line(can_id, data, extended, remote, is_fd, brs, marker, line, log().get());
  if (sent_length) *sent_length = line.sent_length;
  if (type_letter) *type_letter = line.letter;
  return std::string(line.command());
}

void SLCAN::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote, bool is_fd,
                       bool brs, std::optional<int> marker) {
  if (!is_open_.load()) throw SLCANError("CAN adapter is not open");
  detail::FrameLine line;
  detail::encode_frame_line(can_id, data, extended, remote, is_fd, brs, marker, line, log().get());
  // The line is ASCII by construction: it goes to the exchange without another copy.
  exchange(line.command(), line.with_cr(), std::nullopt);
  if (debug_enabled()) log()->debug("Sent frame: ID=0x{:X}, len={}, type={}", can_id, line.sent_length, line.letter);
}

std::optional<RecvCanFrame> SLCAN::_parse_can_frame(std::string_view frame_str) {
  return detail::parse_can_frame(frame_str, log().get());
}

std::optional<ErrorReport> SLCAN::_parse_error_report(std::string_view error_str) {
  return detail::parse_error_report(error_str, log().get());
}

// ---------------------------------------------------------------------------
// Line dispatch and the receive thread

namespace {

// A callback's failure is logged; reception goes on.
void log_callback_failure(std::exception_ptr failure) {
  log()->error("Error in receive thread: {}", hand::core::exception_text(failure));
}

// Fills a callback slot: `callback` replaces what it held, an empty one empties it. The
// registered callable passes on only a line that no callback of this walk has had.
template <typename Slot, typename Arg>
void set_slot(Slot& slot, std::function<void(Arg)> callback) {
  if (!callback) {
    slot.clear();
    return;
  }
  slot.replace_all([callback = std::move(callback)](Arg value, bool& delivered) {
    if (delivered) return;
    delivered = true;
    callback(value);
  });
}

// Hands a line's value to the slot's callback.
template <typename Slot, typename Arg>
void deliver(Slot& slot, const Arg& value) {
  bool delivered = false;
  slot.call_all(log_callback_failure, value, delivered);
}

}  // namespace

void SLCAN::set_on_frame_received(std::function<void(const RecvCanFrame&)> callback) {
  set_slot(on_frame_received_, std::move(callback));
}
void SLCAN::set_on_error_received(std::function<void(const ErrorReport&)> callback) {
  set_slot(on_error_received_, std::move(callback));
}
void SLCAN::set_on_debug_message(std::function<void(const std::string&)> callback) {
  set_slot(on_debug_message_, std::move(callback));
}
void SLCAN::set_on_bus_load(std::function<void(long long)> callback) { set_slot(on_bus_load_, std::move(callback)); }
void SLCAN::set_on_tx_echo(std::function<void(int)> callback) { set_slot(on_tx_echo_, std::move(callback)); }

void SLCAN::_process_response(std::string_view response) {
  auto decoded = detail::decode_line(response, log().get());
  std::visit(
      [&](auto& line) {
        using T = std::decay_t<decltype(line)>;
        if constexpr (std::is_same_v<T, RecvCanFrame>) {
          {
            std::lock_guard lock(receive_lock_);
            receive_queue_.push_back(line);
          }
          receive_cv_.notify_one();
          deliver(on_frame_received_, line);
        } else if constexpr (std::is_same_v<T, ErrorReport>) {
          deliver(on_error_received_, line);
        } else if constexpr (std::is_same_v<T, detail::DebugMessage>) {
          deliver(on_debug_message_, line.text);
        } else if constexpr (std::is_same_v<T, detail::BusLoad>) {
          deliver(on_bus_load_, line.value);
        } else if constexpr (std::is_same_v<T, detail::TxEchoMarker>) {
          deliver(on_tx_echo_, line.value);
        } else if constexpr (std::is_same_v<T, detail::UnhandledLine>) {
          if (debug_enabled()) log()->debug("Unhandled response: {}", line.line);
        }
      },
      decoded);
}

bool SLCAN::handle_line(std::string_view line, bool copy_possible) {
  if (!detail::is_ascii(line)) {
    log()->warn("Failed to decode response: {}", escaped_bytes(detail::as_bytes(line)));
    return false;
  }
  // A reply line goes to the command it answers; those of commands that did not wait, or of
  // none, are dispatched.
  if (!is_reply_line(line)) {
    dispatch_line(line);
    return false;
  }
  std::vector<std::string> others;
  const bool answered = replies_->hand_over(line, others, copy_possible);
  for (const auto& other : others) dispatch_line(other);
  return answered;
}

bool SLCAN::is_reply_line(std::string_view line) const {
  // "#", "#" + code, "+..." replies, and a legacy adapter's bare CR.
  return !line.empty() && (line.front() == '#' || line.front() == '+' || (line == "\r" && !adapter_feedback_.load()));
}

void SLCAN::dispatch_line(std::string_view line) {
  try {
    _process_response(line);
  } catch (const std::exception& e) {
    log()->error("Error in receive thread: {}", e.what());
  } catch (...) {
    // Nothing that fails while a line is dispatched may end the receive thread (or the
    // process); a callback's own failure is logged by the dispatch itself.
    log()->error("Error in receive thread: unknown error");
  }
}

void SLCAN::receive_worker(hand::core::WorkerContext& context, std::shared_ptr<hand::platform::SerialPort> port) {
  reader_id_.store(std::this_thread::get_id());
  // What the last read brought, handled from `next` on: the thread takes whole chunks from the
  // port and cuts them into lines itself, so a burst of lines costs the port one call per chunk,
  // not one per line. `buffer` assembles the line being cut, across reads.
  hand::core::Bytes input;
  std::size_t next = 0;
  std::string buffer;
  buffer.reserve(kMaxLineLength);
  // A reply line that had input already waiting behind it when it was read: a copy of it
  // that comes next is the adapter's duplicate, written in the same go, and is dispatched like
  // any line instead of being taken for the reply of another command. (Only where every
  // command's reply is expected and the version query keeps replies of commands awaiting at
  // once apart: otherwise two equal replies may well come together.) For the same reason, a
  // command that got such a reply is woken once the line behind it has been handled (or once
  // no more input comes): the command the woken sender writes next can then not get the
  // duplicate.
  std::string last_reply;
  bool more_behind_last_reply = false;
  bool release_after_next = false;
  const auto more_input = [&port] {
    try {
      return port->in_waiting() > 0;
    } catch (...) {
      return false;
    }
  };
  // Everything read has been handed over (but for part of a line): when the port holds nothing
  // unread either, the thread waits for input without reading it, and says so meanwhile
  // (receive_caught_up). False when the wait ended without input (the read time-out, a stop).
  // A failure is left to the read, which reports it as before. The port's byte count is asked
  // here only, once the lines read so far are all handled, never while whole lines wait.
  const auto await_input = [this, &port] {
    const auto before = detail::Clock::now();
    try {
      if (port->in_waiting() > 0) return true;
    } catch (...) {
      return true;
    }
    replies_->caught_up(before);
    input_waits_.fetch_add(1);
    bool ready = true;
    try {
      ready = port->wait_readable();
    } catch (...) {
    }
    input_waits_.fetch_add(1);
    replies_->input_came(detail::Clock::now());
    return ready;
  };
  const auto nothing_came = [&] {
    if (release_after_next) release_answered();
    release_after_next = false;
  };
  // Part of a line has been read and its rest is read as it comes, without the thread saying
  // it caught up meanwhile, until a read ends without input (the read time-out).
  bool rest_awaited = false;
  while (!context.stop_requested()) {
    if (!port || !port->is_open()) break;
    if (next == input.size()) {
      if (!(rest_awaited && !buffer.empty()) && !await_input()) {
        nothing_came();
        continue;
      }
      try {
        input = port->read_available(kReadSize);
      } catch (const std::exception& e) {
        if (!context.stop_requested()) log()->error("Error in receive thread: {}", e.what());
        break;
      } catch (...) {
        if (!context.stop_requested()) log()->error("Error in receive thread: unknown error");
        break;
      }
      next = 0;
      rest_awaited = !input.empty();
      if (input.empty()) {
        nothing_came();
        continue;
      }
    }
    // The next piece: up to and with a CR, as far as the line may grow.
    const auto from = input.begin() + static_cast<std::ptrdiff_t>(next);
    auto to = from + static_cast<std::ptrdiff_t>(std::min(kMaxLineLength - buffer.size(), input.size() - next));
    if (const auto cr = std::find(from, to, static_cast<std::uint8_t>(detail::kCR)); cr != to) to = cr + 1;
    buffer.append(from, to);
    next += static_cast<std::size_t>(to - from);
    // Without a CR, and short of the limit: the rest of the line has not been read yet.
    if (buffer.back() != detail::kCR && buffer.size() < kMaxLineLength) continue;
    const bool reply = is_reply_line(buffer);
    const bool more = reply && (next < input.size() || more_input());
    // A reply equal to the one before it, read together with it: the adapter's copy of it,
    // unless a command that did not wait may still owe it (the exchange decides).
    const bool answered = handle_line(buffer, reply && more_behind_last_reply && buffer == last_reply &&
                                                  adapter_feedback_.load() && replies_separated_.load());
    // A callback may have stopped this thread, or destroyed the driver: from a stop on,
    // nothing of the driver is touched (the rest of what was read is dropped).
    if (context.stop_requested()) return;
    if (reply) {
      last_reply = buffer;
    } else {
      last_reply.clear();
    }
    more_behind_last_reply = more;
    buffer.clear();
    if (release_after_next) release_answered();
    release_after_next = answered && more;
    if (answered && !more) release_answered();
  }
  // Stopped: the stopper finishes. Ended by itself (port closed or failed): no stopper will.
  if (!context.stop_requested()) reader_ended();
}

bool SLCAN::receive_caught_up() const {
  // The count stays the same and odd across the look at the port only when the thread waited
  // all along without reading: what had arrived was then either handed over before the wait or
  // still in the port, where the look counts it.
  const std::uint64_t waits = input_waits_.load();
  if (waits % 2 == 0 || !reader_active_.load()) return false;
  const std::shared_ptr<hand::platform::SerialPort> port = current_port();
  if (!port) return false;
  try {
    if (port->in_waiting() != 0) return false;
  } catch (...) {
    return false;
  }
  return input_waits_.load() == waits;
}

void SLCAN::reader_ended() {
  {
    // The flag and the release change together, under the receive lock: a receive that starts
    // once it sees no reader running waits out its time-out, instead of being released by a
    // release meant for the receives already waiting.
    std::lock_guard lock(receive_lock_);
    reader_active_.store(false);
    ++release_generation_;
  }
  reader_id_.store(std::thread::id());
  replies_->reader_stopped();
  receive_cv_.notify_all();
}

void SLCAN::release_receivers() {
  {
    std::lock_guard lock(receive_lock_);
    ++release_generation_;
  }
  receive_cv_.notify_all();
}

void SLCAN::start_receive_thread(bool version_answered) {
  std::lock_guard lock(thread_mx_);
  if (reader_active_.load()) return;
  replies_->reset(version_answered);
  {
    std::lock_guard write_lock(write_mx_);
    outbox_.clear();
  }
  replies_separated_.store(version_answered);
  reader_active_.store(true);
  auto port = current_port();
  try {
    // A thread that ended by itself is joined by start() first. A stop wakes a blocked read
    // (a wake-up that comes before the read ends the read at once).
    receive_thread_.start([this, port](hand::core::WorkerContext& context) { receive_worker(context, port); }, {},
                          [port] {
                            if (port) port->cancel_read();
                          });
  } catch (...) {
    // No thread: the flag must not claim a reader, or a receive would wait for it.
    reader_active_.store(false);
    throw;
  }
  log()->info("Receive thread started");
}

void SLCAN::stop_receive_thread() {
  if (reader_id_.load() == std::this_thread::get_id()) {
    // Called from a callback on the receive thread (which may be destroying the driver): the
    // thread cannot wait for itself, so it is let go; it ends once the callback returns,
    // without touching the driver. The thread lock is not taken here: another thread may
    // hold it while it waits for this very thread to end.
    receive_thread_.stop();
  } else {
    std::lock_guard lock(thread_mx_);
    receive_thread_.stop();
  }
  reader_ended();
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
  if (const auto deadline = hand::core::deadline_after(timeout)) {
    // A time-out is waited out also while no receive thread runs (a caller that polls after
    // the adapter vanished must not spin); a connect may start one meanwhile.
    receive_cv_.wait_until(lock, *deadline, ready);
  } else {
    // No time-out, or one too long to be one: wait without limit, but not without a receive
    // thread, since nothing could end the wait. (A disconnect clears the flag before it
    // releases the waiting receivers, under this lock, so no wait can miss the release.)
    if (!reader_active_.load()) return std::nullopt;
    receive_cv_.wait(lock, ready);
  }
  if (!receive_queue_.empty()) return take();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Connection lifecycle

void SLCAN::_parse_version_info(std::string_view version_str) {
  std::lock_guard lock(state_mx_);
  if (!detail::parse_version_info(version_str, version_info_)) return;
  // A reply without a "Slcan" item leaves the version as it was.
  if (!version_info_.contains("Slcan")) return;
  slcan_version_ = detail::slcan_version_of(version_info_);
}

bool SLCAN::initialize() {
  try {
    _send_command("C", false);
    std::this_thread::sleep_for(50ms);
    // Discard a reply to an earlier command (an adapter still in feedback mode answers
    // "C"), so it cannot be taken for the version reply and shift every later reply.
    if (const auto port = current_port()) port->reset_input_buffer();

    auto version = exchange("V", "V\r", std::nullopt);
    // An acknowledgement of "C" that came only after the input was discarded (a slow
    // adapter, a loaded host) is not the version reply: that comes next, if at all.
    if (version.acknowledged) version.reply = _read_response();
    const auto& reply = version.reply;
    const bool version_answered = reply && !reply->empty() && reply->front() == '+';
    if (version_answered) {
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
    return version_answered;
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
    initializing_ = true;
    bool version_answered = false;
    try {
      version_answered = initialize();
    } catch (...) {
      initializing_ = false;
      throw;
    }
    initializing_ = false;
    start_receive_thread(version_answered);
  } catch (const std::exception& e) {
    log()->error("Failed to connect to serial port: {}", e.what());
    // Leave nothing half-open: no thread, channel closed as far as we can, port closed.
    // (The thread is stopped without the command lock, as in disconnect.)
    if (io_lock.owns_lock()) io_lock.unlock();
    if (receive_thread_.running()) stop_receive_thread();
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
