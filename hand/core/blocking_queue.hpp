#pragma once
/// @file
/// An unbounded first-in first-out queue shared by threads, with a timed get.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hand::core {

/// Unbounded FIFO queue (the counterpart of Python's `queue.Queue`).
/// Every operation is thread-safe; `get` blocks on a condition variable, not a poll.
template <typename T>
class BlockingQueue {
 public:
  /// Appends an item and wakes one waiting `get`.
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  /// Takes the oldest item. Waits up to `timeout` (forever when empty optional, or when the
  /// time-out reaches beyond what the clock can represent, such as `duration::max()`);
  /// returns an empty optional when no item came in time.
  std::optional<T> get(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    const auto has_item = [&] { return !items_.empty(); };
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    if (timeout && *timeout < Clock::time_point::max() - now) {
      if (!ready_.wait_until(lock, now + *timeout, has_item)) return std::nullopt;
    } else {
      ready_.wait(lock, has_item);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Takes the oldest item if there is one, without waiting.
  std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Takes every queued item at once, oldest first.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return out;
  }

  /// Number of queued items at this moment.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

  /// Drops every queued item.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace hand::core
