// Whole-hand state machine of the second hand family.
#include "hand/korvathhand/tolvane.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/enum_table.hpp"
#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::korvathhand::tolvane {

namespace {

// Tracks the state of one whole hand as a guarded state machine. A fixed table lists which states
// each state may move to. `request_change` checks and applies a move in one locked step, then runs
// the callbacks registered for the new state and for the exact (from, to) pair, and finally logs.
// Callbacks run without the lock, so they may call back into the machine. Every accepted move, the
// constructor and `reset` append to a history capped at `kMaxHistory`, dropping the oldest entries
// first.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = hand::lurvo::get_logger("hand.korvathhand.tolvane");
  return log;
}

// Members with their names and values (the name in lower case), in declaration order.
constexpr auto kHandStates = core::make_enum_table<HandState, std::string_view>(
    "HandState", {
                     {HandState::UNINITIALIZED, "UNINITIALIZED", "uninitialized"},
                     {HandState::INITIALIZING, "INITIALIZING", "initializing"},
                     {HandState::INITIALIZED, "INITIALIZED", "initialized"},
                     {HandState::DISCONNECTED, "DISCONNECTED", "disconnected"},
                     {HandState::CONNECTING, "CONNECTING", "connecting"},
                     {HandState::CONNECTED, "CONNECTED", "connected"},
                     {HandState::NOT_READY, "NOT_READY", "not_ready"},
                     {HandState::READY, "READY", "ready"},
                     {HandState::IDLE, "IDLE", "idle"},
                     {HandState::RUNNING, "RUNNING", "running"},
                     {HandState::MOVING, "MOVING", "moving"},
                     {HandState::EMERGENCY_STOP, "EMERGENCY_STOP", "emergency_stop"},
                     {HandState::ERROR, "ERROR", "error"},
                     {HandState::WARNING, "WARNING", "warning"},
                     {HandState::MAINTENANCE, "MAINTENANCE", "maintenance"},
                     {HandState::CALIBRATING, "CALIBRATING", "calibrating"},
                 });
// Fails the build unless the table lists exactly the members of `kAllHandStates` in the same
// order, so names and values never drift from the declared list.
static_assert(kHandStates.members() == kAllHandStates);

// The callback list of `key` in `table`, made on first use (the table is guarded by `mutex`; a
// list, once made, stays where it is and guards itself).
template <typename Table>
typename Table::mapped_type& list_for(std::mutex& mutex, Table& table, const typename Table::key_type& key) {
  std::lock_guard lock(mutex);
  // `operator[]` inserts an empty list for a key seen the first time; the caller's `add` then runs
  // after the lock is released.
  return table[key];
}

// Calls the callbacks of `key` in `table` with `args...`, without `mutex`; a failure is logged
// after `prefix` and the next callback runs.
template <typename Table, typename... Args>
void call_list(std::mutex& mutex, Table& table, const typename Table::key_type& key, std::string_view prefix,
               Args... args) {
  // Only the lookup holds the lock. The callbacks run after it is released, so one that calls
  // `current_state` or `transition_to` does not block on the non-recursive `std::mutex`.
  typename Table::mapped_type* callbacks = nullptr;
  {
    std::lock_guard lock(mutex);
    const auto list = table.find(key);
    // Uses `find`, not `operator[]`, so firing an event nobody registered for creates no empty
    // list.
    if (list == table.end()) return;
    callbacks = &list->second;
  }
  callbacks->call_all(
      [prefix](std::exception_ptr failure) { logger()->error("{}{}", prefix, core::exception_text(failure)); },
      args...);
}

}  // namespace

// Wall-clock time truncated to microseconds; it can jump if the system clock is adjusted.
Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string_view name(HandState state) noexcept { return kHandStates.name(state); }

std::string_view to_value(HandState state) noexcept { return kHandStates.to_value(state); }

HandState from_value(std::string_view value) { return kHandStates.from_value(value); }

// ---------------------------------------------------------------------------------------
// StateTransition

