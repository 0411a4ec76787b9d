#pragma once
/// @file
/// A thread-safe list of callbacks with handles: register, unregister, call them all.
///
/// @code
///   hand::core::CallbackRegistry<int, const std::string&> callbacks;
///   const auto id = callbacks.add([](int n, const std::string& text) { /* ... */ });
///   callbacks.call_all([](std::exception_ptr failure) { /* log it */ }, 3, "three");
///   callbacks.remove(id);  // returns once no call of it is under way on another thread
/// @endcode

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace hand::core {

/// Callbacks taking `Args...`, kept in registration order, each under a handle of its own.
///
/// What it guarantees:
/// - **Order.** `call_all` calls the registered callbacks one after the other in registration
///   order, on the calling thread. The walk goes up to the current end of the list: a callback
///   registered while a walk is under way (by a callback of the walk, or on another thread) is
///   called in that walk too, one removed before the walk reaches it is not.
/// - **No lock held while a callback runs.** The registry's lock is taken only to pick the next
///   callback and to book its call, so a callback may use the registry again: add, remove, clear,
///   call all (a nested walk).
/// - **Failures go to the owner.** An exception thrown by a callback (an empty callable throws
///   `std::bad_function_call`) is caught and handed to the owner's `on_error` with
///   `std::current_exception()`, and the walk goes on with the next callback. `on_error` runs
///   while the call still counts as under way (a removal waits for it too). Whatever `on_error`
///   throws (it may rethrow) leaves `call_all` and ends the walk; the registry stays consistent.
/// - **Unregistering waits out calls under way.** `remove`, `clear`, `replace_all` and the
///   destructor return only once no call of a callback they unregistered is under way on another
///   thread (its `on_error` included); afterwards that callback is never called again, so
///   whatever it uses may go. A callback the calling thread is itself inside (it unregisters
///   itself, or a callback further up its own stack, from within) is not waited for - that
///   would never end: the call returns normally and the callback is not called again, and its
///   calls under way on other threads end on their own. Unregistered callables are destroyed
///   without the lock, once their last call has ended.
/// - **Destruction from within a callback.** A walk keeps the registry's shared state alive,
///   so the registry (and its owner) may be destroyed by one of its own callbacks: the walk then
///   finds nothing more to call and `call_all` returns without touching the registry object.
///   The owner must then not touch itself after `call_all` either, and its `on_error` must not
///   use it. A walk under way on another thread when the registry is destroyed ends likewise,
///   after the call it is in (which the destructor waits out).
///
/// @note Thread-safe: every member may be called from any thread, also from a callback. A
/// callback is called as registered, not as a copy: when several threads walk at once, one
/// callable may run on several threads at the same time. Two callbacks that unregister each other
/// while both run on different threads wait for each other forever, as two threads taking two
/// locks in opposite order do; likewise a removal made while holding a lock that the callback
/// being removed takes. Not copyable or movable.
template <typename... Args>
class CallbackRegistry {
  static_assert((!std::is_rvalue_reference_v<Args> && ...),
                "every callback receives the same arguments: rvalue references are not allowed");

 public:
  using Callback = std::function<void(Args...)>;
  /// Handle of one registration: never 0, never given twice by one registry.
  using Id = std::uint64_t;

  CallbackRegistry() : state_(std::make_shared<State>()) {}
  /// `clear()`: waits out the calls under way on other threads.
  ~CallbackRegistry() { clear(); }
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  /// Appends `callback`, stored as given (no check: an empty one fails when called, the same
  /// callable twice gives two registrations), and returns its handle.
  Id add(Callback callback) {
    std::lock_guard lock(state_->mutex);
    return add_locked(*state_, std::move(callback));
  }

  /// Unregisters the callback `id` and waits out its calls under way on other threads (see the
  /// class notes); an unknown handle does nothing. A handle removed before whose calls are still
  /// under way (it removed itself from within) is waited out the same way.
  /// @return true when the callback was registered until this call.
  bool remove(Id id) {
    State& state = *state_;
    std::vector<Callback> doomed;  // destroyed after the lock is released
    std::unique_lock lock(state.mutex);
    const auto found = state.entries.find(id);
    if (found == state.entries.end()) return false;
    const bool was_registered = !found->second.removed;
    std::vector<Id> busy;
    unregister_locked(state, found, doomed, busy);
    wait_until_gone_locked(state, lock, busy);
    return was_registered;
  }

  /// Unregisters every callback and waits out their calls under way on other threads (see the
  /// class notes).
  void clear() {
    State& state = *state_;
    std::vector<Callback> doomed;
    std::unique_lock lock(state.mutex);
    std::vector<Id> busy;
    unregister_all_locked(state, doomed, busy);
    wait_until_gone_locked(state, lock, busy);
  }

  /// In one step unregisters every callback and registers `callback` (a slot that holds one
  /// callback: no call finds the registry empty in between), then waits out the calls of the
  /// unregistered ones under way on other threads (see the class notes).
  /// @return the handle of `callback`.
  Id replace_all(Callback callback) {
    State& state = *state_;
    std::vector<Callback> doomed;
    std::unique_lock lock(state.mutex);
    std::vector<Id> busy;
    unregister_all_locked(state, doomed, busy);
    const Id id = add_locked(state, std::move(callback));
    wait_until_gone_locked(state, lock, busy);
    return id;
  }

  /// The number of registered callbacks.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->registered;
  }
  /// True when no callback is registered.
  bool empty() const { return size() == 0; }

  /// Calls every registered callback with `args...`, in registration order, on the calling
  /// thread, without the registry's lock (see the class notes for callbacks added or removed
  /// meanwhile). A callback that throws is followed by `on_error(std::current_exception())`,
  /// then the next callback runs.
  template <typename OnError>
  void call_all(OnError&& on_error, Args... args) {
    const std::shared_ptr<State> state = state_;  // outlives the registry if a callback ends it
    const std::thread::id self = std::this_thread::get_id();
    Id last = 0;
    for (;;) {
      Entry* entry = nullptr;
      {
        std::lock_guard lock(state->mutex);
        auto next = state->entries.upper_bound(last);
        while (next != state->entries.end() && next->second.removed) ++next;
        if (next == state->entries.end()) return;
        last = next->first;
        entry = &next->second;
        entry->callers.push_back(self);
      }
      // The entry stays in the map (its address with it) while this call is booked on it.
      const CallEnd end_of_call{*state, last, self};
      try {
        entry->callback(args...);
      } catch (...) {
        std::invoke(on_error, std::current_exception());
      }
    }
  }

 private:
  struct Entry {
    Callback callback;
    std::vector<std::thread::id> callers;  // one element per call under way (a thread twice when nested)
    bool removed = false;                  // unregistered; erased when its last call ends
  };
  struct State {
    std::mutex mutex;
    std::condition_variable gone;  // an unregistered entry was erased by its last caller
    std::map<Id, Entry> entries;   // ascending id = registration order
    Id next_id = 1;
    std::size_t registered = 0;
  };
  using Iterator = typename std::map<Id, Entry>::iterator;

  // Ends one booked call: the last call of an unregistered entry erases it and wakes the
  // waiting removals; its callable is destroyed after the lock is released.
  struct CallEnd {
    State& state;
    Id id;
    std::thread::id caller;
    CallEnd(State& s, Id i, std::thread::id c) : state(s), id(i), caller(c) {}
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;
    ~CallEnd() {
      Callback doomed;
      std::lock_guard lock(state.mutex);
      const auto found = state.entries.find(id);
      auto& callers = found->second.callers;
      callers.erase(std::find(callers.begin(), callers.end(), caller));
      if (found->second.removed && callers.empty()) {
        doomed = std::move(found->second.callback);
        state.entries.erase(found);
        state.gone.notify_all();
      }
    }
  };

  static Id add_locked(State& state, Callback callback) {
    const Id id = state.next_id++;
    state.entries.emplace(id, Entry{std::move(callback), {}, false});
    ++state.registered;
    return id;
  }

  // Unregisters `entry` (when it still is registered). Without calls under way it is erased
  // at once and its callable moved to `doomed`; otherwise its id joins `busy` unless the
  // calling thread is one of its callers (that call cannot be waited for).
  static void unregister_locked(State& state, Iterator entry, std::vector<Callback>& doomed, std::vector<Id>& busy) {
    Entry& e = entry->second;
    if (!e.removed) {
      e.removed = true;
      --state.registered;
    }
    if (e.callers.empty()) {
      doomed.push_back(std::move(e.callback));
      state.entries.erase(entry);
      return;
    }
    const auto self = std::this_thread::get_id();
    if (std::find(e.callers.begin(), e.callers.end(), self) == e.callers.end()) {
      busy.push_back(entry->first);
    }
  }

  static void unregister_all_locked(State& state, std::vector<Callback>& doomed, std::vector<Id>& busy) {
    for (auto entry = state.entries.begin(); entry != state.entries.end();) {
      const auto next = std::next(entry);
      unregister_locked(state, entry, doomed, busy);
      entry = next;
    }
  }

  // Waits until every entry of `ids` has been erased by its last caller.
  static void wait_until_gone_locked(State& state, std::unique_lock<std::mutex>& lock, const std::vector<Id>& ids) {
    state.gone.wait(
        lock, [&] { return std::none_of(ids.begin(), ids.end(), [&](Id id) { return state.entries.contains(id); }); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace hand::core
