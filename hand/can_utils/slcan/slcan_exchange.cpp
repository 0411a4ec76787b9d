// The SLCAN driver's command exchange: writing a command line, reading its reply from the
// port before the receive thread runs, and, once it runs, the senders' turns and their waits
// for the replies that the reply queue (detail::ReplyQueue, slcan_reply_queue.cpp) matches to
// their commands in wire order.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"
#include "hand/can_utils/slcan/internal/slcan_logger.hpp"
#include "hand/can_utils/slcan/internal/slcan_reply_queue.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::can_utils::slcan::slcan {

// ---------------------------------------------------------------------------
// Commands

namespace {

using detail::Clock;
using detail::is_version_query;
using detail::module_logger;

// Longest reply line the command exchange assembles before it gives up on the line.
constexpr std::size_t kMaxReplyLength = 1024;

// Writes `lines`, for which `ticket` was registered (under the driver's write lock). A write
// that fails tells the reply queue how much of it went out, where the port knows that.
void write_lines(hand::platform::SerialPort& port, detail::ReplyQueue& replies,
                 const detail::ReplyQueue::Ticket& ticket, std::string_view lines) {
  try {
    port.write(detail::as_bytes(lines));
  } catch (const hand::platform::SerialWriteError& e) {
    replies.write_failed(ticket, lines, e.written());
    throw;
  } catch (...) {
    replies.write_failed(ticket, lines, std::nullopt);
    throw;
  }
}

}  // namespace

std::optional<std::string> SLCAN::_send_command(std::string_view command, std::optional<bool> wait_feedback) {
  if (!is_connected_.load()) throw SLCANError("Serial port not connected");
  if (!detail::is_ascii(command)) {
    throw std::invalid_argument("Command text is not ASCII: " + hand::core::str_repr(command));
  }
  std::string line;
  line.reserve(command.size() + 1);
  line.append(command);
  line += detail::kCR;
  return exchange(std::string_view(line).substr(0, command.size()), line, wait_feedback).reply;
}

SLCAN::Exchange SLCAN::exchange(std::string_view command, std::string_view line, std::optional<bool> wait_feedback) {
  const bool wait =
      command != "C" && replies_->reply_timeout() > Clock::duration::zero() &&
      wait_feedback.value_or(options_.enable_feedback && (adapter_feedback_.load() || is_version_query(command)));
  if (!reader_active_.load()) {
    // No receive thread: the exchange reads the reply itself, one exchange at a time (and
    // none while connecting or disconnecting, which hold this lock throughout).
    std::unique_lock io_lock(io_mx_);
    // Only while connecting does the exchange read each reply itself. Once the receive thread
    // has stopped (the driver is disconnecting, or the port failed), replies to earlier
    // commands may still come, and the next line could be another command's: nothing is
    // awaited then.
    if (!reader_active_.load()) return exchange_direct(command, line, wait && initializing_);
  }
  // A command that does not wait takes no turn; nor does a command from a callback, which
  // runs on the receive thread itself: that thread cannot hand it a reply while it runs, so
  // such a command does not wait.
  if (!wait || reader_id_.load() == std::this_thread::get_id()) return exchange_unawaited(command, line);
  return exchange_handed_over(command, line);
}

SLCAN::Exchange SLCAN::exchange_direct(std::string_view command, std::string_view line, bool wait) {
  {
    std::lock_guard write_lock(write_mx_);
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    serial_->write(detail::as_bytes(line));
  }
  if (detail::debug_enabled()) module_logger()->debug("Sent command: {}", hand::core::str_repr(line));
  if (!wait) return {};
  return classify(command, _read_response());
}

// A sender's turn: it comes once every sender before it has had its turn, and lasts until the
// await of the command written in it has ended (or until it ends without one). A sender that
// has to wait sleeps on a condition variable of its own, queued in order of arrival, and is
// woken only when the turn is handed to it (end_turn): never for another sender's turn or
// reply. The turns have a lock of their own, so that a sender queues without waiting for the
// write lock while another one writes.
struct SLCAN::TurnWaiter {
  std::condition_variable cv;
  TurnWaiter* next = nullptr;
  bool called = false;  // the turn was handed to it
};

void SLCAN::take_turn() {
  std::unique_lock lock(turn_mx_);
  if (!turn_taken_) {
    turn_taken_ = true;
    return;
  }
  TurnWaiter self;
  if (turn_last_ != nullptr) {
    turn_last_->next = &self;
  } else {
    turn_first_ = &self;
  }
  turn_last_ = &self;
  self.cv.wait(lock, [&self] { return self.called; });
}

