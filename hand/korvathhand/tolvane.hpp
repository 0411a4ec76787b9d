#pragma once
/// @file
/// Whole-hand state of the second hand family: the sixteen states, the fixed table of allowed
/// changes, the history record and the state machine.
///
/// @code
///   using namespace hand::korvathhand::tolvane;
///   HandStateMachine machine;                       // UNINITIALIZED, one history entry
///   machine.register_state_callback(HandState::ERROR, [](HandState) { /* ... */ });
///   machine.transition_to(HandState::INITIALIZING);  // true
///   machine.transition_to(HandState::READY);         // false: not allowed from INITIALIZING
/// @endcode
///
/// Log lines go to the logging manager's logger "hand.korvathhand.tolvane".

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/core/callback_registry.hpp"
#include "hand/core/record.hpp"

namespace hand::korvathhand::tolvane {

/// Local wall-clock date-time with microsecond resolution.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// The current wall-clock time, truncated to microseconds.
Timestamp now_timestamp();

/// Whole-hand state. Each member's value is its name in lower case (`to_value`).
enum class HandState : std::uint8_t {
  UNINITIALIZED,
  INITIALIZING,
  INITIALIZED,
  DISCONNECTED,
  CONNECTING,
  CONNECTED,
  NOT_READY,
  READY,
  IDLE,
  RUNNING,
  MOVING,
  EMERGENCY_STOP,
  ERROR,
  WARNING,
  MAINTENANCE,
  CALIBRATING,
};

/// Number of `HandState` members.
inline constexpr std::size_t kHandStateCount = 16;

/// Every member in declaration order.
inline constexpr std::array<HandState, kHandStateCount> kAllHandStates{
    HandState::UNINITIALIZED, HandState::INITIALIZING, HandState::INITIALIZED, HandState::DISCONNECTED,
    HandState::CONNECTING,    HandState::CONNECTED,    HandState::NOT_READY,   HandState::READY,
    HandState::IDLE,          HandState::RUNNING,      HandState::MOVING,      HandState::EMERGENCY_STOP,
    HandState::ERROR,         HandState::WARNING,      HandState::MAINTENANCE, HandState::CALIBRATING};

/// Member name, e.g. "EMERGENCY_STOP"; "" for a value that is no member.
std::string_view name(HandState state) noexcept;

/// Member value, e.g. "emergency_stop" (the text written into log lines and state
/// information); "" for a value that is no member.
std::string_view to_value(HandState state) noexcept;

/// The member whose value is `value` ("ready" -> `HandState::READY`).
/// @throw std::invalid_argument "'<value>' is not a valid HandState" for any other text.
HandState from_value(std::string_view value);

/// A set of states (a row of the transition table).
using HandStateSet = std::set<HandState>;

/// The fixed table of allowed whole-hand state changes. Only class-level members.
/// @note The table is constant; every member may be used from any thread.
class StateTransition {
 public:
  StateTransition() = delete;

  /// The table: every state mapped to the states it may change into (16 rows, 50 changes,
  /// no row holds its own state). Built on first use, never changed afterwards.
  static const std::map<HandState, HandStateSet>& ALLOWED_TRANSITIONS();

  /// True when `to_state` is in the row of `from_state`; false for a `from_state` without row.
  static bool is_transition_allowed(HandState from_state, HandState to_state);

  /// The row of `state` itself (callers only read it); an empty set for a value without row.
  static const HandStateSet& get_allowed_transitions(HandState state);
};

/// One entry of a state machine's history.
struct StateHistory {
  HandState state;                                 ///< the state that was entered
  Timestamp timestamp;                             ///< when the entry was made (local wall clock)
  std::optional<std::string> reason{};             ///< why the state was entered
  core::Record metadata = core::Record::object();  ///< extra data given by the requester

  bool operator==(const StateHistory&) const = default;
};

/// Called with the state entered.
using StateCallback = std::function<void(HandState state)>;
/// Called with the state left and the state entered.
using TransitionCallback = std::function<void(HandState from_state, HandState to_state)>;

/// Whole-hand state machine of one second-family hand.
///
/// Starts in `UNINITIALIZED` with one history entry (reason "初始化"), accepts a requested
/// change only when `StateTransition` allows it, remembers the previous state, keeps the newest
/// `kMaxHistory` history entries, runs the callbacks registered for the state entered and for
/// the pair of states, and logs every change.
///
/// @note Thread-safe: every member may be called from any thread. An internal lock guards the
/// state, the history and the tables of callback lists; each list (a `core::CallbackRegistry`)
/// has a lock of its own. No lock is held while a callback runs, so a callback may call the
/// machine again (a nested `transition_to` is decided and logged on its own) or register more
/// callbacks (one registered for the state or pair being walked runs in that walk). Callbacks
/// run on the thread that requests the change, before `transition_to` returns; when two threads
/// change the state at the same time, each change is decided and recorded whole, but the
/// callbacks of the two changes may run interleaved, one callable on both threads at once. Not
/// copyable or movable.
class HandStateMachine {
 public:
  /// Most history entries kept; the oldest drop out beyond it.
  static constexpr std::size_t kMaxHistory = 1000;

