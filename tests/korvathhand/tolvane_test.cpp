// Tests of the second family's whole-hand state machine: states, the transition table, the
// history and the state machine's changes, callbacks and log lines.
#include "hand/korvathhand/tolvane.hpp"

#include <array>
#include <climits>
#include <map>
#include <queue>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "tests/korvathhand/tolvane_parrow_test_util.hpp"
#include "tests/support/process_settings.hpp"

namespace {

using namespace hand::korvathhand::tolvane;
using hand::testing::lines_of;
using hand::testing::LogCapture;
using S = HandState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Name of the state machine's logger. `lines_of` keeps only captured records from this logger, so
// lines that other modules log during a test never reach the comparisons.
const std::string kLogger = hand::testing::kTolvaneLogger;

// Builds the exact WARNING line the machine logs for a refused change, from the value strings of
// both states. For example, `warn_line("uninitialized", "ready")` ends in "uninitialized ->
// ready". The tests compare it whole against `lines_of` output.
std::string warn_line(std::string_view from, std::string_view to) {
  return kLogger + " - WARNING - 不允许的状态转换: " + std::string(from) + " -> " + std::string(to);
}

// Fixture for every test that captures log lines. Before each test it makes sure the private log
// folder and the DEBUG level of this logger are set, so even the DEBUG line for a same-state
// request can be asserted.
class TolvaneStateMachineTest : public ::testing::Test {
 protected:
  // Runs before every test, but `init_korvathhand_test_logging` guards its work with a
  // function-local static, so only the first call in the process changes any setting.
  void SetUp() override { hand::testing::init_korvathhand_test_logging(); }
};

// ---------------------------------------------------------------------------------------
// States

TEST(TolvaneHandStateEnum, NamesAndValuesInDeclarationOrder) {
  // One pair per state in declaration order. The first string is the enumerator's name and the
  // second is the value string that log lines and state-info records use.
  const std::vector<std::pair<std::string, std::string>> expected{{"UNINITIALIZED", "uninitialized"},
                                                                  {"INITIALIZING", "initializing"},
                                                                  {"INITIALIZED", "initialized"},
                                                                  {"DISCONNECTED", "disconnected"},
                                                                  {"CONNECTING", "connecting"},
                                                                  {"CONNECTED", "connected"},
                                                                  {"NOT_READY", "not_ready"},
                                                                  {"READY", "ready"},
                                                                  {"IDLE", "idle"},
                                                                  {"RUNNING", "running"},
                                                                  {"MOVING", "moving"},
                                                                  {"EMERGENCY_STOP", "emergency_stop"},
                                                                  {"ERROR", "error"},
                                                                  {"WARNING", "warning"},
                                                                  {"MAINTENANCE", "maintenance"},
                                                                  {"CALIBRATING", "calibrating"}};
  // ASSERT rather than EXPECT: with a wrong count, indexing `kAllHandStates[i]` below could run
  // past its end, so the test stops here.
  ASSERT_EQ(kAllHandStates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    // The enumerators are numbered 0 to 15 in declaration order, which is also what
    // `expected_allowed` relies on when it indexes a table row by state.
    EXPECT_EQ(static_cast<std::size_t>(kAllHandStates[i]), i);
    EXPECT_EQ(name(kAllHandStates[i]), expected[i].first);
    EXPECT_EQ(to_value(kAllHandStates[i]), expected[i].second);
    // `from_value` is the inverse of `to_value` for every state.
    EXPECT_EQ(from_value(expected[i].second), kAllHandStates[i]);
  }
  // `from_value` accepts only value strings. The upper-case name is refused with
  // `std::invalid_argument`, whose message quotes the input. If nothing is thrown, `ADD_FAILURE`
  // records it.
  try {
    from_value("READY");  // names are not values
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'READY' is not a valid HandState");
  }
  // A number outside the enumeration gets an empty string from both `name` and `to_value` instead
  // of an exception.
  EXPECT_EQ(name(static_cast<HandState>(99)), "");
  EXPECT_EQ(to_value(static_cast<HandState>(99)), "");
}

// ---------------------------------------------------------------------------------------
// Transition table

// The table typed in independently: row = from, one letter per target state in declaration
// order (U In Id Di Cg Cd N R I Ru M E Er W Ma Ca).
const std::map<HandState, std::string> kTable{
    //                   U I I D C C N R I R M E E W M C
    {S::UNINITIALIZED, "0100000000000000"}, {S::INITIALIZING, "0010000000001000"},
    {S::INITIALIZED, "1000100000000000"},   {S::DISCONNECTED, "0000100000000000"},
    {S::CONNECTING, "0001010000001000"},    {S::CONNECTED, "0001001100001000"},
    {S::NOT_READY, "0000010100001000"},     {S::READY, "0000001010001100"},
    {S::IDLE, "0000000101111100"},          {S::RUNNING, "0000000010011100"},
    {S::MOVING, "0000000011011100"},        {S::EMERGENCY_STOP, "0000000010001100"},
    {S::ERROR, "1000000000000110"},         {S::WARNING, "0000000111001000"},
    {S::MAINTENANCE, "1010000000000000"},   {S::CALIBRATING, "0000000100001100"},
};

// Reads the character at the target's index in the typed row of `from`. For example, the IDLE row
// "0000000101111100" has '1' at index 9, so IDLE -> RUNNING is expected to be allowed. `kTable.at`
// throws `std::out_of_range` for a state with no row, so only members may be passed.
bool expected_allowed(HandState from, HandState to) { return kTable.at(from)[static_cast<std::size_t>(to)] == '1'; }

// Checks all 256 ordered pairs against the typed table, then rebuilds each row as a set and
// compares it with the machine's own row.
TEST(TolvaneStateTransitionTable, EveryPairMatchesTheTable) {
  int allowed = 0;
  for (HandState from : kAllHandStates) {
    HandStateSet row;
    for (HandState to : kAllHandStates) {
      SCOPED_TRACE(std::string(name(from)) + " -> " + std::string(name(to)));
      // `SCOPED_TRACE` above names the pair, so a mismatch reports which transition disagrees.
      EXPECT_EQ(StateTransition::is_transition_allowed(from, to), expected_allowed(from, to));
      if (expected_allowed(from, to)) row.insert(to);
    }
    EXPECT_EQ(StateTransition::get_allowed_transitions(from), row) << name(from);
    // `get_allowed_transitions` hands back a reference into `ALLOWED_TRANSITIONS()` rather than a
    // copy, which the equal addresses prove.
    EXPECT_EQ(&StateTransition::get_allowed_transitions(from), &StateTransition::ALLOWED_TRANSITIONS().at(from))
        << "the row itself, not a copy";
    // Summing the row sizes gives 1+2+2+1+3+4+3+4+6+4+5+3+3+4+2+3 = 50, the total checked after
    // the loop.
    allowed += static_cast<int>(row.size());
    // No row allows a change to itself, and the CALIBRATING column is '0' in every row, so nothing
    // leads into CALIBRATING.
    EXPECT_FALSE(StateTransition::is_transition_allowed(from, from));
    EXPECT_FALSE(StateTransition::is_transition_allowed(from, S::CALIBRATING));
  }
  EXPECT_EQ(allowed, 50);
  // One row per state, 16 in all.
  EXPECT_EQ(StateTransition::ALLOWED_TRANSITIONS().size(), 16u);
  EXPECT_EQ(StateTransition::get_allowed_transitions(S::IDLE),
            (HandStateSet{S::RUNNING, S::MOVING, S::EMERGENCY_STOP, S::ERROR, S::WARNING, S::READY}));
  // A value that is no member has no row.
  const auto stray = static_cast<HandState>(42);
  // A value outside the enumeration has no row: its allowed set is empty and it is refused in both
  // directions, without throwing.
  EXPECT_TRUE(StateTransition::get_allowed_transitions(stray).empty());
  EXPECT_FALSE(StateTransition::is_transition_allowed(stray, S::READY));
  EXPECT_FALSE(StateTransition::is_transition_allowed(S::READY, stray));
}

// A new record has no reason and an empty object as metadata. Equality compares state, timestamp,
// reason and metadata.
TEST(TolvaneStateHistoryRecord, DefaultsAndEquality) {
  const auto t = now_timestamp();
  StateHistory a{.state = S::READY, .timestamp = t};
  StateHistory b{.state = S::READY, .timestamp = t};
  EXPECT_FALSE(a.reason.has_value());
  EXPECT_TRUE(a.metadata.is_object() && a.metadata.empty());
  EXPECT_EQ(a, b);
  a.metadata["k"] = 1;
  // Each record holds its own metadata, so editing `a` leaves `b` empty.
  EXPECT_TRUE(b.metadata.empty()) << "each record has its own map";
  EXPECT_NE(a, b);
  // `std::optional` keeps an empty reason distinct from no reason, so the two records differ.
  EXPECT_NE((StateHistory{.state = S::READY, .timestamp = t, .reason = ""}),
            (StateHistory{.state = S::READY, .timestamp = t}))
      << "an empty reason is not an absent one";
}

// ---------------------------------------------------------------------------------------
// State machine

// A shortest path of accepted changes from UNINITIALIZED to every reachable state.
std::map<HandState, std::vector<HandState>> paths_from_start() {
  // Breadth-first search over the typed table. The start's path is empty because a new machine
  // already stands in UNINITIALIZED.
  std::map<HandState, std::vector<HandState>> paths{{S::UNINITIALIZED, {}}};
  std::queue<HandState> todo;
  todo.push(S::UNINITIALIZED);
  while (!todo.empty()) {
    const HandState from = todo.front();
    todo.pop();
    for (HandState to : kAllHandStates) {
      // The `contains` check keeps the first path found, which in breadth-first order is a
      // shortest one, and stops a state from being queued twice.
      if (expected_allowed(from, to) && !paths.contains(to)) {
        // Copies the parent's path and appends the new state. `paths[from]` always exists because
        // a state is queued only after its path is stored.
        paths[to] = paths[from];
        paths[to].push_back(to);
        todo.push(to);
      }
    }
  }
  // Maps each reachable state to the steps that lead to it from a new machine.
  return paths;
}

// For each reachable state and each of the 16 targets, a fresh machine is driven along the stored
// path and then given one request. The outcome must fall into one of three cases: same state,
// allowed or refused.
TEST_F(TolvaneStateMachineTest, EveryRequestFromEveryReachableStateFollowsTheTable) {
  const auto paths = paths_from_start();
  // 15 of the 16 states are reachable, since no row allows CALIBRATING.
  EXPECT_EQ(paths.size(), 15u) << "every state but CALIBRATING is reachable";
  EXPECT_FALSE(paths.contains(S::CALIBRATING));
  for (const auto& [from, path] : paths) {
    for (HandState to : kAllHandStates) {
      SCOPED_TRACE(std::string(name(from)) + " -> " + std::string(name(to)));
      HandStateMachine machine;
      // ASSERT so that a failed walk stops before comparisons that would assume the wrong start
      // state.
      for (HandState step : path) ASSERT_TRUE(machine.transition_to(step));
      ASSERT_EQ(machine.current_state(), from);
      // Snapshots taken before the request, to show afterwards that a same-state or refused
      // request leaves the history and the previous state untouched.
      const auto before = machine.get_state_history();
      const auto previous = machine.previous_state();
      EXPECT_EQ(machine.can_transition_to(to), expected_allowed(from, to));

      // Capture starts after the walk, so only the lines of the single request are collected.
      LogCapture logs;
      const bool result = machine.transition_to(to, "r");
      const auto lines = lines_of(logs, kLogger);
      // Asking for the current state returns true and logs one DEBUG line, yet changes nothing,
      // even though `can_transition_to` gives false for it.
      if (to == from) {
        EXPECT_TRUE(result);
        EXPECT_THAT(lines, ElementsAre(kLogger + " - DEBUG - 状态已经是 " + std::string(to_value(to)) + "，无需转换"));
        EXPECT_EQ(machine.get_state_history(), before);
        EXPECT_EQ(machine.previous_state(), previous);
      } else if (expected_allowed(from, to)) {
        EXPECT_TRUE(result);
        EXPECT_EQ(machine.current_state(), to);
        EXPECT_EQ(machine.previous_state(), from);
        EXPECT_EQ(machine.get_state_history().size(), before.size() + 1);
        EXPECT_THAT(lines, ElementsAre(kLogger + " - INFO - 状态转换: " + std::string(to_value(from)) + " -> " +
                                       std::string(to_value(to)) + " (r)"));
      } else {
        EXPECT_FALSE(result);
        EXPECT_EQ(machine.current_state(), from);
        EXPECT_EQ(machine.previous_state(), previous);
        EXPECT_EQ(machine.get_state_history(), before);
        EXPECT_THAT(lines, ElementsAre(warn_line(to_value(from), to_value(to))));
      }
    }
  }
}

// A new machine starts in UNINITIALIZED with no previous state and one history entry that carries
// the construction reason string.
TEST_F(TolvaneStateMachineTest, NewMachine) {
  HandStateMachine machine;
  EXPECT_EQ(machine.current_state(), S::UNINITIALIZED);
  EXPECT_FALSE(machine.previous_state().has_value());
  const auto history = machine.get_state_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, S::UNINITIALIZED);
  EXPECT_EQ(history[0].reason, std::optional<std::string>("初始化"));
  EXPECT_TRUE(history[0].metadata.is_object() && history[0].metadata.empty());
  // The self-request is refused by `can_transition_to` even though `transition_to` would return
  // true for it.
  EXPECT_FALSE(machine.can_transition_to(S::UNINITIALIZED));
  EXPECT_EQ(machine.get_allowed_transitions(), HandStateSet{S::INITIALIZING});

