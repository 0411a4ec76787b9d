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
/// whose wait timed out is consumed for it and logged. So a late reply never answers a later
/// command.
///
/// By position alone a late reply cannot be told from a lost one. An entry whose reply may
/// never come (a command that timed out, "C" and an empty line that nobody waits for, which
/// an adapter may leave unanswered, any reply that is overdue) leaves the order uncertain.
/// Before the next command after such an entry, the sender writes the version query first
/// (the probe, `Ticket::probe`): its reply, a version line ("+..."), cannot be taken for an
/// acknowledgement or an error code, so when it comes, every older entry has been answered or
/// lost, and the lost ones leave the queue. A probe whose version line is overdue, while the
/// adapter has answered something since it went out, counts as lost once the next probe goes
/// out (the command after it has then timed out: a lost probe costs one time-out); after a
/// probe that nothing followed, the adapter has stalled, and the probe keeps its place. While
/// every reply comes in order, no probe is sent. An adapter that did not answer the version
/// query while connecting cannot be probed: a command that times out then gives up its place
/// (its late reply, should it come, may answer the next command).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
/// @note Thread-safe. `expect`, `expect_reader` and `withdraw` must be called under the
///       caller's own write lock, together with the write of the command line, so that
///       entries are in the order the lines go out.
class ReplyQueue {
 public:
  /// `reply_timeout`: how long a command waits for its reply; `reader_active`:
  /// the driver's flag that the receive thread reads the port (waits end when it clears).
  ReplyQueue(Clock::duration reply_timeout, const std::atomic<bool>& reader_active);
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  [[nodiscard]] Clock::duration reply_timeout() const noexcept { return reply_timeout_; }

  /// The version query the probe writes, with its CR.
  static constexpr std::string_view kProbeLine = "V\r";

  /// What `expect` registered.
  struct Ticket {
    bool probe = false;       ///< write `kProbeLine` just before the command line
    std::uint64_t first = 0;  ///< serial number of the first entry registered
  };

  /// Registers the reply of `command`, whose line is written next (at `now`). `waiter` empty:
  /// nobody waits, the reply is dispatched like any line when it comes. When the order of the
  /// replies is uncertain, registers the probe's reply first and says so in the ticket.
  Ticket expect(ReplyWaiter* waiter, std::string_view command, TimePoint now);

  /// Registers a wait for the next reply line, for which nothing is written.
  void expect_reader(ReplyWaiter* waiter, TimePoint deadline);

  /// Withdraws what `expect` registered after the lines could not be written.
  void withdraw(const Ticket& ticket) noexcept;

  /// Waits until the receive thread hands `waiter` its reply, until `deadline`, or until the
  /// receive thread stops, and returns the reply (empty without one). A waiter for the reply
  /// of `command` that gives up leaves its entry in place, without a waiter and uncertain, so
  /// that the late reply is consumed for `command`; a wait without a command (nothing was
  /// written for it) leaves the queue, and so does every wait while no probe can be sent.
  std::optional<std::string> wait(ReplyWaiter& waiter, TimePoint deadline, std::optional<std::string_view> command);

  /// Receive thread: gives a reply line to the oldest command expecting one, or consumes and
  /// logs the late reply of a command that gave up waiting. A version line goes to the oldest
  /// version query (a command "V" or "v", or a probe); the entries before it were lost and
  /// leave the queue (a command still waiting for one of them gets no reply). Any other reply
  /// line goes to the oldest entry after the probes at the front, which were lost. False when
  /// the line belongs to a command that did not wait, or to none (the caller then dispatches
  /// it like any line).
  bool hand_over(std::string_view line);

  /// Forgets every entry (a new receive thread starts). `probe_possible`: the adapter answered
  /// the version query with a version line while connecting.
  void reset(bool probe_possible);

  /// Wakes every waiter after the receive thread has stopped (`reader_active` is false).
  void reader_stopped();

 private:
  struct Entry {
    ReplyWaiter* waiter = nullptr;
    std::uint64_t serial = 0;
    TimePoint due{};                   ///< when a reply still missing is overdue
    bool version = false;              ///< answered by a version line: "V", "v" or the probe
    bool probe = false;                ///< the probe: its version line is consumed here
    bool uncertain = false;            ///< its reply may never come
    bool late = false;                 ///< its command gave up waiting: the reply is consumed and logged
    std::uint64_t replies_before = 0;  ///< a probe: the reply lines seen before it went out
    std::string command;               ///< the command, for the log line of a late reply
  };

  // Oldest first; a ring that keeps its storage, so steady traffic allocates nothing.
  class Ring {
   public:
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    Entry& operator[](std::size_t i) noexcept { return slots_[(head_ + i) % slots_.size()]; }
    Entry& front() noexcept { return (*this)[0]; }
    Entry& back() noexcept { return (*this)[size_ - 1]; }
    void push_back(Entry entry);
    void pop_front() noexcept;
    void pop_back() noexcept { --size_; }
    void erase(std::size_t i) noexcept;
    void clear() noexcept;

   private:
    std::vector<Entry> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  // Under mx_: marks overdue entries uncertain and tells whether the order of the replies is
  // uncertain after the last version query that is still certain to be answered.
  bool order_uncertain(TimePoint now);
  // Under mx_: drops the front entry, whose reply never came (its waiter gets none).
  void drop_lost_front();

  const Clock::duration reply_timeout_;
  const std::atomic<bool>& reader_active_;

  std::mutex mx_;
  std::condition_variable cv_;
  Ring pending_;                    // guarded by mx_
  std::uint64_t next_serial_ = 0;   // guarded by mx_
  bool probe_possible_ = false;     // guarded by mx_
  std::uint64_t replies_seen_ = 0;  // guarded by mx_: reply lines handed over so far
};

}  // namespace hand::can_utils::slcan::slcan::detail
