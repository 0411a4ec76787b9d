#pragma once
/// @file
/// A worker thread with a stop request, a wake-up, a bounded join and a destructor that stops
/// and joins it.
///
/// The body runs on its own thread and gets a `WorkerContext`: it ends when
/// `stop_requested()` turns true, and pauses with `pause_for()`, which a stop request or a
/// `wake()` cuts short, so that a stop takes milliseconds, not a pause:
/// @code
///   core::WorkerThread worker;
///   worker.start([this](core::WorkerContext& ctx) {
///     while (!ctx.stop_requested()) {
///       poll_device();
///       if (ctx.pause_for(std::chrono::milliseconds(10))) break;  // stop requested
///     }
///   }, "PollThread");
///   ...
///   worker.stop();  // request_stop() and join(); the destructor does the same
/// @endcode
///
/// A body blocked elsewhere (a read, a poll) is woken by the `on_stop` function given to
/// `start()`, which `request_stop()` calls.
///
/// Stopping or joining from the worker's own thread (a callback the body runs) cannot wait for
/// the body: the thread is detached and ends by itself once the body returns. The state the
/// body's context refers to lives as long as the body; what the body itself refers to (its
/// owner) must outlive it.
///
/// @note Thread-safe: every member may be called from any thread, also while another thread
///       joins. An exception that escapes the body ends the process (as with `std::thread`).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hand::core {

/// What a worker's body sees of its thread: the stop request and a pause that a stop request
/// or a wake-up ends early. Shared between the body and its `WorkerThread`.
class WorkerContext {
 public:
  /// True once a stop was requested.
  [[nodiscard]] bool stop_requested() const;

  /// Waits `duration` (at most `kLongestWaitSeconds`), until a stop is requested or until a
  /// wake-up, whichever comes first. A wake-up made while the body was not pausing ends the
  /// next pause at once; each pause uses up the wake-ups made before it.
  /// @return true when a stop was requested.
  bool pause_for(std::chrono::steady_clock::duration duration);

 private:
  friend class WorkerThread;

  /// Sets the stop request; true for the first request.
  bool request_stop();
  void wake();
  void mark_finished();
  /// Waits at most `limit` for the body to return (no limit when empty); true when it has.
  bool wait_finished(std::optional<std::chrono::steady_clock::duration> limit);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;      // guarded by mutex_
  bool woken_ = false;     // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
};

/// Owns at most one worker thread at a time. Not copyable or movable (the body usually refers
/// to the object that holds its worker).
class WorkerThread {
 public:
  using Body = std::function<void(WorkerContext&)>;

  WorkerThread() = default;
  /// Stops the thread and waits for it (`stop()`).
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  /// Runs `body` on a new thread. A thread started before is stopped and joined first
  /// (`stop()`), and so is one that another thread starts meanwhile, so that the new body starts
  /// with a fresh context and one run is held at a time. A `start()` during another thread's
  /// `stop()` therefore waits for the run that the stop asked to end; the run it then begins is
  /// not that stop's to wait for.
  /// @param name     thread name the operating system shows (its first 15 characters);
  ///                 none when empty
  /// @param on_stop  called by the first `request_stop()` of this run, on the requesting thread
  ///                 and without any lock held, to wake a body blocked outside `pause_for`
  /// @throw std::system_error when the thread cannot be started (nothing runs then).
  void start(Body body, std::string name = {}, std::function<void()> on_stop = {});

  /// Asks the body to end: `stop_requested()` turns true, a pause ends, `on_stop` is called
  /// (once per run). Does not wait. Does nothing when no thread was started.
  void request_stop();

  /// Ends the body's current pause, or its next one when it is not pausing. Does nothing when
  /// no thread was started.
  void wake();

  /// Waits at most `limit` for the body of the run held at the call to return and then joins
  /// its thread.
  /// @return true when no thread is left to wait for (it ended, or none was started); false
  ///         when the body still runs after `limit`, or when called from the worker's own
  ///         thread.
  bool join_for(std::chrono::steady_clock::duration limit);

  /// Waits for the body of the run held at the call to return and joins its thread; from the
  /// worker's own thread, detaches it instead. Does not request a stop.
  void join();

  /// `request_stop()` and `join()` of one run, the one held at the call: it never waits for a
  /// run that another thread starts meanwhile. When several calls wait for the same run, one of
  /// them joins its thread and the others return once its body has returned.
  void stop();

  /// True from `start()` until the body has returned.
  [[nodiscard]] bool running() const;

 private:
  // The run held now (empty when none).
  std::shared_ptr<WorkerContext> held() const;
  // Asks the run held now to stop and returns it.
  std::shared_ptr<WorkerContext> request_stop_of_held();
  // Waits (at most `limit`) for `context`'s body and joins its thread if it is still held.
  bool wait_and_join(const std::shared_ptr<WorkerContext>& context,
                     std::optional<std::chrono::steady_clock::duration> limit);

  mutable std::mutex mutex_;
  std::shared_ptr<WorkerContext> context_;  // guarded by mutex_; empty when no thread is held
  std::function<void()> on_stop_;           // guarded by mutex_
  std::thread thread_;                      // guarded by mutex_
};

}  // namespace hand::core