const std::map<HandState, HandStateSet>& StateTransition::ALLOWED_TRANSITIONS() {
  using S = HandState;
  // Built once on first call; the C++ rules for function-local statics make that first call
  // thread-safe. Example: IDLE -> RUNNING is listed, RUNNING -> MOVING is not.
  static const std::map<HandState, HandStateSet> table{
      {S::UNINITIALIZED, {S::INITIALIZING}},
      {S::INITIALIZING, {S::INITIALIZED, S::ERROR}},
      {S::INITIALIZED, {S::CONNECTING, S::UNINITIALIZED}},
      {S::DISCONNECTED, {S::CONNECTING}},
      {S::CONNECTING, {S::CONNECTED, S::ERROR, S::DISCONNECTED}},
      {S::CONNECTED, {S::NOT_READY, S::READY, S::ERROR, S::DISCONNECTED}},
      {S::NOT_READY, {S::READY, S::ERROR, S::CONNECTED}},
      {S::READY, {S::IDLE, S::ERROR, S::WARNING, S::NOT_READY}},
      {S::IDLE, {S::RUNNING, S::MOVING, S::EMERGENCY_STOP, S::ERROR, S::WARNING, S::READY}},
      {S::RUNNING, {S::IDLE, S::EMERGENCY_STOP, S::ERROR, S::WARNING}},
      {S::MOVING, {S::IDLE, S::RUNNING, S::EMERGENCY_STOP, S::ERROR, S::WARNING}},
      {S::EMERGENCY_STOP, {S::ERROR, S::WARNING, S::IDLE}},
      {S::ERROR, {S::UNINITIALIZED, S::WARNING, S::MAINTENANCE}},
      {S::WARNING, {S::READY, S::IDLE, S::ERROR, S::RUNNING}},
      {S::MAINTENANCE, {S::UNINITIALIZED, S::INITIALIZED}},
      {S::CALIBRATING, {S::READY, S::ERROR, S::WARNING}},
  };
  return table;
}

bool StateTransition::is_transition_allowed(HandState from_state, HandState to_state) {
  return get_allowed_transitions(from_state).contains(to_state);
}

const HandStateSet& StateTransition::get_allowed_transitions(HandState state) {
  // A static empty set, so the returned reference stays valid even for a state that has no row.
  static const HandStateSet empty;
  const auto& table = ALLOWED_TRANSITIONS();
  const auto row = table.find(state);
  return row == table.end() ? empty : row->second;
}

// ---------------------------------------------------------------------------------------
// HandStateMachine

HandStateMachine::HandStateMachine() {
  std::lock_guard lock(mutex_);
  // The lock meets the `_locked` precondition of the history helper.
  add_state_history_locked(HandState::UNINITIALIZED, "初始化", std::nullopt);
}

HandState HandStateMachine::current_state() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

std::optional<HandState> HandStateMachine::previous_state() const {
  std::lock_guard lock(mutex_);
  return previous_state_;
}

bool HandStateMachine::transition_to(HandState new_state, std::optional<std::string> reason,
                                     std::optional<core::Record> metadata) {
  return request_change(new_state, {}, std::move(reason), std::move(metadata));
}

bool HandStateMachine::transition_to_unless(HandState new_state, std::span<const HandState> unless_in,
                                            std::optional<std::string> reason, std::optional<core::Record> metadata) {
  return request_change(new_state, unless_in, std::move(reason), std::move(metadata));
}

bool HandStateMachine::request_change(HandState new_state, std::span<const HandState> unless_in,
                                      std::optional<std::string> reason, std::optional<core::Record> metadata) {
  // A metadata value that is absent, null or a map passes. Any other kind throws before the state
  // is read, so nothing changes.
  if (metadata && !metadata->is_null() && !metadata->is_object()) {
    throw core::TypeError(fmt::format("metadata: a map is required, got {}", metadata->type_name()));
  }
  enum class Outcome { kUnless, kSame, kRefused, kAccepted };
  Outcome outcome = Outcome::kAccepted;
  HandState old_state;
  {
    std::lock_guard lock(mutex_);
    old_state = current_state_;
    // Precedence is unless-list, then same state, then the table. A current state listed in
    // `unless_in` returns false even when `new_state` equals it.
    if (std::find(unless_in.begin(), unless_in.end(), old_state) != unless_in.end()) {
      outcome = Outcome::kUnless;
    } else if (new_state == old_state) {
      // Same state counts as success but adds no history entry and fires no callbacks.
      outcome = Outcome::kSame;
    } else if (!StateTransition::is_transition_allowed(old_state, new_state)) {
      outcome = Outcome::kRefused;
    } else {
      // `previous_state_` moves only on an accepted change, in the same locked step as the check,
      // so two racing requests cannot both pass on the same old state.
      previous_state_ = old_state;
      current_state_ = new_state;
      add_state_history_locked(new_state, reason, std::move(metadata));
    }
  }
  // The unless case fails silently, unlike a refused move, which logs a warning.
  if (outcome == Outcome::kUnless) return false;
  if (outcome == Outcome::kSame) {
    logger()->debug("状态已经是 {}，无需转换", to_value(new_state));
    return true;
  }
  if (outcome == Outcome::kRefused) {
    logger()->warn("不允许的状态转换: {} -> {}", to_value(old_state), to_value(new_state));
    return false;
  }
  // Runs state callbacks before transition callbacks, with the states captured under the lock.
  // Another thread may already have moved the machine on by the time they run.
  trigger_state_callbacks(new_state);
  trigger_transition_callbacks(old_state, new_state);
  // An empty reason logs like none, though the history keeps it as given.
  if (reason && !reason->empty()) {
    logger()->info("状态转换: {} -> {} ({})", to_value(old_state), to_value(new_state), *reason);
  } else {
    logger()->info("状态转换: {} -> {}", to_value(old_state), to_value(new_state));
  }
  return true;
}

