#pragma once
/// @file
/// The record of stops that a hand controller's multi-step motions (interpolations, gestures,
/// moves) look at between their steps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

namespace hand::core {

/// Counts the stops that end multi-step motions: an emergency stop, a disconnect or the whole
/// device disabled (`stop_all`), or one part of it disabled (`stop`, a finger or a motor as
/// the owner numbers them). A motion takes a `mark` before its first step and, before each
/// further step, asks `stopped_since` whether a stop that concerns it was recorded after its
/// mark; if so it ends there. An enable records nothing, so a motion that a stop ended stays
/// ended, and enabling again moves nothing by itself.
///
/// Every member may be called from any thread. For a step to be ordered against a stop, the
/// owner checks the record and sends the step under the same guard under which it records the
/// stop.
class StopRecord {
 public:
  using Clock = std::chrono::steady_clock;
  /// A finger index or a motor ID, as the owner numbers its parts.
  using Part = int;

  /// Where a motion started in the record.
  struct Mark {
    std::uint64_t stops = 0;  // stops recorded before it
  };

  /// The record now: a motion takes it before its first step.
  Mark mark() const {
    std::lock_guard lock(mutex_);
    return Mark{count_};
  }

  /// Records a stop of everything (emergency stop, disconnect, the whole device disabled).
  void stop_all() {
    {
      std::lock_guard lock(mutex_);
      all_ = ++count_;
    }
    changed_.notify_all();
  }

  /// Records a stop of one part (a finger or a motor disabled).
  void stop(Part part) {
    {
      std::lock_guard lock(mutex_);
      parts_[part] = ++count_;
    }
    changed_.notify_all();
  }

  /// True when a stop of everything, or of one of `parts`, was recorded after `mark`.
  bool stopped_since(Mark mark, std::span<const Part> parts = {}) const {
    std::lock_guard lock(mutex_);
    return stopped_locked(mark, parts);
  }

  /// Waits up to `duration` (a motion's pause between two steps) for a stop that
  /// `stopped_since` would report; true when there was one, at once when it came before the
  /// call. A duration beyond what the clock can count waits until such a stop.
  bool wait_stop(Mark mark, std::span<const Part> parts, Clock::duration duration) const {
    std::unique_lock lock(mutex_);
    const auto stopped = [&] { return stopped_locked(mark, parts); };
    if (duration <= Clock::duration::zero()) return stopped();
    const auto now = Clock::now();
    if (duration < Clock::time_point::max() - now) return changed_.wait_until(lock, now + duration, stopped);
    changed_.wait(lock, stopped);
    return true;
  }

 private:
  bool stopped_locked(Mark mark, std::span<const Part> parts) const {
    if (all_ > mark.stops) return true;
    for (const Part part : parts) {
      const auto it = parts_.find(part);
      if (it != parts_.end() && it->second > mark.stops) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;              // stops recorded so far
  std::uint64_t all_ = 0;                // the count at the last stop of everything
  std::map<Part, std::uint64_t> parts_;  // part -> the count at its last stop
};

}  // namespace hand::core