  /// A machine in `UNINITIALIZED` with the history entry (UNINITIALIZED, "初始化"). Logs nothing.
  HandStateMachine();
  HandStateMachine(const HandStateMachine&) = delete;
  HandStateMachine& operator=(const HandStateMachine&) = delete;

  /// The current state.
  HandState current_state() const;
  /// The state before the last accepted change or reset; none before the first.
  std::optional<HandState> previous_state() const;

  /// Requests a change to `new_state`.
  ///
  /// - Already in `new_state`: debug line "状态已经是 <value>，无需转换", true, nothing changes.
  /// - Not allowed by the table: warning line "不允许的状态转换: <from> -> <to>", false,
  ///   nothing changes.
  /// - Otherwise: the previous state becomes the old state, the current state `new_state`, a
  ///   history entry is added, the state callbacks of `new_state` and then the transition
  ///   callbacks of (old, new) run (a callback that throws is logged as an error and the next
  ///   one runs), an info line "状态转换: <from> -> <to>" (with " (<reason>)" for a non-empty
  ///   reason) is written, and the result is true.
  ///
  /// @param metadata a map stored (as a copy) in the history entry; absent or empty gives a new
  ///        empty map.
  /// @throw hand::core::TypeError when `metadata` is given and is not a map (nothing changes).
  bool transition_to(HandState new_state, std::optional<std::string> reason = std::nullopt,
                     std::optional<core::Record> metadata = std::nullopt);

  /// Requests a change to `new_state` unless the current state is one of `unless_in`, decided
  /// under the same lock as the change itself, so that no change made on another thread in
  /// between is overwritten. When the current state is listed: false, nothing changes, nothing
  /// is logged and no callback runs. Otherwise exactly `transition_to`.
  /// @throw hand::core::TypeError when `metadata` is given and is not a map (nothing changes).
  bool transition_to_unless(HandState new_state, std::span<const HandState> unless_in,
                            std::optional<std::string> reason = std::nullopt,
                            std::optional<core::Record> metadata = std::nullopt);

  /// Appends `callback` to the callbacks of `state` (the same callable twice runs twice).
  void register_state_callback(HandState state, StateCallback callback);
  /// Appends `callback` to the callbacks of the pair (`from_state`, `to_state`); any pair is
  /// accepted, also one the table refuses (its callbacks then never run).
  void register_transition_callback(HandState from_state, HandState to_state, TransitionCallback callback);

  /// A copy of the history, oldest first. Without a limit or with 0: every entry; with n > 0:
  /// the newest n (all when fewer); with -n: every entry except the n oldest.
  std::vector<StateHistory> get_state_history(std::optional<long long> limit = std::nullopt) const;

  /// True when the current state is one of `states`; false for none.
  bool is_in_state(std::span<const HandState> states) const;
  /// `is_in_state(a, b, ...)`: true when the current state is one of the arguments.
  template <typename... S>
  requires(std::same_as<S, HandState>&&...) bool is_in_state(S... states) const {
    const std::array<HandState, sizeof...(S)> list{states...};
    return is_in_state(std::span<const HandState>(list));
  }

  /// `StateTransition::is_transition_allowed(current_state(), state)`; false for the current
  /// state itself.
  bool can_transition_to(HandState state) const;
  /// `StateTransition::get_allowed_transitions(current_state())`.
  const HandStateSet& get_allowed_transitions() const;

  /// Returns to `UNINITIALIZED` whatever the table says: the previous state becomes the
  /// current one, a history entry (UNINITIALIZED, "状态机重置") is added and the info line
  /// "状态机已重置到初始状态" is written. Runs no callback; keeps callbacks and history.
  void reset();

  /// A new map: "current_state", "previous_state" (value text or null),
  /// "allowed_transitions" (list of value texts, in declaration order), "history_count",
  /// "last_transition" ({"state", "timestamp" as ISO 8601 text, "reason" text or null}).
  core::Record get_state_info() const;

 private:
  // Appends one entry (under the lock) and drops the oldest beyond kMaxHistory.
  void add_state_history_locked(HandState state, std::optional<std::string> reason,
                                std::optional<core::Record> metadata);
  // `transition_to`, refused without a line while the current state is in `unless_in`.
  bool request_change(HandState new_state, std::span<const HandState> unless_in, std::optional<std::string> reason,
                      std::optional<core::Record> metadata);
  void trigger_state_callbacks(HandState state);
  void trigger_transition_callbacks(HandState from_state, HandState to_state);

  mutable std::mutex mutex_;
  HandState current_state_ = HandState::UNINITIALIZED;
  std::optional<HandState> previous_state_;
  std::deque<StateHistory> state_history_;
  // A list is made by its first registration and never erased (walks use it without mutex_).
  std::map<HandState, core::CallbackRegistry<HandState>> state_callbacks_;
  std::map<std::pair<HandState, HandState>, core::CallbackRegistry<HandState, HandState>> transition_callbacks_;
};

}  // namespace hand::korvathhand::tolvane
