// The SLCAN driver's reply queue (detail::ReplyQueue): matches the reply lines the receive
// thread hands over to the commands that owe them, in wire order (see the header's notes).

#include <algorithm>
#include <utility>

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"
#include "hand/can_utils/slcan/internal/slcan_logger.hpp"
#include "hand/can_utils/slcan/internal/slcan_reply_queue.hpp"

namespace hand::can_utils::slcan::slcan::detail {

TimePoint saturating_add(TimePoint t, Clock::duration d) noexcept {
  return d >= TimePoint::max() - t ? TimePoint::max() : t + d;
}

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

bool is_version_line(std::string_view line) noexcept { return !line.empty() && line.front() == '+'; }

// Undecided reply lines kept at most; beyond, the oldest is dispatched like any line, as if it
// had been lost. Each held line fits an entry of its own, so this only guards memory: a late
// reply stays undecided until the lines of every command written after it (or a version line)
// have come, and a callback that sends frames while a command waits has them all written at
// once when that wait ends, a burst of as many lines as frames came meanwhile. A bound of a
// few dozen dropped such a late reply unheard (its command neither told nor logged).
constexpr std::size_t kMaxHeld = 4096;

Clock::duration late_limit_for(Clock::duration timeout) noexcept {
  constexpr Clock::duration kAtLeast = std::chrono::seconds(1);
  if (timeout >= Clock::duration::max() / 5) return Clock::duration::max();
  return std::max(kAtLeast, 5 * timeout);
}

}  // namespace

ReplyQueue::ReplyQueue(Clock::duration reply_timeout, const std::atomic<bool>& reader_active)
    : reply_timeout_(reply_timeout), late_limit_(late_limit_for(reply_timeout)), reader_active_(reader_active) {}

void ReplyQueue::expire(TimePoint now) {
  // A reply may be waiting unread for the receive thread: only what came before it last caught
  // up is known to have been handed over.
  const TimePoint known = handed_over_until(now);
  while (!pending_.empty() && pending_.front().expires < known) {
    if (!held_.empty() && held_.front().since <= pending_.front().expires) return;
    drop_lost_front();
  }
}

ReplyQueue::Ticket ReplyQueue::expect(ReplyWaiter* waiter, std::string_view command, TimePoint now) {
  const bool version = is_version_query(command);
  const TimePoint expires = saturating_add(now, late_limit_);
  std::lock_guard lock(mx_);
  expire(now);
  Ticket ticket;
  ticket.registered = true;
  ticket.first = next_serial_;
  if (const Cut cut = cut_.exchange(Cut::kNone, std::memory_order_relaxed); cut != Cut::kNone) {
    // The CR written first ends the part of a line that a failed write left: the adapter may
    // answer that part (with an error code, as a rule, or with a version line where the part is
    // a version query), like a command that did not wait.
    ticket.cut = true;
    ticket.cut_kind = cut;
    const Kind kind = cut == Cut::kOther ? Kind::kOther : cut == Cut::kVersion ? Kind::kVersion : Kind::kAny;
    pending_.push_back({.serial = next_serial_++, .written = now, .expires = expires, .kind = kind});
  }
  if (waiter != nullptr && probe_possible_ && !version && (!pending_.empty() || !held_.empty())) {
    // An earlier reply is still owed or undecided: the version line of the probe stands
    // between its reply and this command's, so that the two cannot be confused.
    ticket.probe = true;
    pending_.push_back(
        {.serial = next_serial_++, .written = now, .expires = expires, .kind = Kind::kVersion, .probe = true});
  }
  pending_.push_back({.waiter = waiter,
                      .serial = next_serial_++,
                      .written = now,
                      .expires = expires,
                      .kind = version ? Kind::kVersion : Kind::kOther});
  return ticket;
}

void ReplyQueue::expect_reader(ReplyWaiter* waiter, TimePoint now, TimePoint deadline) {
  std::lock_guard lock(mx_);
  pending_.push_back(
      {.waiter = waiter, .serial = next_serial_++, .written = now, .expires = deadline, .kind = Kind::kAny});
}

bool ReplyQueue::version_in_doubt(TimePoint now, TimePoint& until) {
  std::lock_guard lock(mx_);
  if (!probe_possible_) return false;
  bool doubt = false;
  until = TimePoint::max();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Entry& entry = pending_[i];
    if (entry.kind == Kind::kOther || entry.expires < now) continue;
    doubt = true;
    until = std::min(until, entry.expires);
  }
  for (const auto& held : held_) {
    if (!held.version) continue;
    doubt = true;
    until = std::min(until, now + reply_timeout_);
  }
  return doubt;
}

void ReplyQueue::await_change(TimePoint until) {
  std::unique_lock lock(mx_);
  if (!reader_active_.load()) return;
  cv_.wait_until(lock, until);
}

