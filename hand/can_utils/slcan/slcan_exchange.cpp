// The SLCAN driver's command exchange: writing a command line, reading its reply from the
// port before the receive thread runs, and matching replies to commands in wire order once
// it runs (detail::ReplyQueue).

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"
#include "hand/can_utils/slcan/internal/slcan_exchange.hpp"
#include "hand/can_utils/slcan/internal/slcan_logger.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::can_utils::slcan::slcan {

namespace {

// Commands whose answer is a version line ("+..."), which replaces the acknowledgement: worth
// waiting for even from an adapter without feedback mode.
bool is_version_query(std::string_view command) noexcept { return command == "V" || command == "v"; }

}  // namespace

namespace detail {

// ---------------------------------------------------------------------------
// ReplyQueue

void ReplyQueue::Ring::push_back(Entry entry) {
  if (size_ == slots_.size()) {
    std::vector<Entry> grown(std::max<std::size_t>(8, 2 * slots_.size()));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = std::move(entry);
  ++size_;
}

void ReplyQueue::Ring::pop_front() noexcept {
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void ReplyQueue::Ring::erase(std::size_t i) noexcept {
  for (; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
  --size_;
}

void ReplyQueue::Ring::clear() noexcept {
  head_ = 0;
  size_ = 0;
}

namespace {

// Commands whose reply may or may not come: an adapter may leave "C" and an empty line
// unanswered.
bool reply_optional(std::string_view command) noexcept { return command == "C" || command.empty(); }

}  // namespace

ReplyQueue::ReplyQueue(Clock::duration reply_timeout, const std::atomic<bool>& reader_active)
    : reply_timeout_(reply_timeout), reader_active_(reader_active) {}

bool ReplyQueue::order_uncertain(TimePoint now) {
  bool uncertain = false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Entry& entry = pending_[i];
    // A reply overdue (also one nobody waits for) may never come. Only a later version
    // query that is still to be answered settles the order again.
    if (entry.due <= now) entry.uncertain = true;
    if (entry.uncertain) {
      uncertain = true;
    } else if (entry.version) {
      uncertain = false;
    }
  }
  return uncertain;
}

ReplyQueue::Ticket ReplyQueue::expect(ReplyWaiter* waiter, std::string_view command, TimePoint now) {
  const TimePoint due = now + reply_timeout_;
  const bool version = is_version_query(command);
  std::lock_guard lock(mx_);
  Ticket ticket{false, next_serial_};
  const bool optional = waiter == nullptr && reply_optional(command);
  if (!probe_possible_) {
    // Nothing could tell whether an optional reply came: it is not waited for in the order.
    if (!optional) pending_.push_back({.waiter = waiter, .serial = next_serial_++, .due = due, .version = version});
    return ticket;
  }
  if (!version && order_uncertain(now)) {
    // An earlier probe whose version line is overdue although the adapter has answered since
    // it went out lost that line: were it kept, the new probe's version line would be taken
    // for its own, and the order would stay uncertain. One after which nothing came is kept:
    // the adapter has stalled, and its replies, when they come, come in order.
    for (std::size_t i = pending_.size(); i-- > 0;) {
      const Entry& entry = pending_[i];
      if (entry.probe && entry.uncertain && entry.replies_before != replies_seen_) pending_.erase(i);
    }
    ticket.probe = true;
    pending_.push_back(
        {.serial = next_serial_++, .due = due, .version = true, .probe = true, .replies_before = replies_seen_});
  }
  pending_.push_back(
      {.waiter = waiter, .serial = next_serial_++, .due = due, .version = version, .uncertain = optional});
  return ticket;
}

void ReplyQueue::expect_reader(ReplyWaiter* waiter, TimePoint deadline) {
  std::lock_guard lock(mx_);
  pending_.push_back({.waiter = waiter, .serial = next_serial_++, .due = deadline});
}

void ReplyQueue::withdraw(const Ticket& ticket) noexcept {
  std::lock_guard lock(mx_);
  // Nothing else was registered meanwhile (the caller holds its write lock), so the newest
  // entries, as far as they are still there, are those of the lines that were not written.
  while (!pending_.empty() && pending_.back().serial >= ticket.first) pending_.pop_back();
}

std::optional<std::string> ReplyQueue::wait(ReplyWaiter& waiter, TimePoint deadline,
                                            std::optional<std::string_view> command) {
  std::unique_lock lock(mx_);
  cv_.wait_until(lock, deadline, [&] { return waiter.done || !reader_active_.load(); });
  if (!waiter.done) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Entry& entry = pending_[i];
      if (entry.waiter != &waiter) continue;
      if (command && probe_possible_) {
        // The adapter still owes the command its reply, or lost it: the entry keeps its
        // place, so that a late reply is consumed for it instead of answering a later
        // command, and the next command probes the order.
        entry.waiter = nullptr;
        entry.uncertain = true;
        entry.late = true;
        entry.command = std::string(*command);
      } else {
        pending_.erase(i);  // nothing was written for this wait, or nothing could settle the order
      }
      break;
    }
  }
  return std::move(waiter.reply);
}

void ReplyQueue::drop_lost_front() {
  Entry& lost = pending_.front();
  if (lost.waiter != nullptr) {
    lost.waiter->done = true;  // no reply
    cv_.notify_all();
  }
  pending_.pop_front();
}

bool ReplyQueue::hand_over(std::string_view line) {
  std::string late_command;
  {
    std::lock_guard lock(mx_);
    ++replies_seen_;
    if (!line.empty() && line.front() == '+') {
      // A version line answers the oldest version query; the replies of the entries before it
      // never came. Without a version query, it goes to the oldest entry, like any reply.
      std::size_t query = 0;
      while (query < pending_.size() && !pending_[query].version) ++query;
      if (query < pending_.size()) {
        for (; query > 0; --query) drop_lost_front();
      }
    } else {
      // Any other reply: a probe at the front would have had its version line first.
      while (!pending_.empty() && pending_.front().probe) pending_.pop_front();
    }
    if (pending_.empty()) return false;
    Entry& oldest = pending_.front();
    if (oldest.waiter != nullptr) {
      oldest.waiter->reply.emplace(line);
      oldest.waiter->done = true;
      pending_.pop_front();
      cv_.notify_all();
      return true;
    }
    const bool late = oldest.late;
    const bool probe = oldest.probe;
    late_command.swap(oldest.command);
    pending_.pop_front();
    if (probe) return true;   // the probe's version line: the order is settled
    if (!late) return false;  // owed to a command that did not wait
  }
  // The reply of a command that gave up waiting for it: consumed here, and logged (an error
  // code at warning level, since its command was not told).
  const std::string_view reply = line.substr(0, line.find_last_not_of(kCR) + 1);
  if (reply == "#") {
    if (debug_enabled()) module_logger()->debug("Late response to command '{}': {}", late_command, reply);
  } else {
    module_logger()->warn("Late response to command '{}': {}", late_command, reply);
  }
  return true;
}

void ReplyQueue::reset(bool probe_possible) {
  std::lock_guard lock(mx_);
  pending_.clear();
  probe_possible_ = probe_possible;
}

void ReplyQueue::reader_stopped() {
  { std::lock_guard lock(mx_); }
  cv_.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Commands

namespace {

using detail::Clock;
using detail::module_logger;

// Longest reply line the command exchange assembles before it gives up on the line.
constexpr std::size_t kMaxReplyLength = 1024;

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
    if (!reader_active_.load()) return exchange_direct(command, line, wait);
  }
  // A command from a callback runs on the receive thread itself, which cannot hand it a
  // reply while it runs: such a command does not wait.
  const bool on_reader = reader_id_.load() == std::this_thread::get_id();
  return exchange_handed_over(command, line, wait && !on_reader);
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

SLCAN::Exchange SLCAN::exchange_handed_over(std::string_view command, std::string_view line, bool wait) {
  detail::ReplyWaiter waiter;
  detail::TimePoint deadline{};
  detail::ReplyQueue::Ticket ticket;
  {
    std::lock_guard write_lock(write_mx_);
    if (!is_connected_.load() || !serial_) throw SLCANError("Serial port not connected");
    // An adapter in feedback mode answers every command; a reply that nobody waits for is
    // registered too, so that it is dropped instead of taken by a later command.
    const bool expected = wait || adapter_feedback_.load();
    if (expected) {
      const auto now = Clock::now();
      deadline = now + replies_->reply_timeout();
      ticket = replies_->expect(wait ? &waiter : nullptr, command, now);
    }
    try {
      if (ticket.probe) {
        // The order of the replies is uncertain: the version query goes first, in the same
        // write, and its version line settles the order before this command's reply comes.
        std::string lines(detail::ReplyQueue::kProbeLine);
        lines.append(line);
        serial_->write(detail::as_bytes(lines));
      } else {
        serial_->write(detail::as_bytes(line));
      }
    } catch (...) {
      if (expected) replies_->withdraw(ticket);
      throw;
    }
  }
  if (detail::debug_enabled()) {
    if (ticket.probe) module_logger()->debug("Sent command: {}", hand::core::str_repr(detail::ReplyQueue::kProbeLine));
    module_logger()->debug("Sent command: {}", hand::core::str_repr(line));
  }
  if (!wait) return {};
  return classify(command, replies_->wait(waiter, deadline, command));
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
      std::lock_guard write_lock(write_mx_);
      replies_->expect_reader(&waiter, deadline);
    }
    return replies_->wait(waiter, deadline, std::nullopt);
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
