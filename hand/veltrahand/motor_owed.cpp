/// @file
/// Motor driver runtime: the record of the replies owed to the requests written
/// (`OwedReplies`), which pairs each information reply with the request it answers and hands
/// it to the request-and-wait read that waits for it (see the class comment in
/// internal/motor_runtime.hpp).

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "hand/veltrahand/internal/motor_runtime.hpp"

namespace hand::veltrahand::motor::detail {

namespace {

constexpr const auto& kHead = MotorProtocol::FRAME_HEAD;

// The motor and kind of an information reply (device ID in bits 8-15 of its CAN identifier,
// information code in bits 16-23: bytes 5 and 6 of the frame); none for any other reply.
std::optional<OwedReplies::Key> reply_key(const Response& reply) {
  switch (reply.type) {
    case ResponseType::CONFIG_INFO_01_RESPONSE:
    case ResponseType::CONFIG_INFO_02_RESPONSE:
    case ResponseType::CONFIG_INFO_03_RESPONSE:
    case ResponseType::CONFIG_INFO_04_RESPONSE:
    case ResponseType::CONFIG_INFO_05_RESPONSE:
    case ResponseType::CONFIG_INFO_06_RESPONSE:
      if (reply.raw_data.size() < kFrameLen) return std::nullopt;
      return OwedReplies::key(reply.raw_data[5], reply.raw_data[6]);
    default:
      return std::nullopt;
  }
}

bool information_code(std::uint8_t code) {
  using P = MotorProtocol;
  return code == P::CONFIG_INFO_01_R || code == P::CONFIG_INFO_02_R || code == P::CONFIG_INFO_03_R ||
         code == P::CONFIG_INFO_04_R || code == P::CONFIG_INFO_05_R || code == P::CONFIG_INFO_06_R;
}

}  // namespace

OwedReplies::Recorded OwedReplies::owe(std::span<const std::uint8_t> frame, int motor_count, bool on_send_thread) {
  // An information request: a standard frame to the configuration identifier whose data are
  // [device, code, ...] with an information code (status and angle queries ask for code 1).
  if (frame.size() < kFrameLen || !std::equal(kHead.begin(), kHead.end(), frame.begin())) return {};
  const std::uint32_t can_id = static_cast<std::uint32_t>(frame[4]) | (static_cast<std::uint32_t>(frame[5]) << 8) |
                               (static_cast<std::uint32_t>(frame[6]) << 16) |
                               (static_cast<std::uint32_t>(frame[7]) << 24);
  const std::uint8_t device = frame[8];
  const std::uint8_t code = frame[9];
  if ((can_id & 0x7FFFFFFFu) != MotorProtocol::CONFIG_FUNC_ID || !information_code(code)) return {};
  const auto now = Clock::now();
  bool handed = false;
  std::unique_lock lock(mutex_);
  const std::uint64_t number = ++frames_;
  const auto add = [&](std::uint8_t motor) {
    const Key owed = key(motor, code);
    Owed& record = owed_[owed];
    handed = settle(record) || handed;  // drops what nothing can change any more
    Wait* wait = nullptr;
    if (on_send_thread && current_ != nullptr && !current_->recorded && current_->wants == owed) {
      wait = current_;
      wait->recorded = true;
    }
    // The window stays open until the write has ended (`sent`).
    record.entries.push_back(Entry{number, now, {}, kUnsent, wait});
  };
  if (device == MotorProtocol::DEVICE_BOARDCASE_ID) {
    // Every motor answers a request to all of them.
    for (int motor = 1; motor <= std::min(motor_count, 254); ++motor) add(static_cast<std::uint8_t>(motor));
  } else {
    add(device);
  }
  lock.unlock();
  if (handed) changed_.notify_all();
  return Recorded{number, device, code};
}

void OwedReplies::sent(const Recorded& frame) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const Clock::time_point due = now + deadline_locked();
  const auto open_window = [&](Owed& record) {
    // The frame's entries are the last of their motors and kinds (no frame was recorded since),
    // unless a reply that raced the write has already answered them.
    std::deque<Entry>& entries = record.entries;
    if (entries.empty() || entries.back().number != frame.number) return;
    Entry& entry = entries.back();
    entry.sent = now;
    // The read's own budget keeps the window open when it is longer.
    entry.due = entry.wait != nullptr ? std::max(due, entry.wait->begun.value_or(now) + entry.wait->budget) : due;
  };
  if (frame.device == MotorProtocol::DEVICE_BOARDCASE_ID) {
    for (auto it = owed_.lower_bound(key(0, frame.code)); it != owed_.end() && (it->first >> 8) == frame.code; ++it) {
      open_window(it->second);
    }
  } else if (const auto found = owed_.find(key(frame.device, frame.code)); found != owed_.end()) {
    open_window(found->second);
  }
}

