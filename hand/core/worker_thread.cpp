#include "hand/core/worker_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "hand/core/internal/duration.hpp"

namespace hand::core {

namespace {

// Waits no longer than the longest wait of the time rules, so that the clock arithmetic of the
// condition variable cannot overflow.
std::chrono::steady_clock::duration bounded(std::chrono::steady_clock::duration duration) {
  return std::min(duration, seconds_to_duration(kLongestWaitSeconds));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WorkerContext

bool WorkerContext::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool WorkerContext::pause_for(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bounded(duration), [this] { return stop_ || woken_; });
  woken_ = false;
  return stop_;
}

bool WorkerContext::request_stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    stop_ = true;
  }
  changed_.notify_all();
  return true;
}

void WorkerContext::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void WorkerContext::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool WorkerContext::wait_finished(std::optional<std::chrono::steady_clock::duration> limit) {
  std::unique_lock lock(mutex_);
  const auto finished = [this] { return finished_; };
  if (!limit) {
    changed_.wait(lock, finished);
    return true;
  }
  return changed_.wait_for(lock, bounded(*limit), finished);
}

// ---------------------------------------------------------------------------------------------
// WorkerThread

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::start(Body body, std::string name, std::function<void()> on_stop) {
  while (true) {
    stop();
    std::lock_guard lock(mutex_);
    if (context_) continue;  // another start() came first: stop that one too
    auto context = std::make_shared<WorkerContext>();
    thread_ = std::thread([context, body = std::move(body), name = std::move(name)]() mutable {
      if (!name.empty()) {
        const std::string os_name = name.substr(0, 15);  // the system keeps 15 characters
        ::pthread_setname_np(::pthread_self(), os_name.c_str());
      }
      body(*context);
      body = nullptr;  // what the body holds is released before a join reports it ended
      context->mark_finished();
    });
    context_ = std::move(context);
    on_stop_ = std::move(on_stop);
    return;
  }
}

void WorkerThread::request_stop() { (void)request_stop_of_held(); }

std::shared_ptr<WorkerContext> WorkerThread::request_stop_of_held() {
  std::shared_ptr<WorkerContext> context;
  std::function<void()> on_stop;
  {
    std::lock_guard lock(mutex_);
    context = context_;
    on_stop = on_stop_;
  }
  if (context && context->request_stop() && on_stop) on_stop();
  return context;
}

std::shared_ptr<WorkerContext> WorkerThread::held() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void WorkerThread::wake() {
  if (const auto context = held()) context->wake();
}

bool WorkerThread::join_for(std::chrono::steady_clock::duration limit) { return wait_and_join(held(), limit); }

void WorkerThread::join() { wait_and_join(held(), std::nullopt); }

// The wait is for the run that was asked to stop: a start() on another thread meanwhile stops
// and joins that run before it begins its own, which is not this stop's to wait for.
void WorkerThread::stop() { wait_and_join(request_stop_of_held(), std::nullopt); }

bool WorkerThread::running() const {
  const auto context = held();
  if (!context) return false;
  std::lock_guard lock(context->mutex_);
  return !context->finished_;
}

bool WorkerThread::wait_and_join(const std::shared_ptr<WorkerContext>& context,
                                 std::optional<std::chrono::steady_clock::duration> limit) {
  if (!context) return true;
  {
    std::lock_guard lock(mutex_);
    // While a body runs, only its own thread can let its run go: a run no longer held here is
    // not this thread's.
    if (context_ == context && thread_.get_id() == std::this_thread::get_id()) {
      // Called by the body (through a callback): it cannot wait for itself.
      if (limit) return false;
      thread_.detach();
      context_.reset();
      on_stop_ = nullptr;
      return true;
    }
  }
  if (!context->wait_finished(limit)) return false;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (context_ == context) {
      thread = std::move(thread_);
      context_.reset();
      on_stop_ = nullptr;
    }
  }
  if (thread.joinable()) thread.join();  // the body has returned: the thread ends at once
  return true;
}

}  // namespace hand::core