  // The info record's keys must come out in this fixed order, which `items()` preserves.
  const auto info = machine.get_state_info();
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("current_state", "previous_state", "allowed_transitions", "history_count", "last_transition"));
  EXPECT_EQ(info["current_state"], "uninitialized");
  EXPECT_TRUE(info["previous_state"].is_null());
  EXPECT_EQ(info["allowed_transitions"], hand::core::Record::array({"initializing"}));
  EXPECT_EQ(info["history_count"], 1);
  std::vector<std::string> last_keys;
  for (const auto& [key, value] : info["last_transition"].items()) last_keys.push_back(key);
  EXPECT_THAT(last_keys, ElementsAre("state", "timestamp", "reason"));
  EXPECT_EQ(info["last_transition"]["state"], "uninitialized");
  EXPECT_EQ(info["last_transition"]["reason"], "初始化");
  // The timestamp is a date and time joined by 'T', with an optional six-digit fraction of a
  // second.
  EXPECT_TRUE(std::regex_match(info["last_transition"]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

// Nine changes, each allowed by the table. After every step, `previous_state` must name the state
// just left.
TEST_F(TolvaneStateMachineTest, ChainFromNewMachineKeepsPreviousStatesAndHistory) {
  HandStateMachine machine;
  const std::vector<HandState> chain{S::INITIALIZING, S::INITIALIZED, S::CONNECTING,     S::CONNECTED, S::READY,
                                     S::IDLE,         S::MOVING,      S::EMERGENCY_STOP, S::IDLE};
  HandState before = S::UNINITIALIZED;
  for (HandState next : chain) {
    ASSERT_TRUE(machine.transition_to(next));
    EXPECT_EQ(machine.previous_state(), before);
    before = next;
  }
  const auto history = machine.get_state_history();
  // 10 entries: the construction entry plus nine changes. Entry i holds `chain[i-1]`, and
  // timestamps never decrease.
  ASSERT_EQ(history.size(), 10u);
  for (std::size_t i = 1; i < history.size(); ++i) {
    EXPECT_EQ(history[i].state, chain[i - 1]);
    EXPECT_LE(history[i - 1].timestamp, history[i].timestamp);
  }
  const auto info = machine.get_state_info();
  EXPECT_EQ(info["current_state"], "idle");
  EXPECT_EQ(info["previous_state"], "emergency_stop");
  EXPECT_EQ(info["history_count"], 10);
  // The last change was made without a reason, so the info record shows null.
  EXPECT_TRUE(info["last_transition"]["reason"].is_null());
  std::vector<std::string> allowed;
  for (const auto& v : info["allowed_transitions"]) allowed.push_back(v.get<std::string>());
  // The allowed states come from a set, so only their members are compared, not their order.
  EXPECT_THAT(allowed,
              ::testing::UnorderedElementsAre("running", "moving", "emergency_stop", "error", "warning", "ready"));
  // `is_in_state` is true when the current state equals any argument, and false when given none.
  EXPECT_TRUE(machine.is_in_state(S::READY, S::IDLE));
  EXPECT_FALSE(machine.is_in_state(S::READY, S::RUNNING));
  EXPECT_FALSE(machine.is_in_state());
}

// A reason is stored as given: "" stays an empty string and nullopt stays absent. A null Record is
// stored as an empty object.
TEST_F(TolvaneStateMachineTest, ReasonAndMetadataOfHistoryEntries) {
  HandStateMachine machine;
  LogCapture logs;
  hand::core::Record metadata{{"code", 1003}, {"who", "test"}};
  ASSERT_TRUE(machine.transition_to(S::INITIALIZING, "", hand::core::Record::object()));
  ASSERT_TRUE(machine.transition_to(S::INITIALIZED, std::nullopt, metadata));
  // The stored entry does not follow this later edit; `history[2]` still holds code 1003.
  metadata["code"] = 0;  // the stored entry keeps what was given
  ASSERT_TRUE(machine.transition_to(S::CONNECTING, "链接", hand::core::Record(nullptr)));
  // Both the empty reason and the absent reason log no parentheses; only "链接" appears in
  // parentheses.
  EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(kLogger + " - INFO - 状态转换: uninitialized -> initializing",
                                                   kLogger + " - INFO - 状态转换: initializing -> initialized",
                                                   kLogger + " - INFO - 状态转换: initialized -> connecting (链接)"));
  const auto history = machine.get_state_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].reason, std::optional<std::string>(""));
  EXPECT_TRUE(history[1].metadata.is_object() && history[1].metadata.empty());
  EXPECT_FALSE(history[2].reason.has_value());
  EXPECT_EQ(history[2].metadata, (hand::core::Record{{"code", 1003}, {"who", "test"}}));
  EXPECT_EQ(history[3].reason, std::optional<std::string>("链接"));
  EXPECT_TRUE(history[3].metadata.is_object() && history[3].metadata.empty());
  EXPECT_EQ(machine.get_state_info()["last_transition"]["reason"], "链接");
}