void OwedReplies::withdraw(std::uint64_t number) {
  bool handed = false;
  {
    std::lock_guard lock(mutex_);
    // The frame's entries are the last of their motors and kinds: no frame was recorded since.
    for (auto& [owed, record] : owed_) {
      std::deque<Entry>& entries = record.entries;
      bool removed = false;
      while (!entries.empty() && entries.back().number == number) {
        if (entries.back().wait != nullptr) entries.back().wait->recorded = false;
        entries.pop_back();
        removed = true;
      }
      if (removed) handed = settle(record) || handed;
    }
  }
  if (handed) changed_.notify_all();
}

OwedReplies::Clock::duration OwedReplies::deadline_locked() const {
  if (round_trips_seen_ == 0) return kMaxDeadline;
  const std::size_t count = std::min(round_trips_seen_, kRoundTrips);
  const Clock::duration longest = *std::max_element(round_trips_.begin(), round_trips_.begin() + count);
  return std::clamp<Clock::duration>(longest * kDeadlineFactor, kMinDeadline, kMaxDeadline);
}

OwedReplies::Clock::duration OwedReplies::reply_deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_locked();
}

void OwedReplies::read_up_to(Clock::time_point began) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (began <= read_up_to_) return;
    read_up_to_ = began;
    for (auto& [owed, record] : owed_) {
      // Only a window that has closed by now can change anything here.
      const bool closing = std::any_of(record.entries.begin(), record.entries.end(),
                                       [&](const Entry& entry) { return entry.due < began; });
      if (closing) changed = settle(record) || changed;
    }
  }
  if (changed) changed_.notify_all();
}

bool OwedReplies::await_turn(std::optional<std::uint8_t> device, std::uint8_t code, bool own_read,
                             Clock::time_point until) {
  std::unique_lock lock(mutex_);
  const std::uint64_t clears = clears_;
  const bool every_motor = !device || *device == MotorProtocol::DEVICE_BOARDCASE_ID;
  while (true) {
    const auto now = Clock::now();
    const Clock::duration half_window = deadline_locked() / 2;
    const auto unknown = [&](const Owed& record) {
      // A reply that has stayed undecided: requests keep following each other closer than
      // the window after a lost reply; they leave a gap for it to be settled.
      const bool undecided = std::any_of(record.arrivals.begin(), record.arrivals.end(), [&](const Arrival& arrival) {
        return !arrival.paired && now - arrival.at > half_window;
      });
      // An overdue entry: its window has closed by the clock, and the receive thread has not
      // yet read far enough to count it lost (or a reply that may be its is undecided).
      const bool overdue = own_read && std::any_of(record.entries.begin(), record.entries.end(),
                                                   [&](const Entry& entry) { return entry.due < now; });
      return undecided || overdue;
    };
    bool known = true;
    if (every_motor) {
      for (const auto& [owed, record] : owed_) {
        if ((owed >> 8) == code && unknown(record)) {
          known = false;
          break;
        }
      }
    } else {
      const auto found = owed_.find(key(*device, code));
      known = found == owed_.end() || !unknown(found->second);
    }
    if (known) return true;
    if (clears_ != clears || now >= until) return false;
    changed_.wait_until(lock, std::min(until, now + kTurnStep));
  }
}

