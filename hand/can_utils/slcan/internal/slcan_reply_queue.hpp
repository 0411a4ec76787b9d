#pragma once
/// @file
/// Internal to the SLCAN protocol driver (no public header includes it): reply matching of
/// the command exchange.
///
/// The adapter answers commands in the order it got them, each with at most one reply line,
/// but the lines carry no identity, and any of them may be lost or come late. `ReplyQueue`
/// keeps the commands that still owe a reply in wire order: a sender registers its command's
/// reply (`expect`) while it holds the driver's write lock, in the same step as it writes the
/// line; the receive thread hands every reply line over (`hand_over`); a sender that waits for
/// its reply blocks in `wait` without any other lock held.
///
/// A reply line goes to a command only when position leaves no choice: the line is paired
/// with an entry only when every way of pairing the lines received so far with the entries,
/// in order, each entry with at most one line of its kind (a version line "+..." with a
/// version query, any other line with any other command), none with a line handled before its
/// own line was written or later than its late limit, gives it that entry. The earliest
/// pairing assumes that nothing was lost, the latest that everything before was; a line on
/// which they agree is paired, and the entries before it, whose replies can no longer come,
/// leave the queue (a command still waiting for one returns without a reply at once; lines
/// still undecided before it are dispatched, unless one of those entries has a waiter). A line
/// on which they differ is held until later lines decide it; one that fits no entry is
/// dispatched like any line. So a command gets its own reply or none, never another's.
///
/// The driver lets one command at a time wait for its reply (senders take turns; lines that
/// nobody waits for are held back while a command waits), and the version query separates it
/// from what came before: whenever a command that waits, and does not itself expect a version
/// line, is registered while an earlier reply is still owed or undecided, the sender writes the
/// version query first (the probe, `Ticket::probe`), in the same write. Its version line decides
/// the command's reply as soon as that comes. That holds while no other version line can still
/// come: before a command that waits is written, the sender waits while a version query or
/// probe written earlier is unanswered within its late limit (`version_in_doubt`), which costs
/// time only after a lost or late version line. A command whose wait ended keeps its place, so
/// that its late reply is consumed for it and logged. An entry whose reply has not come within
/// `late_limit` after its line was written is taken as lost (an adapter that stalls longer than
/// that breaks the pairing). An adapter that did not answer the version query while connecting
/// is not probed; its replies are still paired only where position leaves no choice, and once a
/// line has been undecided for longer than a time-out, senders wait (`await_order`) until the
/// lines are decided or dispatched, at most the late limit and a time-out.
///
/// A reply line equal to the one before it, read together with it, may be a copy the adapter
/// wrote of that reply: it is paired only with a command that did not wait (whose reply it may
/// be; if it is a copy, nobody is told anything wrong), and dispatched where none is owed.
///
/// An error code that cannot be paired with a command (position leaves the choice open, or no
/// command owes a reply) is logged at warning level, since no command could be told about it.
///
/// A write that failed may have left part of its line on the wire, which the adapter would join
/// with the next line and answer as one (`write_failed`): the next write starts with a CR that
/// ends that part, and the reply the adapter may give to it is registered like that of a command
/// that does not wait, of the kind the part calls for (a version line for a part "V"). Of what the
/// failed write registered, the replies to the lines that went out whole are still owed and stay
/// in place; the others are withdrawn. Where the port cannot say how much went out (its
/// contract allows a write error without a count, after some bytes or all of them went out), any
/// of the write's lines may have gone out whole: every entry the write registered stays owed
/// until its late limit, as for a line written, and the CR of the next write ends a part that may
/// be of either kind. A reply to one of those lines is then paired with its own entry, never
/// with a later command's; what this costs is a probe in front of the next command that waits,
/// and, while a version query of the failed write is owed, that command's wait for its version
/// line or its late limit.
///
/// A reply is given to its waiting command once the receive thread has handled the input that
/// came with it (`release_ready`), so that a duplicate written right behind it is not taken
/// for the reply of a command registered in between.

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