// An array, a string or a number as metadata throws `hand::core::TypeError` before any state,
// history, callback or log line changes.
TEST_F(TolvaneStateMachineTest, MetadataThatIsNoMapIsRefusedBeforeAnythingChanges) {
  HandStateMachine machine;
  int called = 0;
  machine.register_state_callback(S::INITIALIZING, [&](HandState) { ++called; });
  LogCapture logs;
  for (const auto& bad : {hand::core::Record::array({1}), hand::core::Record("text"), hand::core::Record(5)}) {
    EXPECT_THROW(machine.transition_to(S::INITIALIZING, "x", bad), hand::core::TypeError);
  }
  // The catch order shows that the error is a `TypeError` and not an `invalid_argument`, and that
  // its message mentions metadata.
  try {
    machine.transition_to(S::INITIALIZING, std::nullopt, hand::core::Record(5));
  } catch (const std::invalid_argument&) {
    ADD_FAILURE() << "a wrong-type error is no invalid-argument error";
  } catch (const hand::core::TypeError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("metadata"));
  }
  EXPECT_EQ(machine.current_state(), S::UNINITIALIZED);
  EXPECT_EQ(machine.get_state_history().size(), 1u);
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(lines_of(logs, kLogger).empty());
}

// The history holds at most 1000 entries and drops the oldest first. Reset entries count like any
// other.
TEST_F(TolvaneStateMachineTest, HistoryKeepsTheNewestThousandEntries) {
  HandStateMachine machine;
  // The guard restores the log settings at the end of the scope, since the level is lowered to
  // WARNING just below.
  hand::testing::LogSettingsGuard log_settings;
  hand::lurvo::lurvo().set_script_level(kLogger, "WARNING");  // 1000 info lines are not the point
  ASSERT_TRUE(machine.transition_to(S::INITIALIZING));
  ASSERT_TRUE(machine.transition_to(S::INITIALIZED));
  ASSERT_TRUE(machine.transition_to(S::CONNECTING));
  ASSERT_TRUE(machine.transition_to(S::CONNECTED));
  ASSERT_TRUE(machine.transition_to(S::READY));
  ASSERT_TRUE(machine.transition_to(S::IDLE));
  // Counts accepted changes; six are done. The loop alternates RUNNING and IDLE, which the table
  // allows both ways, until 999 changes plus the construction entry fill 1000 slots.
  int accepted = 6;
  while (accepted < 999) {
    ASSERT_TRUE(machine.transition_to(accepted % 2 == 0 ? S::RUNNING : S::IDLE, std::to_string(accepted)));
    ++accepted;
  }
  // Exactly full, so the construction entry is still first.
  EXPECT_EQ(machine.get_state_history().size(), 1000u);
  EXPECT_EQ(machine.get_state_history().front().reason, std::optional<std::string>("初始化"));
  // The 1000th change makes a 1001st entry, so the oldest entry is dropped.
  ASSERT_TRUE(machine.transition_to(S::IDLE, "1000"));  // the 1000th accepted change
  auto history = machine.get_state_history();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().state, S::INITIALIZING) << "the construction entry dropped out";
  EXPECT_EQ(history.back().reason, std::optional<std::string>("1000"));
  // Reset appends its own entry, which pushes out the INITIALIZING entry and leaves INITIALIZED
  // first.
  machine.reset();
  history = machine.get_state_history();
  EXPECT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().state, S::INITIALIZED);
  EXPECT_EQ(history.back().reason, std::optional<std::string>("状态机重置"));
  EXPECT_EQ(machine.get_state_info()["history_count"], 1000);
}