void SLCAN::end_turn() {
  std::lock_guard lock(turn_mx_);
  TurnWaiter* next = turn_first_;
  if (next == nullptr) {
    turn_taken_ = false;
    return;
  }
  turn_first_ = next->next;
  if (turn_first_ == nullptr) turn_last_ = nullptr;
  next->called = true;  // the turn stays taken: it is the next sender's now
  // Under the lock: the waiter, whose condition variable this is, cannot see its turn and
  // leave before the notification is done.
  next->cv.notify_one();
}

// A sender's turn to write a command that waits, with the write lock held (but for waits for
// the order); the turn ends with it unless the command written in it awaits its reply.
class SLCAN::Turn {
 public:
  explicit Turn(SLCAN& driver) : driver_(driver) {
    driver_.take_turn();
    lock_ = std::unique_lock(driver_.write_mx_);
  }
  ~Turn() {
    if (!lock_.owns_lock()) lock_.lock();
    // Set in this turn (no other command awaits its reply while a turn is taken): its await
    // ends the turn.
    const bool awaited = driver_.awaited_ != nullptr;
    lock_.unlock();
    if (!awaited) driver_.end_turn();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  std::unique_lock<std::mutex>& lock() noexcept { return lock_; }

 private:
  SLCAN& driver_;
  std::unique_lock<std::mutex> lock_;
};

SLCAN::Exchange SLCAN::exchange_handed_over(std::string_view command, std::string_view line) {
  if (adapter_feedback_.load()) replies_->await_order(Clock::now());
  detail::ReplyWaiter waiter;
  detail::TimePoint deadline{};
  detail::ReplyQueue::Ticket ticket;
  {
    // One command awaits its reply at a time: the senders take turns, so that a lost or late
    // reply leaves the order in doubt for its own command only.
    Turn turn(*this);
    auto& write_lock = turn.lock();
    // While a version line may still come for an earlier query, the probe's (or this
    // query's) could not be told from it: wait until that is decided, or its late limit has
    // passed.
    const auto give_up =
        detail::saturating_add(detail::saturating_add(Clock::now(), replies_->late_limit()), replies_->reply_timeout());
    detail::TimePoint until;
    while (reader_active_.load() && replies_->version_in_doubt(Clock::now(), until) && Clock::now() < give_up) {
      write_lock.unlock();
      replies_->await_change(std::min(until, give_up));
      write_lock.lock();
    }
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    const auto now = Clock::now();
    deadline = now + replies_->reply_timeout();
    ticket = replies_->expect(&waiter, command, now);
    std::string lines;
    std::string_view out = line;
    if (ticket.probe || ticket.cut) {
      // The order of the replies is uncertain: the version query goes first, in the same
      // write, and its version line settles the order before this command's reply comes
      // (after the CR that ends a line a failed write cut short).
      lines.assign(ticket.cut ? "\r" : "");
      if (ticket.probe) lines.append(detail::ReplyQueue::kProbeLine);
      lines.append(line);
      out = lines;
    }
    write_lines(*serial_, *replies_, ticket, out);
    awaited_ = &waiter;
  }
  if (detail::debug_enabled()) {
    if (ticket.probe) module_logger()->debug("Sent command: {}", hand::core::str_repr(detail::ReplyQueue::kProbeLine));
    module_logger()->debug("Sent command: {}", hand::core::str_repr(line));
  }
  return classify(command, await_reply(waiter, deadline, command));
}

std::optional<std::string> SLCAN::await_reply(detail::ReplyWaiter& waiter, detail::TimePoint deadline,
                                              std::optional<std::string_view> command) {
  std::optional<std::string> reply;
  try {
    reply = replies_->wait(waiter, deadline, command);
  } catch (...) {
    end_await(waiter);
    throw;
  }
  // When the receive thread handed the reply over, it has ended the await already.
  if (!waiter.await_ended) end_await(waiter);
  return reply;
}

SLCAN::Exchange SLCAN::exchange_unawaited(std::string_view command, std::string_view line) {
  {
    std::lock_guard write_lock(write_mx_);
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    if (awaited_ != nullptr) {
      // Written once the awaited reply has come or its wait has ended.
      outbox_.emplace_back(command);
      return {};
    }
    const auto ticket =
        adapter_feedback_.load() ? replies_->expect(nullptr, command, Clock::now()) : replies_->take_cut();
    if (ticket.cut) {
      std::string lines("\r");  // ends the line a failed write cut short
      lines.append(line);
      write_lines(*serial_, *replies_, ticket, lines);
    } else {
      write_lines(*serial_, *replies_, ticket, line);
    }
  }
  if (detail::debug_enabled()) module_logger()->debug("Sent command: {}", hand::core::str_repr(line));
  return {};
}

void SLCAN::flush_outbox_locked() {
  if (outbox_.empty()) return;
  std::vector<std::string> commands;
  commands.swap(outbox_);
  if (!is_connected_.load() || !serial_) return;
  std::string lines;
  detail::ReplyQueue::Ticket first;
  const bool expected = adapter_feedback_.load();
  if (!expected) {
    first = replies_->take_cut();
    if (first.cut) lines += detail::kCR;  // ends the line a failed write cut short
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (expected) {
      const auto ticket = replies_->expect(nullptr, commands[i], Clock::now());
      if (i == 0) first = ticket;
      if (ticket.cut) lines += detail::kCR;  // ends the line a failed write cut short
    }
    lines.append(commands[i]);
    lines += detail::kCR;
  }
  try {
    write_lines(*serial_, *replies_, first, lines);
  } catch (const std::exception& e) {
    module_logger()->error("Failed to send queued commands: {}", e.what());
    return;
  }
  if (detail::debug_enabled()) {
    for (auto& command : commands)
      module_logger()->debug("Sent command: {}", hand::core::str_repr(command + detail::kCR));
  }
}

void SLCAN::end_await(const detail::ReplyWaiter& waiter) {
  {
    std::lock_guard write_lock(write_mx_);
    if (awaited_ != &waiter) return;  // ended by the receive thread
    awaited_ = nullptr;
    flush_outbox_locked();
  }
  end_turn();
}

void SLCAN::release_answered() {
  detail::ReplyQueue::Released released;
  {
    std::lock_guard write_lock(write_mx_);
    // The awaited waiter is alive while it is the one awaited: its sender ends the await here
    // first, unless it learns under the queue's lock that this thread has ended it.
    released = replies_->release_ready(awaited_);
    if (released.awaited) {
      awaited_ = nullptr;
      flush_outbox_locked();
    }
  }
  // The next sender's turn first, then the commands that got their replies: none of them
  // waits for a lock of this thread's any more.
  if (released.awaited) end_turn();
  if (released.any) replies_->wake_released();
}

SLCAN::Exchange SLCAN::classify(std::string_view command, std::optional<std::string> reply) {
  if (!reply) return {};
  if (*reply == "#\r") {
    if (detail::debug_enabled()) module_logger()->debug("Command '{}' succeeded", command);
    return {std::nullopt, true};
  }
  if (!reply->empty() && reply->front() == '#') {
    const std::string code(detail::trim(*reply));
    const std::string message = _get_error_message(code);
    module_logger()->error("Command '{}' failed: {}", command, message);
    throw SLCANError("Command failed: " + message);
  }
  return {std::move(reply), false};
}

std::optional<std::string> SLCAN::_read_response(std::optional<double> timeout) {
  const double limit = timeout.value_or(options_.timeout);
  if (!(limit > 0)) return std::nullopt;
  const auto deadline = Clock::now() + hand::core::seconds_to_duration(limit);

  if (reader_active_.load()) {
    // The receive thread owns the port: wait for the next reply line that no earlier
    // command expects (none from a callback: the receive thread cannot hand it over).
    if (reader_id_.load() == std::this_thread::get_id()) return std::nullopt;
    detail::ReplyWaiter waiter;
    {
      const Turn turn(*this);
      replies_->expect_reader(&waiter, Clock::now(), deadline);
      awaited_ = &waiter;
    }
    return await_reply(waiter, deadline, std::nullopt);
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
    const auto chunk = port->read_until(static_cast<std::uint8_t>(detail::kCR), kMaxReplyLength - buffer.size());
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    if (!buffer.empty() && buffer.back() == detail::kCR) {
      std::string text(buffer.begin(), buffer.end());
      if (!detail::is_ascii(text)) {
        module_logger()->warn("Failed to decode response: {}", escaped_bytes(buffer));
        return std::nullopt;
      }
      return text;
    }
    if (buffer.size() >= kMaxReplyLength) break;
  }
  if (!buffer.empty()) module_logger()->warn("Response timeout, partial response: {}", escaped_bytes(buffer));
  return std::nullopt;
}

}  // namespace hand::can_utils::slcan::slcan
