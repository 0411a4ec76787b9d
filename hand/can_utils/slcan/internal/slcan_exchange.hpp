#pragma once
/// @file
/// Internal to the SLCAN protocol driver (no public header includes it): reply matching of
/// the command exchange.
///
/// The adapter answers commands in the order it got them, so each reply line belongs to the
/// oldest command that still expects one. `ReplyQueue` keeps those commands in wire order: a
/// sender registers its command's reply (`expect`) while it holds the driver's write lock, in
/// the same step as it writes the line; the receive thread hands every reply line to the
/// oldest entry (`hand_over`); a sender that waits for its reply blocks in `wait` without any
/// other lock held. An entry without a waiter stands for a reply that nobody waits for: that of
/// a command that did not wait is dispatched like any line when it comes; that of a command
/// whose wait timed out is consumed for it and logged. An entry leaves the queue only with its
/// reply (or when a new receive thread starts), so a late reply never answers a later command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hand::can_utils::slcan::slcan::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// A command that waits for its reply line; lives on the waiting thread's stack and is
/// touched by other threads only under the queue's lock.
struct ReplyWaiter {
  std::optional<std::string> reply;
  bool done = false;
};

/// The replies the adapter still owes, oldest first.
///
/// @note Thread-safe. `expect` and `withdraw_newest` must be called under the caller's own
///       write lock, together with the write of the command line, so that entries are in
///       the order the lines go out.
class ReplyQueue {
 public:
  /// `reply_timeout`: how long a command waits for its reply; `reader_active`:
  /// the driver's flag that the receive thread reads the port (waits end when it clears).
  ReplyQueue(Clock::duration reply_timeout, const std::atomic<bool>& reader_active);
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  [[nodiscard]] Clock::duration reply_timeout() const noexcept { return reply_timeout_; }

  /// Registers the reply of the command line written next. `waiter` empty: nobody waits, the
  /// reply is dispatched like any line when it comes.
  void expect(ReplyWaiter* waiter);

  /// Withdraws the newest entry after its command line could not be written: the entry of
  /// `waiter`, or, for a command without a waiter (`waiter` empty), the newest one.
  void withdraw_newest(const ReplyWaiter* waiter) noexcept;

  /// Waits until the receive thread hands `waiter` its reply, until `deadline`, or until the
  /// receive thread stops, and returns the reply (empty without one). A waiter for the reply
  /// of `command` that gives up leaves its entry in place, without a waiter, so that the late
  /// reply is consumed for `command`; a wait without a command (nothing was written for it)
  /// leaves the queue.
  std::optional<std::string> wait(ReplyWaiter& waiter, TimePoint deadline, std::optional<std::string_view> command);

  /// Receive thread: gives a reply line to the oldest command expecting one, or consumes and
  /// logs the late reply of a command that gave up waiting. False when it belongs to a command
  /// that did not wait, or to none (the caller then dispatches it like any line).
  bool hand_over(std::string_view line);

  /// Forgets every entry (a new receive thread starts).
  void reset();

  /// Wakes every waiter after the receive thread has stopped (`reader_active` is false).
  void reader_stopped();

 private:
  struct Entry {
    ReplyWaiter* waiter = nullptr;
    bool late = false;    ///< its command gave up waiting: the reply is consumed and logged
    std::string command;  ///< the command, for the log line of a late reply
  };

  // Oldest first; a ring that keeps its storage, so steady traffic allocates nothing.
  class Ring {
   public:
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    Entry& operator[](std::size_t i) noexcept { return slots_[(head_ + i) % slots_.size()]; }
    Entry& front() noexcept { return (*this)[0]; }
    Entry& back() noexcept { return (*this)[size_ - 1]; }
    void push_back(const Entry& entry);
    void pop_front() noexcept;
    void pop_back() noexcept { --size_; }
    void erase(std::size_t i) noexcept;
    void clear() noexcept;

   private:
    std::vector<Entry> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  const Clock::duration reply_timeout_;
  const std::atomic<bool>& reader_active_;

  std::mutex mx_;
  std::condition_variable cv_;
  Ring pending_;  // guarded by mx_
};

}  // namespace hand::can_utils::slcan::slcan::detail