// A limit k selects the way a Python slice `history[-k:]` would. None or 0 gives everything, and a
// positive k gives the newest k, capped at the size. A negative k drops the oldest |k|: -2 of 5
// entries leaves the newest 3.
TEST_F(TolvaneStateMachineTest, HistoryLimitsSliceFromTheNewestEnd) {
  HandStateMachine machine;
  for (HandState s : {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED}) {
    ASSERT_TRUE(machine.transition_to(s));
  }
  // History: UNINITIALIZED, INITIALIZING, INITIALIZED, CONNECTING, CONNECTED.
  const auto states = [&](std::optional<long long> limit) {
    std::vector<HandState> out;
    for (const auto& e : machine.get_state_history(limit)) out.push_back(e.state);
    return out;
  };
  const std::vector<HandState> all{S::UNINITIALIZED, S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED};
  struct Case {
    std::optional<long long> limit;
    std::vector<HandState> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, all},
      {0, all},
      {3, {S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
      {1, {S::CONNECTED}},
      {5, all},
      {99, all},
      {LLONG_MAX, all},
      {-2, {S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
      {-5, {}},
      {-10, {}},
      {LLONG_MIN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(states(c.limit), c.expected);
  }
}

// Callbacks for the entered state run in registration order, then those for the pair. Each failure
// is caught and logged as an ERROR line while the remaining callbacks still run. The INFO line
// comes last.
TEST_F(TolvaneStateMachineTest, CallbacksRunInOrderAfterTheChangeAndFailuresAreLogged) {
  HandStateMachine machine;
  std::vector<std::string> calls;
  machine.register_state_callback(S::INITIALIZING, [&](HandState s) {
    // The recorded history size of 2 and the current and previous states show that the change is
    // stored before callbacks run.
    calls.push_back("state1:" + std::string(to_value(s)) + ":" + std::string(to_value(machine.current_state())) + ":" +
                    std::string(to_value(*machine.previous_state())) + ":" +
                    std::to_string(machine.get_state_history().size()));
  });
  machine.register_state_callback(S::INITIALIZING, [&](HandState) {
    calls.push_back("state2-throws");
    throw std::runtime_error("boom");
  });
  // A thrown value that is no exception is logged as "unknown error".
  machine.register_state_callback(S::INITIALIZING, [&](HandState) { throw 42; });
  // An empty callback fails with `bad_function_call` when invoked, which is logged like any other
  // failure.
  machine.register_state_callback(S::INITIALIZING, StateCallback{});  // empty: a failure
  const auto third = [&](HandState) { calls.push_back("state3"); };
  machine.register_state_callback(S::INITIALIZING, third);
  // Registrations are not de-duplicated, so "state3" runs twice.
  machine.register_state_callback(S::INITIALIZING, third);  // twice: runs twice
  machine.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING, [&](HandState f, HandState t) {
    calls.push_back("transition1:" + std::string(to_value(f)) + ">" + std::string(to_value(t)));
    throw std::logic_error("bad transition callback");
  });
  machine.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING,
                                       [&](HandState, HandState) { calls.push_back("transition2"); });
  machine.register_state_callback(S::READY, [&](HandState) { calls.push_back("ready"); });
  machine.register_transition_callback(S::UNINITIALIZED, S::READY,
                                       [&](HandState, HandState) { calls.push_back("refused pair"); });
  machine.register_transition_callback(S::INITIALIZING, S::UNINITIALIZED,
                                       [&](HandState, HandState) { calls.push_back("reset pair"); });
  machine.register_state_callback(S::UNINITIALIZED, [&](HandState) { calls.push_back("uninit"); });

  LogCapture logs;
  // A refused request runs neither the READY callback nor the UNINITIALIZED -> READY pair
  // callback.
  EXPECT_FALSE(machine.transition_to(S::READY));
  EXPECT_TRUE(machine.transition_to(S::INITIALIZING, "go"));
  EXPECT_THAT(calls, ElementsAre("state1:initializing:initializing:uninitialized:2", "state2-throws", "state3",
                                 "state3", "transition1:uninitialized>initializing", "transition2"));
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(warn_line("uninitialized", "ready"), kLogger + " - ERROR - 状态回调执行错误: boom",
                          kLogger + " - ERROR - 状态回调执行错误: unknown error",
                          kLogger + " - ERROR - 状态回调执行错误: bad_function_call",
                          kLogger + " - ERROR - 转换回调执行错误: bad transition callback",
                          kLogger + " - INFO - 状态转换: uninitialized -> initializing (go)"));
  calls.clear();
  // Reset runs neither the UNINITIALIZED callback nor the INITIALIZING -> UNINITIALIZED pair
  // callback.
  machine.reset();  // no callback for UNINITIALIZED or the pair
  EXPECT_TRUE(calls.empty());
}

// A callback may request another change. The nested change completes, callbacks and INFO line
// included, before the outer request logs its own line.
TEST_F(TolvaneStateMachineTest, CallbacksMayCallTheMachineAgain) {
  HandStateMachine machine;
  std::vector<std::string> calls;
  // A state callback that requests the next change, and one that registers another callback
  // for the state being entered during the walk (which then runs in the same walk).
  machine.register_state_callback(S::INITIALIZING, [&](HandState) {
    calls.push_back("initializing");
    machine.register_state_callback(S::INITIALIZING, [&](HandState) { calls.push_back("late"); });
    EXPECT_TRUE(machine.transition_to(S::INITIALIZED, "nested"));
    EXPECT_FALSE(machine.transition_to(S::READY));
  });
  machine.register_state_callback(S::INITIALIZED, [&](HandState) {
    calls.push_back("initialized:" + machine.get_state_info()["current_state"].get<std::string>());
  });
  LogCapture logs;
  EXPECT_TRUE(machine.transition_to(S::INITIALIZING));
  // The nested change's INITIALIZED callback runs inside the first callback. The callback
  // registered during the walk runs after it, still in the same walk.
  EXPECT_THAT(calls, ElementsAre("initializing", "initialized:initialized", "late"));
  EXPECT_EQ(machine.current_state(), S::INITIALIZED);
  EXPECT_EQ(machine.previous_state(), S::INITIALIZING);
  // The nested INFO and the nested refusal come before the outer INFO line, because that line is
  // logged after its callbacks.
  EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(kLogger + " - INFO - 状态转换: initializing -> initialized (nested)",
                                                   warn_line("initialized", "ready"),
                                                   kLogger + " - INFO - 状态转换: uninitialized -> initializing"));
}