/// `t` + `d`, or the latest time point where that would overflow.
TimePoint saturating_add(TimePoint t, Clock::duration d) noexcept;

/// Commands whose answer is a version line ("+..."), which replaces the acknowledgement: worth
/// waiting for even from an adapter without feedback mode.
inline bool is_version_query(std::string_view command) noexcept { return command == "V" || command == "v"; }

/// A command that waits for its reply line; lives on the waiting thread's stack and is
/// touched by other threads only under the queue's lock, and not after its wait has ended.
struct ReplyWaiter {
  std::optional<std::string> reply;
  bool done = false;
  /// The receive thread ended the driver's await of this command when it handed over the
  /// reply (`release_ready`): its sender has nothing left to end.
  bool await_ended = false;
};

/// The replies the adapter still owes, oldest first.
///
/// @note Thread-safe. `expect`, `expect_reader`, `take_cut` and `write_failed` must be called under the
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
  /// How long after its line was written a reply that has not come is still awaited as a
  /// late reply: five time-outs, at least one second.
  [[nodiscard]] Clock::duration late_limit() const noexcept { return late_limit_; }

  /// The version query the probe writes, with its CR.
  static constexpr std::string_view kProbeLine = "V\r";

  /// Receive thread, before it waits for input: everything that came before `t` has been
  /// handed over. A line read later came after `t`, though perhaps long before the thread got
  /// to it (a thread held up by a callback or a loaded machine): an entry counts as past its
  /// late limit only once the thread has caught up after that limit.
  /// While it waits (until `input_came`), what comes is read as soon as it comes.
  void caught_up(TimePoint t) noexcept {
    caught_up_.store(t);
    input_awaited_.store(true);
  }
  /// Receive thread: its wait for input ended at `t`. What it reads from then on came no earlier
  /// than that (what comes while it waits is read as soon as it comes).
  void input_came(TimePoint t) noexcept {
    woke_.store(t);
    input_awaited_.store(false);
  }

  /// What the adapter answers to the part of a line that a failed write left, once a CR ends it.
  enum class Cut : std::uint8_t {
    kNone,     ///< no line was cut
    kOther,    ///< an acknowledgement or an error code
    kVersion,  ///< a version line: the part is a version query without its CR
    kEither,   ///< either kind: how much of the write went out is not known
  };

  /// What `expect` registered (or `take_cut` took).
  struct Ticket {
    bool cut = false;           ///< write a CR first: it ends the part of a line a failed write left
    bool probe = false;         ///< write `kProbeLine` just before the command line
    bool registered = false;    ///< entries were registered for the write, from `first` on
    Cut cut_kind = Cut::kNone;  ///< with `cut`: the kind of the line cut before
    std::uint64_t first = 0;    ///< serial number of the first entry registered
  };

  /// For a write that registers nothing (under the caller's write lock): `cut` when it has to
  /// start with a CR that ends a cut line (see `write_failed`); the CR is then owed no more.
  Ticket take_cut() noexcept {
    Ticket ticket;
    ticket.cut_kind = cut_.exchange(Cut::kNone, std::memory_order_relaxed);
    ticket.cut = ticket.cut_kind != Cut::kNone;
    return ticket;
  }

  /// A write of `lines` (every byte it was to write: its lines, each ended by a CR) failed after
  /// `written` of its bytes went out (empty: not known). Called under the caller's write lock,
  /// with what `expect` registered for the write (the entries from `ticket.first` on answer its
  /// lines in order) or what `take_cut` took: the entries of the lines that went out whole stay
  /// owed (without a waiter), the others are withdrawn, and the part of a line that went out is
  /// recorded as cut (see the file notes). Where `written` is not known, every entry of the
  /// write stays owed (without a waiter), since each of its lines may have gone out whole, and a
  /// cut of either kind is recorded.
  void write_failed(const Ticket& ticket, std::string_view lines, std::optional<std::size_t> written) noexcept;

  /// Registers the reply of `command`, whose line is written next (at `now`). `waiter` empty:
  /// nobody waits, the reply is dispatched like any line when it comes. When the command
  /// waits and an earlier reply is still owed or undecided, registers the probe's reply first
  /// and says so in the ticket. When a line was cut (`write_failed`), registers the reply to the CR
  /// that ends it before everything else, and says so in the ticket.
  Ticket expect(ReplyWaiter* waiter, std::string_view command, TimePoint now);

  /// Registers a wait for the next reply line of any kind (from `now`), for which nothing is
  /// written.
  void expect_reader(ReplyWaiter* waiter, TimePoint now, TimePoint deadline);

  /// A sender, before it writes a command that waits or a version query (under its write
  /// lock): true while a version line may still come for a version query or probe written
  /// earlier (not yet answered, within its late limit), or a version line is undecided; then
  /// `until` is when that doubt ends at the latest. While it lasts, another version line
  /// could not be told from that one.
  bool version_in_doubt(TimePoint now, TimePoint& until);
  /// Waits until a version line was handled, until `until`, or until the receive thread stops.
  void await_change(TimePoint until);

  /// Waits until `waiter` has its reply or is known to get none, until `deadline`, or until
  /// the receive thread stops, and returns the reply (empty without one). A waiter for the
  /// reply of `command` that gives up leaves its entry in place, without a waiter, so that the
  /// late reply is consumed for `command`; a wait without a command (nothing was written for
  /// it) leaves the queue.
  std::optional<std::string> wait(ReplyWaiter& waiter, TimePoint deadline, std::optional<std::string_view> command);

  /// Receive thread: pairs a reply line with the command it answers (see the file notes).
  /// Lines that belong to a command that did not wait, or to none, are appended to
  /// `dispatch`, oldest first, for the caller to dispatch like any line; a line still
  /// undecided is kept. True when a waiting command got its reply (see `release_ready`).
  /// `copy_possible`: the line equals the reply line before it, and was read together with it
  /// (see the file notes).
  bool hand_over(std::string_view line, std::vector<std::string>& dispatch, bool copy_possible = false);

  /// A sender, before it registers a command (never the receive thread), for an adapter that
  /// is not probed: returns at once while the reply lines are decided. Once a line has been undecided for longer than a
  /// time-out, waits until the lines are decided or can be dispatched (at most the late
  /// limit and a time-out), so that the commands they may belong to are not joined by more.
  void await_order(TimePoint now);

  /// What `release_ready` did.
  struct Released {
    bool any = false;      ///< it marked commands as answered: `wake_released` wakes them
    bool awaited = false;  ///< the command the driver awaits was one of them (`ReplyWaiter::await_ended`)
  };
  /// Receive thread, once it has handled the input that came with the replies it handed over:
  /// marks the commands that got them as answered, without waking them yet. `awaited`: the
  /// command whose reply the driver awaits (or null); when it is one of them, its
  /// `await_ended` is set, and the caller ends that await before it wakes the commands.
  Released release_ready(const ReplyWaiter* awaited);
  /// Wakes the commands that `release_ready` marked (called without any lock held).
  void wake_released() { cv_.notify_all(); }

  /// Forgets every entry, held line and cut line (a new receive thread starts: the new
  /// connection owes nothing of the old one), and ends the wait of every command that still
  /// waits, without a reply. `probe_possible`: the adapter answered the version query with a
  /// version line while connecting.
  void reset(bool probe_possible);

  /// Wakes every waiter after the receive thread has stopped (`reader_active` is false).
  void reader_stopped();

 private:
  enum class Kind : std::uint8_t {
    kOther,    ///< answered by an acknowledgement, an error code or another non-version line
    kVersion,  ///< answered by a version line: "V", "v" or the probe
    kAny,      ///< a reader: the next reply line of either kind
  };

  struct Entry {
    ReplyWaiter* waiter = nullptr;
    std::uint64_t serial = 0;
    TimePoint written{};  ///< before this no line can be its reply
    TimePoint expires{};  ///< after this the reply counts as lost
    Kind kind = Kind::kOther;
    bool probe = false;   ///< the probe: its version line is consumed here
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

  struct Late {
    std::string command;
    std::string reply;
  };

  // A reply line not yet decided, with the time it came.
  struct Held {
    std::string line;
    TimePoint at{};
    TimePoint since{};  ///< it came after this (see `caught_up`, `input_came`), and not after `at`
    bool version = false;
    bool copy = false;  ///< may be the adapter's copy of the line before it
  };

  // The entry can have been answered by the line: of its kind, read after the entry's line was
  // written, and possibly come no later than the late limit after that (see `caught_up`). A line
  // that may be the adapter's copy of the one before is handed only to a command that did not
  // wait; `as_reply`: whether it may be a reply of its own to the entry at all (it may, to any).
  static bool fits(const Entry& entry, const Held& held, bool as_reply = false) noexcept {
    return (entry.kind == Kind::kAny || (entry.kind == Kind::kVersion) == held.version) && entry.written <= held.at &&
           held.since <= entry.expires &&
           (as_reply || !held.copy || (entry.waiter == nullptr && !entry.late && !entry.probe));
  }

  // Under mx_: drops the entries whose replies are overdue beyond the late limit, as far as
  // no held line can be theirs.
  void expire(TimePoint now);
  // Under mx_: drops the front entry, whose reply never came (its waiter gets none).
  void drop_lost_front();
  // Under mx_: pairs the held lines that position decides, oldest first.
  bool settle(std::vector<std::string>& dispatch, std::vector<Late>& late, std::vector<std::string>& unmatched);
  // Under mx_: marks the waiters in ready_ as answered; true when there were any.
  bool mark_ready_locked() noexcept;
  // Under mx_: marks the waiters in ready_ as answered and wakes them.
  void release_ready_locked();
  static void log_late(const std::vector<Late>& late);
  // An error code among `lines` (dispatched from the queue, owed to no command) is logged.
  static void note_unmatched(std::vector<std::string>& unmatched, const Held& held);
  static void log_unmatched(const std::vector<std::string>& unmatched);

  const Clock::duration reply_timeout_;
  const Clock::duration late_limit_;
  const std::atomic<bool>& reader_active_;

  std::mutex mx_;
  std::condition_variable cv_;
  Ring pending_;                       // guarded by mx_
  std::vector<Held> held_;             // guarded by mx_: reply lines not yet decided, oldest first
  std::vector<ReplyWaiter*> ready_;    // guarded by mx_: waiters with their reply, not yet woken
  std::vector<std::size_t> earliest_;  // guarded by mx_: scratch of settle
  std::vector<std::size_t> latest_;    // guarded by mx_: scratch of settle
  std::vector<std::string> strays_;    // guarded by mx_: lines to dispatch, settled off the receive thread
  // When the oldest undecided line came (max: none), for a look without the lock.
  std::atomic<TimePoint> undecided_since_{TimePoint::max()};
  // See `caught_up`; the maximum while the receive thread has not said (the time of handling
  // then stands for the time a line came).
  std::atomic<TimePoint> caught_up_{TimePoint::max()};
  // See `input_came`; the minimum until the receive thread has waited for input.
  std::atomic<TimePoint> woke_{TimePoint::min()};
  std::atomic<bool> input_awaited_{false};
  // The earliest a line handed over at `now` can have come.
  TimePoint came_after(TimePoint now) const noexcept {
    return std::min(now, std::max(caught_up_.load(), woke_.load()));
  }
  // Up to when every line that came has been handed over, as far as is known at `now`.
  TimePoint handed_over_until(TimePoint now) const noexcept {
    return input_awaited_.load() ? now : std::min(now, caught_up_.load());
  }
  std::uint64_t next_serial_ = 0;  // guarded by mx_
  bool probe_possible_ = false;    // guarded by mx_
  // A write failed, and the next one has not yet ended the part of its line that went out, or
  // may have: what the adapter will answer to that part (written under the caller's write lock).
  std::atomic<Cut> cut_{Cut::kNone};
};

}  // namespace hand::can_utils::slcan::slcan::detail