void HandStateMachine::add_state_history_locked(HandState state, std::optional<std::string> reason,
                                                std::optional<core::Record> metadata) {
  StateHistory entry{.state = state, .timestamp = now_timestamp(), .reason = std::move(reason)};
  // Stores metadata only when it is a non-empty map; null and `{}` leave the entry without
  // metadata.
  if (metadata && metadata->is_object() && !metadata->empty()) entry.metadata = std::move(*metadata);
  // After the push, the oldest entries are dropped until at most `kMaxHistory` remain.
  state_history_.push_back(std::move(entry));
  while (state_history_.size() > kMaxHistory) state_history_.pop_front();
}

void HandStateMachine::register_state_callback(HandState state, StateCallback callback) {
  list_for(mutex_, state_callbacks_, state).add(std::move(callback));
}

void HandStateMachine::register_transition_callback(HandState from_state, HandState to_state,
                                                    TransitionCallback callback) {
  // A transition callback fires only for this exact ordered pair, not for other moves into
  // `to_state`.
  list_for(mutex_, transition_callbacks_, {from_state, to_state}).add(std::move(callback));
}

void HandStateMachine::trigger_state_callbacks(HandState state) {
  call_list(mutex_, state_callbacks_, state, "状态回调执行错误: ", state);
}

void HandStateMachine::trigger_transition_callbacks(HandState from_state, HandState to_state) {
  call_list(mutex_, transition_callbacks_, {from_state, to_state}, "转换回调执行错误: ", from_state, to_state);
}

std::vector<StateHistory> HandStateMachine::get_state_history(std::optional<long long> limit) const {
  std::lock_guard lock(mutex_);
  const auto size = static_cast<long long>(state_history_.size());
  long long first = 0;  // the slice history[-limit:]
  // Example with 10 entries: limit 3 gives first = 7 (the newest 3); limit -3 gives first = 3 (7
  // entries); limit -20 gives first = 10 (empty); limit 20, 0 or none gives all 10.
  if (limit && *limit > 0) {
    first = *limit >= size ? 0 : size - *limit;
  } else if (limit && *limit < 0) {
    // -limit without overflow: every entry except the |limit| oldest.
    first = *limit < -size ? size : -*limit;
  }
  // Copies while locked, so the caller gets a snapshot that later transitions do not touch.
  return {state_history_.begin() + first, state_history_.end()};
}

bool HandStateMachine::is_in_state(std::span<const HandState> states) const {
  // Reads the state once; an empty `states` gives false, and the answer may be stale as soon as it
  // returns.
  const HandState current = current_state();
  for (HandState state : states) {
    if (state == current) return true;
  }
  return false;
}

// Only advisory: a following `transition_to` can still be refused if another thread changes the
// state first.
bool HandStateMachine::can_transition_to(HandState state) const {
  return StateTransition::is_transition_allowed(current_state(), state);
}

// Refers to the static table row, valid for the life of the program; it does not follow later
// state changes.
const HandStateSet& HandStateMachine::get_allowed_transitions() const {
  return StateTransition::get_allowed_transitions(current_state());
}

void HandStateMachine::reset() {
  {
    std::lock_guard lock(mutex_);
    // Bypasses the table: any state, UNINITIALIZED included, goes to UNINITIALIZED, adds a history
    // entry and fires no callbacks.
    previous_state_ = current_state_;
    current_state_ = HandState::UNINITIALIZED;
    add_state_history_locked(HandState::UNINITIALIZED, "状态机重置", std::nullopt);
  }
  logger()->info("状态机已重置到初始状态");
}

core::Record HandStateMachine::get_state_info() const {
  std::lock_guard lock(mutex_);
  core::Record info = core::Record::object();
  info["current_state"] = to_value(current_state_);
  info["previous_state"] = previous_state_ ? core::Record(to_value(*previous_state_)) : core::Record(nullptr);
  core::Record allowed = core::Record::array();
  for (HandState state : StateTransition::get_allowed_transitions(current_state_)) {
    allowed.push_back(to_value(state));
  }
  info["allowed_transitions"] = std::move(allowed);
  // Counts the retained entries, so it never exceeds `kMaxHistory`.
  info["history_count"] = state_history_.size();
  // `back()` needs a non-empty history. The constructor's entry provides one as long as
  // `kMaxHistory` is at least 1.
  const StateHistory& last = state_history_.back();
  core::Record transition = core::Record::object();
  transition["state"] = to_value(last.state);
  transition["timestamp"] = core::iso_time(last.timestamp);
  transition["reason"] = last.reason ? core::Record(*last.reason) : core::Record(nullptr);
  info["last_transition"] = std::move(transition);
  return info;
}

}  // namespace hand::korvathhand::tolvane