void OwedReplies::observe_round_trip(Clock::duration round_trip) {
  round_trips_[round_trips_seen_++ % kRoundTrips] = round_trip;
}

void OwedReplies::take(Response reply, Clock::time_point earliest) {
  const std::optional<Key> owed = reply_key(reply);
  if (!owed) {
    unpaired_(std::move(reply));
    return;
  }
  const auto now = Clock::now();
  std::unique_lock lock(mutex_);
  const auto found = owed_.find(*owed);
  if (found == owed_.end()) {
    // No request of this motor and kind was ever written on this connection.
    lock.unlock();
    unpaired_(std::move(reply));
    return;
  }
  // Equal bytes prove nothing (a motor at rest answers every request alike): every reply
  // counts, and one that comes when nothing of its motor and kind is owed answers nothing.
  Owed& record = found->second;
  record.arrivals.push_back(Arrival{std::min(earliest, now), now, std::move(reply)});
  const bool handed = settle(record);
  lock.unlock();
  if (handed) changed_.notify_all();
}

bool OwedReplies::settle(Owed& owed) {
  // A window counts as closed once the receive thread has read everything that arrived up to
  // its end, not by the clock: a reply that came in time and waits to be read still counts.
  const Clock::time_point read = read_up_to_;
  std::deque<Entry>& entries = owed.entries;
  std::deque<Arrival>& arrivals = owed.arrivals;
  bool handed = false;
  const auto pass_on = [&](Arrival& arrival) {
    if (arrival.reply) unpaired_(std::move(*arrival.reply));
    arrival.reply.reset();
  };
  std::vector<std::size_t> lo;
  std::vector<std::size_t> hi;
  while (true) {
    const std::size_t n = entries.size();
    const std::size_t k = arrivals.size();
    // The reply came between `earliest` and `at`: it fits an entry whose window overlaps that.
    const auto fits = [&](std::size_t i, const Arrival& arrival) {
      return entries[i].written <= arrival.at && arrival.earliest <= entries[i].due;
    };
    // The earliest matching: each reply answers the first entry after the previous reply's
    // whose window holds it. A reply that fits no entry so is nobody's.
    lo.assign(k, 0);
    std::size_t inconsistent = k;
    for (std::size_t j = 0, next = 0; j < k; ++j) {
      std::size_t i = next;
      while (i < n && !fits(i, arrivals[j])) ++i;
      if (i == n) {
        inconsistent = j;
        break;
      }
      lo[j] = i;
      next = i + 1;
    }
    if (inconsistent < k) {
      pass_on(arrivals[inconsistent]);
      arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(inconsistent));
      continue;
    }
    // The latest matching: each reply answers the last entry before the next reply's whose
    // window holds it (one exists: the earliest matching is one).
    hi.assign(k, 0);
    for (std::size_t j = k, limit = n; j-- > 0;) {
      std::size_t i = limit;
      while (i-- > 0 && !fits(i, arrivals[j])) {
      }
      hi[j] = i;
      limit = i;
    }
    for (std::size_t j = 0; j < k; ++j) {
      Arrival& arrival = arrivals[j];
      if (arrival.paired) continue;
      if (lo[j] == hi[j]) {
        // Every matching pairs them: the reply answers this entry.
        Entry& entry = entries[lo[j]];
        arrival.paired = true;
        // From the end of the write, or from the recording for a reply that raced the write.
        const Clock::time_point from = entry.sent == Clock::time_point{} ? entry.written : entry.sent;
        observe_round_trip(std::max(arrival.at - from, Clock::duration::zero()));
        if (entry.wait != nullptr && arrival.reply) {
          entry.wait->reply = std::move(*arrival.reply);
          entry.wait->recorded = false;
          entry.wait = nullptr;
          arrival.reply.reset();
          handed = true;
        } else {
          pass_on(arrival);
        }
        continue;
      }
      // Not known yet: held back only while a waiting read could get it.
      bool waited = false;
      for (std::size_t i = lo[j]; i <= hi[j]; ++i) waited = waited || entries[i].wait != nullptr;
      if (!waited) pass_on(arrival);
    }
    // Drop from the front what nothing can change any more.
    if (k > 0 && arrivals.front().paired) {
      // Its entry is answered; the ones before it were lost (replies come in order).
      for (std::size_t i = 0; i <= lo[0]; ++i) {
        if (entries.front().wait != nullptr) entries.front().wait->recorded = false;
        entries.pop_front();
      }
      arrivals.pop_front();
      handed = true;
      continue;
    }
    if (n > 0 && entries.front().wait == nullptr && read > entries.front().due && (k == 0 || lo[0] > 0)) {
      entries.pop_front();  // its window closed unanswered: lost
      handed = true;
      continue;
    }
    if (k > 0) {
      bool closed = true;
      for (std::size_t i = lo[0]; i <= hi[0]; ++i) {
        closed = closed && entries[i].wait == nullptr && read > entries[i].due;
      }
      if (closed) {
        // No later reply can tell which of its entries the oldest reply answered: nobody's.
        const std::size_t keep_from = k > 1 ? lo[1] : hi[0] + 1;
        pass_on(arrivals.front());
        arrivals.pop_front();
        for (std::size_t i = 0; i < keep_from; ++i) {
          if (entries.front().wait != nullptr) entries.front().wait->recorded = false;
          entries.pop_front();
        }
        handed = true;
        continue;
      }
    }
    return handed;
  }
}