void ReplyQueue::write_failed(const Ticket& ticket, std::string_view lines,
                              std::optional<std::size_t> written) noexcept {
  std::lock_guard lock(mx_);
  // Nothing else was registered meanwhile (the caller holds its write lock): the entries from
  // `ticket.first` on are this write's, one for each of its lines in order, as far as they are
  // still there (one whose reply came meanwhile has left the queue).
  const std::uint64_t end =
      ticket.registered ? ticket.first + static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\r'))
                        : ticket.first;
  // Entries of the lines [ticket.first, stay_until) stay, without a waiter; the others of the
  // write are withdrawn.
  const auto keep_entries = [&](std::uint64_t stay_until) {
    std::size_t i = pending_.size();
    while (i > 0 && ticket.registered && pending_[i - 1].serial >= ticket.first) --i;
    while (i < pending_.size()) {
      Entry& entry = pending_[i];
      if (entry.serial >= end || entry.serial >= stay_until) {
        pending_.erase(i);
        continue;
      }
      if (entry.waiter != nullptr) {
        // Its command has failed: a reply that comes is consumed here.
        entry.waiter = nullptr;
        entry.probe = true;
      }
      ++i;
    }
  };
  if (written) {
    // The lines whose CR went out will be answered: their entries stay.
    const std::size_t out = std::min(*written, lines.size());
    const auto whole = static_cast<std::uint64_t>(std::count(lines.begin(), lines.begin() + out, '\r'));
    keep_entries(ticket.first + whole);
    if (out == 0) {
      // Nothing went out: a line cut before is still cut, as it was.
      cut_.store(ticket.cut ? ticket.cut_kind : Cut::kNone, std::memory_order_relaxed);
      return;
    }
    const std::size_t last_end = lines.rfind('\r', out - 1);
    const std::size_t from = last_end == std::string_view::npos ? 0 : last_end + 1;
    const std::string_view part = lines.substr(from, out - from);
    // Cut between two lines, nothing is left to end.
    const Cut cut = part.empty() ? Cut::kNone : is_version_query(part) ? Cut::kVersion : Cut::kOther;
    cut_.store(cut, std::memory_order_relaxed);
    return;
  }
  // How much went out is not known: nothing, part of it or all of it, so each of its lines may
  // have gone out whole and be answered. Every entry of the write stays owed until its late limit
  // (a reply that comes for one of them is consumed there, or dispatched as before for a command
  // that did not wait), and pairing by position keeps each such reply from a later command: with
  // an entry withdrawn, the reply to its line would be paired with the next entry of its kind,
  // the acknowledgement or refusal of a command that waits (the probe in front of that command
  // does not help: the reply came before the probe's version line). The part of a line left, if
  // any, may be a version query.
  keep_entries(end);
  bool version_possible = ticket.cut && ticket.cut_kind != Cut::kOther;
  for (std::size_t from = 0; from < lines.size() && !version_possible;) {
    const std::size_t cr = std::min(lines.find('\r', from), lines.size());
    version_possible = is_version_query(lines.substr(from, cr - from));
    from = cr + 1;
  }
  cut_.store(version_possible ? Cut::kEither : Cut::kOther, std::memory_order_relaxed);
}