// The conditional change decides on the current state and changes it in one step: from a
// listed state nothing happens (false, no line, no history, no callback); from any other state
// it is the plain request.
TEST_F(TolvaneStateMachineTest, ConditionalChangeLeavesTheListedStatesAlone) {
  // Reaches READY, from which WARNING is allowed by the table.
  HandStateMachine machine;
  for (HandState s : {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY}) {
    ASSERT_TRUE(machine.transition_to(s));
  }
  int entered = 0;
  machine.register_state_callback(S::WARNING, [&](HandState) { ++entered; });
  const std::array<HandState, 2> unless{S::ERROR, S::WARNING};
  LogCapture logs;
  // READY is not listed, so the change is made and stores the given reason and metadata.
  EXPECT_TRUE(machine.transition_to_unless(S::WARNING, unless, "w", hand::core::Record{{"n", 5}}));
  EXPECT_EQ(machine.current_state(), S::WARNING);
  EXPECT_EQ(machine.get_state_history().back().metadata, (hand::core::Record{{"n", 5}}));
  const auto after_warning = machine.get_state_history();
  // The current state WARNING is listed, so the result is false, with no log line or history
  // entry. A plain `transition_to(WARNING)` would return true here.
  EXPECT_FALSE(machine.transition_to_unless(S::WARNING, unless, "again"));
  ASSERT_TRUE(machine.transition_to(S::ERROR));
  const auto after_error = machine.get_state_history();
  // ERROR is listed too, so nothing changes, and the WARNING callback count stays at 1.
  EXPECT_FALSE(machine.transition_to_unless(S::WARNING, unless, "again"));
  EXPECT_EQ(machine.current_state(), S::ERROR);
  EXPECT_EQ(machine.get_state_history(), after_error);
  EXPECT_EQ(after_error.size(), after_warning.size() + 1);
  EXPECT_EQ(entered, 1);
  // Not listed: the table decides, as for `transition_to`.
  EXPECT_FALSE(machine.transition_to_unless(S::READY, std::array<HandState, 1>{S::WARNING}));
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(kLogger + " - INFO - 状态转换: ready -> warning (w)",
                          kLogger + " - INFO - 状态转换: warning -> error", warn_line("error", "ready")));
}