void OwedReplies::clear() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, record] : owed_) {
      for (Arrival& arrival : record.arrivals) {
        if (arrival.reply) unpaired_(std::move(*arrival.reply));
      }
    }
    owed_.clear();
    read_up_to_ = Clock::time_point{};  // nothing of the next connection has been read
    current_ = nullptr;
    for (auto& [id, wait] : waits_) wait.recorded = false;
    ++clears_;
  }
  changed_.notify_all();
}

std::optional<OwedReplies::Clock::time_point> OwedReplies::wait_begun(Wait& wait, Clock::duration step) {
  std::unique_lock lock(mutex_);
  const std::uint64_t clears = clears_;
  changed_.wait_for(lock, step, [&] { return wait.begun.has_value() || clears_ != clears; });
  return wait.begun;
}

std::optional<Response> OwedReplies::wait_reply(Wait& wait, Clock::duration step) {
  std::unique_lock lock(mutex_);
  const std::uint64_t clears = clears_;
  changed_.wait_for(lock, step, [&] { return wait.reply.has_value() || clears_ != clears; });
  std::optional<Response> reply = std::move(wait.reply);
  wait.reply.reset();
  return reply;
}

void OwedReplies::close(Waits::iterator wait) {
  bool handed = false;
  {
    std::lock_guard lock(mutex_);
    Wait* const closing = &wait->second;
    if (current_ == closing) current_ = nullptr;
    if (closing->recorded) {
      // Its reply did not come within the read's budget (lost, or late): the entry stays owed
      // as one no read waits on, so that a late reply is consumed for it and never answers the
      // next read of this motor and kind.
      const auto found = owed_.find(closing->wants);
      if (found != owed_.end()) {
        for (Entry& entry : found->second.entries) {
          if (entry.wait == closing) entry.wait = nullptr;
        }
        handed = settle(found->second);
      }
    }
    waits_.erase(wait);
  }
  if (handed) changed_.notify_all();
}

}  // namespace hand::veltrahand::motor::detail