std::optional<std::string> ReplyQueue::wait(ReplyWaiter& waiter, TimePoint deadline,
                                            std::optional<std::string_view> command) {
  std::unique_lock lock(mx_);
  cv_.wait_until(lock, deadline, [&] { return waiter.done || !reader_active_.load(); });
  if (!waiter.done) {
    waiter.done = true;
    if (const auto it = std::find(ready_.begin(), ready_.end(), &waiter); it != ready_.end()) {
      ready_.erase(it);  // its reply came, and was about to be handed over
      return std::move(waiter.reply);
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Entry& entry = pending_[i];
      if (entry.waiter != &waiter) continue;
      if (command) {
        // The adapter still owes the command its reply, or lost it: the entry keeps its
        // place, so that a late reply is consumed for it instead of answering a later
        // command.
        entry.waiter = nullptr;
        entry.late = true;
        entry.command = std::string(*command);
      } else {
        pending_.erase(i);  // nothing was written for this wait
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

bool ReplyQueue::settle(std::vector<std::string>& dispatch, std::vector<Late>& late,
                        std::vector<std::string>& unmatched) {
  bool woke = false;
  while (!held_.empty()) {
    // The earliest pairing (nothing lost): each line with the first entry it fits after the
    // previous line's. A line that fits no entry there fits none at all: it answers a command
    // that is no longer owed anything, and is dispatched like any line.
    earliest_.clear();
    std::size_t next = 0;
    for (std::size_t i = 0; i < held_.size();) {
      std::size_t j = next;
      while (j < pending_.size() && !fits(pending_[j], held_[i])) ++j;
      if (j == pending_.size()) {
        note_unmatched(unmatched, held_[i]);
        dispatch.push_back(std::move(held_[i].line));
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      earliest_.push_back(j);
      next = j + 1;
      ++i;
    }
    if (held_.empty()) break;
    // The entries before the earliest one the oldest line can answer were answered before
    // it, or lost: their replies can no longer come.
    const std::size_t lost = earliest_.front();
    for (std::size_t k = 0; k < lost; ++k) drop_lost_front();
    for (auto& index : earliest_) index -= lost;
    // The latest pairing (everything before lost): each line, newest first, with the last
    // entry it fits before the next line's. A line that may be a copy may also be the reply of
    // a command that waits: the latest pairing lets it reach that far, or a line whose reply was
    // lost would be decided for the lines before it.
    latest_.assign(held_.size(), 0);
    std::size_t bound = pending_.size();
    for (std::size_t i = held_.size(); i-- > 0;) {
      do {
        --bound;
      } while (bound > earliest_[i] && !fits(pending_[bound], held_[i], true));
      latest_[i] = bound;
    }
    // A line on which both agree is decided.
    std::size_t decided = 0;
    while (decided < held_.size() && earliest_[decided] != latest_[decided]) ++decided;
    if (decided == held_.size()) {
      // Undecided: unless every entry a held line can belong to is owed to a command that no
      // longer waits, and can no longer be answered. Which of them each line answered then
      // matters to nobody: the lines are dispatched, and those entries leave the queue.
      // (A line not yet read may still be theirs until the receive thread has caught up past
      // their late limits: see `caught_up`.)
      const std::size_t last = latest_.back();
      const TimePoint known = handed_over_until(Clock::now());
      bool give_up = true;
      for (std::size_t k = 0; k <= last && give_up; ++k) {
        give_up = pending_[k].waiter == nullptr && pending_[k].expires < known;
      }
      if (!give_up) break;
      for (auto& held : held_) {
        note_unmatched(unmatched, held);
        dispatch.push_back(std::move(held.line));
      }
      held_.clear();
      for (std::size_t k = 0; k <= last; ++k) pending_.pop_front();
      break;
    }
    if (decided > 0) {
      // The lines before it answered entries before its own, or were duplicates; which of
      // them matters only to a command still waiting for one, and then they stay undecided.
      // Otherwise they are dispatched, and those entries leave the queue (their replies came
      // or were lost: nothing of theirs can follow this line).
      const std::size_t own = earliest_[decided];
      bool waited = false;
      for (std::size_t k = 0; k < own && !waited; ++k) waited = pending_[k].waiter != nullptr;
      if (waited) break;
      for (std::size_t i = 0; i < decided; ++i) {
        note_unmatched(unmatched, held_[i]);
        dispatch.push_back(std::move(held_[i].line));
      }
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(decided));
      for (std::size_t k = 0; k < own; ++k) pending_.pop_front();
      earliest_.assign(1, 0);
      decided = 0;
    }
    Entry& entry = pending_[earliest_[decided]];
    std::string reply = std::move(held_[decided].line);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(decided));
    if (entry.waiter != nullptr) {
      entry.waiter->reply.emplace(std::move(reply));
      ready_.push_back(entry.waiter);
      woke = true;
    } else if (entry.late) {
      late.push_back({std::move(entry.command), std::move(reply)});
    } else if (!entry.probe) {
      dispatch.push_back(std::move(reply));  // owed to a command that did not wait
    }
    pending_.erase(earliest_[decided]);
  }
  undecided_since_.store(held_.empty() ? TimePoint::max() : held_.front().at);
  return woke;
}

void ReplyQueue::await_order(TimePoint now) {
  const TimePoint since = undecided_since_.load();
  if (since == TimePoint::max() || now - since <= reply_timeout_) return;
  {
    // With the probe, a waiting command's reply is decided by the version line in front of
    // it whatever came before (see version_in_doubt): nothing to wait for here.
    std::lock_guard lock(mx_);
    if (probe_possible_) return;
  }
  // A reply line has been undecided for longer than a time-out: two replies of one kind were
  // lost in a row, and while new commands keep coming, position alone cannot settle which
  // reply answers which. No command is added until the lines are decided, or until the
  // commands they may belong to can no longer be answered (the late limit); a reply that
  // comes meanwhile is handed over as usual.
  const Clock::duration span =
      late_limit_ >= Clock::duration::max() - reply_timeout_ ? Clock::duration::max() : late_limit_ + reply_timeout_;
  const TimePoint give_up = saturating_add(now, span);
  std::vector<std::string> dispatch;
  std::vector<Late> late;
  std::vector<std::string> unmatched;
  std::unique_lock lock(mx_);
  while (!held_.empty() && Clock::now() < give_up && reader_active_.load()) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
    dispatch.clear();
    if (settle(dispatch, late, unmatched)) release_ready_locked();
    for (auto& line : dispatch) strays_.push_back(std::move(line));
  }
  lock.unlock();
  log_late(late);
  log_unmatched(unmatched);
}

bool ReplyQueue::hand_over(std::string_view line, std::vector<std::string>& dispatch, bool copy_possible) {
  std::vector<Late> late;
  std::vector<std::string> unmatched;
  bool woke = false;
  {
    const TimePoint now = Clock::now();
    std::lock_guard lock(mx_);
    for (auto& stray : strays_) dispatch.push_back(std::move(stray));
    strays_.clear();
    expire(now);
    Held held{std::string(line), now, came_after(now), is_version_line(line), copy_possible};
    if (held_.size() >= kMaxHeld) {
      note_unmatched(unmatched, held_.front());
      dispatch.push_back(std::move(held_.front().line));
      held_.erase(held_.begin());
    }
    held_.push_back(std::move(held));
    woke = settle(dispatch, late, unmatched);
  }
  // A sender may be waiting for a version line to settle the order (version_in_doubt).
  if (is_version_line(line)) cv_.notify_all();
  log_late(late);
  log_unmatched(unmatched);
  return woke;
}

void ReplyQueue::note_unmatched(std::vector<std::string>& unmatched, const Held& held) {
  // An error code: "#" and its code (an acknowledgement, a version line or a legacy adapter's
  // bare CR tells nobody anything that is lost with it), unless it may be the adapter's copy of
  // the line before it.
  if (!held.copy && held.line.size() > 2 && held.line.front() == '#') unmatched.push_back(held.line);
}

void ReplyQueue::log_unmatched(const std::vector<std::string>& unmatched) {
  for (const auto& text : unmatched) {
    const std::string_view reply = std::string_view(text).substr(0, text.find_last_not_of(kCR) + 1);
    module_logger()->warn("Error response that no command could be told: {}", reply);
  }
}

void ReplyQueue::log_late(const std::vector<Late>& late) {
  // The replies of commands that gave up waiting for them: consumed here, and logged (an
  // error code at warning level, since its command was not told).
  for (const auto& [command, text] : late) {
    const std::string_view reply = std::string_view(text).substr(0, text.find_last_not_of(kCR) + 1);
    if (reply == "#") {
      if (debug_enabled()) module_logger()->debug("Late response to command '{}': {}", command, reply);
    } else {
      module_logger()->warn("Late response to command '{}': {}", command, reply);
    }
  }
}

bool ReplyQueue::mark_ready_locked() noexcept {
  if (ready_.empty()) return false;
  for (ReplyWaiter* waiter : ready_) waiter->done = true;
  ready_.clear();
  return true;
}

void ReplyQueue::release_ready_locked() {
  if (mark_ready_locked()) cv_.notify_all();
}

ReplyQueue::Released ReplyQueue::release_ready(const ReplyWaiter* awaited) {
  std::lock_guard lock(mx_);
  Released released;
  for (ReplyWaiter* waiter : ready_) {
    if (waiter != awaited) continue;
    waiter->await_ended = true;
    released.awaited = true;
  }
  released.any = mark_ready_locked();
  return released;
}

void ReplyQueue::reset(bool probe_possible) {
  std::unique_lock lock(mx_);
  // A command of the old connection that still waits (a sender held up past the old receive
  // thread's stop, whose wait starts only now) is owed nothing by the new one: its wait ends
  // without a reply, instead of holding the new connection's senders up until its time-out.
  bool ended = false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (ReplyWaiter* waiter = pending_[i].waiter) {
      waiter->done = true;
      ended = true;
    }
  }
  for (ReplyWaiter* waiter : ready_) waiter->done = true;
  ended = ended || !ready_.empty();
  pending_.clear();
  held_.clear();
  ready_.clear();
  strays_.clear();
  undecided_since_.store(TimePoint::max());
  // No entry of the new thread's was written before now, nor can any of their replies have come
  // before: until the thread first catches up, a line came after this at least.
  caught_up_.store(Clock::now());
  woke_.store(TimePoint::min());
  input_awaited_.store(false);
  probe_possible_ = probe_possible;
  // Connecting wrote "C" first, which ended any part of a line that was left.
  cut_.store(Cut::kNone, std::memory_order_relaxed);
  lock.unlock();
  if (ended) cv_.notify_all();
}

void ReplyQueue::reader_stopped() {
  {
    std::lock_guard lock(mx_);
    for (ReplyWaiter* waiter : ready_) waiter->done = true;
    ready_.clear();
  }
  cv_.notify_all();
}

}  // namespace hand::can_utils::slcan::slcan::detail