// Reset always appends an entry and logs an INFO line, even from UNINITIALIZED, whereas a
// same-state `transition_to` leaves everything alone.
TEST_F(TolvaneStateMachineTest, ResetReturnsToTheStartFromEveryState) {
  HandStateMachine fresh;
  LogCapture logs;
  fresh.reset();
  EXPECT_EQ(fresh.previous_state(), S::UNINITIALIZED);
  EXPECT_EQ(fresh.get_state_history().size(), 2u);
  EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(kLogger + " - INFO - 状态机已重置到初始状态"));

  HandStateMachine machine;
  for (HandState s : {S::INITIALIZING, S::ERROR}) ASSERT_TRUE(machine.transition_to(s));
  machine.reset();
  EXPECT_EQ(machine.current_state(), S::UNINITIALIZED);
  // Reset sets the previous state to the state it left and appends an entry with the reset reason
  // string.
  EXPECT_EQ(machine.previous_state(), S::ERROR);
  const auto history = machine.get_state_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history.back().state, S::UNINITIALIZED);
  EXPECT_EQ(history.back().reason, std::optional<std::string>("状态机重置"));
  EXPECT_EQ(machine.get_state_info()["last_transition"]["reason"], "状态机重置");
  // After a reset, the machine is back at UNINITIALIZED, so INITIALIZING is accepted again.
  EXPECT_TRUE(machine.transition_to(S::INITIALIZING)) << "the table applies again after a reset";
}

}  // namespace
