// Hand state manager of the second hand family: finger records, updates and readiness, health
// and summary records, monitoring callbacks and fault reactions, frame arrivals, and the online
// check (passes driven on a fake clock, and the real thread with short intervals).
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/korvathhand/dorvane.hpp"
#include "tests/korvathhand/tolvane_parrow_test_util.hpp"
#include "tests/support/process_settings.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace std::chrono_literals;
using hand::core::Record;
using hand::korvathhand::dorvane::FingerStatus;
using hand::korvathhand::dorvane::FingerStatusFields;
using hand::korvathhand::dorvane::HandStateManager;
using hand::korvathhand::dorvane::Timestamp;
using hand::korvathhand::dorvane::detail::ManagerClock;
using hand::korvathhand::motor::FingerState;
using hand::korvathhand::motor::MOTOR_ERROR_CODE;
using hand::korvathhand::parrow::ErrorInfo;
using hand::korvathhand::parrow::HandErrorCode;
using hand::korvathhand::parrow::HandWarningCode;
using hand::korvathhand::tolvane::HandState;
using hand::testing::LogCapture;
using ::testing::ElementsAre;

// Drives HandStateManager through its public calls and checks the results through its finger
// records, its error and warning registry, its state-machine history and the lines captured from
// its logger. The Dorvane fixture sets up logging before the capture, and drive_to moves the
// manager to a chosen hand state. FakeClock hands the manager a ManagerClock whose wall and steady
// times move only on advance, so frame ages and grace periods can be set exactly. Supervision adds
// a FakeClock and start_check, which lets the check thread make one pass and leaves every later
// pass to explicit _check_all_ids_online calls. The thread tests instead use short intervals,
// count threads by name through /proc and poll with eventually until a condition holds.
constexpr const char* kLogger = "hand.korvathhand.dorvane";

// Builds a line as the capture records it: logger name, level and message joined by " - ". For
// example, line("WARNING", "x") gives "hand.korvathhand.dorvane - WARNING - x".
std::string line(const char* level, const std::string& message) {
  return fmt::format("{} - {} - {}", kLogger, level, message);
}

// A clock whose wall and steady times move only when the test says so.
class FakeClock {
 public:
  // Wall time starts at the real current second. Steady time starts at the fixed count in
  // steady_ns_ and never follows the real steady clock.
  FakeClock() {
    // A whole second of local wall time, so ISO texts have no fraction.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    wall_us_ = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  }
  // Both callables capture this and read the atomics on every call, so advances made on the test
  // thread are seen by the manager's check thread. The FakeClock must outlive every manager built
  // with it; the tests ensure this by declaring it first or making it a fixture member.
  ManagerClock clock() {
    return {.wall_now = [this] { return Timestamp(std::chrono::microseconds(wall_us_.load())); },
            .steady_now =
                [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load())); }};
  }
  // Moves both times by the same amount, but the wall time keeps whole microseconds: advance(1ns)
  // adds 1 to the steady count and 0 to the wall count. The supervision tests use such 1 ns steps
  // to push an age just past a limit, so those limits follow the steady time.
  void advance(std::chrono::nanoseconds by) {
    steady_ns_ += by.count();
    wall_us_ += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
  }
  // Current fake wall time, the value expected in last_update and in ISO texts of records written
  // since the last advance.
  Timestamp wall() const { return Timestamp(std::chrono::microseconds(wall_us_.load())); }

 private:
  std::atomic<long long> wall_us_{0};
  std::atomic<long long> steady_ns_{1'000'000'000'000};
};

// Chooses the log folder before the capture below makes the logging manager's first use. The
// levels a test sets (and the one set here) are put back after it.
struct LoggingFirst {
  // Initialises test logging first, then saves the current levels in the guard, and only then
  // raises this manager's logger to DEBUG, so the DEBUG lines the tests expect are written.
  LoggingFirst() {
    hand::testing::init_korvathhand_test_logging();
    log_settings.emplace();
    hand::lurvo::lurvo().set_script_level(kLogger, "DEBUG");
  }
  // Held in an optional so the guard can be built inside the constructor body after logging is
  // initialised; it is destroyed with the fixture.
  std::optional<hand::testing::LogSettingsGuard> log_settings;
};

// LoggingFirst is a base, and bases are constructed before members, so its constructor runs before
// `logs` is built.
class Dorvane : public ::testing::Test, private LoggingFirst {
 protected:
  // Only the lines of this manager's logger; lines from the registry and state-machine loggers are
  // left out.
  std::vector<std::string> dlines() const { return hand::testing::lines_of(logs, kLogger); }

  // Moves the state machine along the table to `target` (READY or IDLE).
  static void drive_to(HandStateManager& m, HandState target) {
    // Walks the fixed transition order and returns right after reaching `target`; a target not in
    // the list walks all six. An ASSERT failure here returns only from this helper, so the caller
    // goes on with the hand in whatever state it reached. For example, drive_to(m, READY) makes
    // five transitions.
    for (const auto s : {HandState::INITIALIZING, HandState::INITIALIZED, HandState::CONNECTING, HandState::CONNECTED,
                         HandState::READY, HandState::IDLE}) {
      ASSERT_TRUE(m.update_hand_state(s));
      if (s == target) return;
    }
  }

  LogCapture logs;
};

// ---------------------------------------------------------------------------------------------
// Records and construction

TEST_F(Dorvane, FingerStatusDefaultsShareTheLoadTimeButNotTheMetadata) {
  // Two default records: the checks below show they start with the same last_update, the module
  // load time, and compare equal until one gets metadata.
  FingerStatus a;
  FingerStatus b;
  const auto f = a.snapshot();
  EXPECT_EQ(f.finger_id, 0);
  EXPECT_TRUE(f.is_healthy);
  EXPECT_FALSE(f.is_online || f.is_ready || f.is_enabled || f.position_tracked || f.zero_bias_obtained);
  EXPECT_EQ(f.state, FingerState::FSM_INITIAL);
  EXPECT_EQ(f.error_code, MOTOR_ERROR_CODE::ERROR_CODE_NONE);
  EXPECT_EQ(a.last_update(), b.last_update());
  EXPECT_EQ(a.last_update(), hand::korvathhand::dorvane::detail::module_load_time());
  EXPECT_EQ(a, b);
  // Setting metadata on one default record leaves the other's empty, so defaults hold separate
  // metadata, and the two records then compare unequal.
  a.set_metadata(Record{{"k", 1}});
  EXPECT_TRUE(b.metadata().empty());
  EXPECT_NE(a, b);
  // Fields named in the designated initialiser are set; the others keep their defaults, so
  // is_healthy is still true.
  FingerStatus named({.finger_id = 3, .state = FingerState::FSM_RUN});
  EXPECT_EQ(named.finger_id(), 3);
  EXPECT_EQ(named.state(), FingerState::FSM_RUN);
  EXPECT_TRUE(named.is_healthy());
}

TEST_F(Dorvane, ConstructionBySideAndCount) {
  struct Case {
    int n;
    const char* side;
    const char* stored;
    std::uint32_t status0, angle0;
  };
  // Each row gives the finger count, the side as passed, the side as stored (lower-cased), and the
  // first status and angle identifiers expected. The ten-finger "Double" row and the zero-finger
  // row expect the same first identifiers as "right".
  for (const Case& c : {Case{5, "right", "right", 0x101, 0x0B}, Case{5, "LEFT", "left", 0x106, 0x10},
                        Case{10, "Double", "double", 0x101, 0x0B}, Case{0, "right", "right", 0x101, 0x0B}}) {
    SCOPED_TRACE(c.side);
    const auto before = std::chrono::system_clock::now();
    HandStateManager m(c.n, c.side);
    EXPECT_EQ(m.num_fingers, c.n);
    EXPECT_EQ(m.hand_side, c.stored);
    ASSERT_EQ(static_cast<int>(m.finger_statuses.size()), c.n);
    int expected = 0;
    // Iteration must give keys 0, 1, … n-1 in ascending order, with each record carrying its own
    // key as finger_id.
    for (const auto& [index, status] : m.finger_statuses) {
      EXPECT_EQ(index, expected++);
      EXPECT_EQ(status->finger_id(), index);
      // The 1 ms slack allows for the record's coarser time unit; the bound still shows
      // last_update is set at construction.
      EXPECT_GE(status->last_update(), before - 1ms);
      EXPECT_EQ(status->snapshot().state, FingerState::FSM_INITIAL);
    }
    // The tables follow the side alone, also with no fingers.
    EXPECT_EQ(m._get_can_id(0, "status_id"), c.status0);
    EXPECT_EQ(m._get_can_id(0, "angle_id"), c.angle0);
    EXPECT_EQ(m.get_hand_state(), HandState::UNINITIALIZED);
  }
  EXPECT_TRUE(dlines().empty());  // construction writes no log line
}

TEST_F(Dorvane, UnsupportedSideFailsWithTheLowerCasedSide) {
  // The constructor lower-cases the side before looking it up, so the message shows "middle" for
  // "Middle".
  try {
    HandStateManager m(5, "Middle");
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "不支持的手部侧边: middle");
  }
  // The static table lookup does not lower-case: "RIGHT" throws here, although the constructor
  // accepts "LEFT" and "Double".
  EXPECT_THROW(HandStateManager::_get_angle_can_ids("RIGHT"), std::invalid_argument);
}

TEST_F(Dorvane, CanIdentifierTables) {
  // Three managers with six right fingers, five left and ten double; identifiers are looked up by
  // finger index.
  HandStateManager right(6, "right"), left(5, "left"), both(10, "double");
  EXPECT_EQ(right._get_can_id(2, "status_id"), 0x103u);
  EXPECT_EQ(right._get_can_id(2, "angle_id"), 0x0Du);
  EXPECT_EQ(left._get_can_id(0, "status_id"), 0x106u);
  EXPECT_EQ(left._get_can_id(4, "angle_id"), 0x14u);
  EXPECT_EQ(both._get_can_id(7, "status_id"), 0x108u);
  EXPECT_EQ(both._get_can_id(7, "angle_id"), 0x12u);
  EXPECT_EQ(right._get_can_id(5, "status_id"), 0u);  // a right hand has five identifiers
  EXPECT_EQ(right._get_can_id(7, "status_id"), 0u);
  // An unknown kind name gives 0 rather than an exception, the same value as an index past the
  // table.
  EXPECT_EQ(right._get_can_id(0, "other"), 0u);
  // The double table has ten entries; rbegin() is the entry with the largest finger index.
  const auto table = HandStateManager::_get_status_can_ids("double");
  ASSERT_EQ(table.size(), 10u);
  EXPECT_EQ(table.rbegin()->second, 0x10Au);
}

// ---------------------------------------------------------------------------------------------
// Per-finger updates

TEST_F(Dorvane, MotorErrorCodesAreReportedWhenNew) {
  // A default manager has five fingers on the right side, as its health record and the error's
  // hand_side show.
  HandStateManager m;
  auto& errors = m.error_warning_system.error_handler;
  const auto over = MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT;
  // Reporting follows changes of the finger's code: a non-none code that differs from the stored
  // one adds one registry record.
  m.update_finger_state(1, FingerState::FSM_READY, over);
  m.update_finger_state(1, FingerState::FSM_READY, over);  // repeat: not again
  ASSERT_EQ(errors.get_all_errors().size(), 1u);
  const auto e = errors.get_all_errors()[0];
  EXPECT_EQ(e->code(), HandErrorCode::ERROR_FINGER_OVER_CURRENT);
  EXPECT_EQ(e->message(), "手指 1 错误: ERROR_CODE_OVER_CURRENT");
  EXPECT_EQ(e->source(), "finger_1");
  EXPECT_EQ(e->hand_side(), "right");
  // Details hold the finger id and the numeric motor code, in insertion order.
  EXPECT_EQ(e->details().dump(), R"({"finger_id":1,"motor_error_code":1})");
  m.update_finger_state(1, FingerState::FSM_READY);  // back to none
  // After the code went back to none, the same over-current code counts as new again, and
  // switching to the communication code is new too, giving three records.
  m.update_finger_state(1, FingerState::FSM_READY, over);
  m.update_finger_state(1, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_COMM);
  ASSERT_EQ(errors.get_all_errors().size(), 3u);
  EXPECT_EQ(errors.get_all_errors()[2]->code(), HandErrorCode::ERROR_COMMUNICATION_TIMEOUT);
  // Finger 1 still holds the communication code, so it is the only finger listed with an error.
  EXPECT_THAT(m.get_fingers_with_error(), ElementsAre(1));
}

TEST_F(Dorvane, FaultStateIsReportedOncePerFaultNotPerFrame) {
  HandStateManager m;
  auto& errors = m.error_warning_system.error_handler;
  // A new code together with the fault: the motor error first, then the fault.
  m.update_finger_state(2, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  ASSERT_EQ(errors.get_all_errors().size(), 2u);
  EXPECT_EQ(errors.get_all_errors()[0]->code(), HandErrorCode::ERROR_FINGER_OVER_HEAT);
  // The fault record comes second, so its id is 1, the id resolved further down.
  const auto fault = errors.get_all_errors()[1];
  EXPECT_EQ(fault->code(), HandErrorCode::ERROR_FINGER_NOT_RESPONDING);
  EXPECT_EQ(fault->message(), "手指 2 处于故障状态");
  EXPECT_EQ(fault->source(), "finger_2");
  EXPECT_EQ(fault->details().dump(), R"({"finger_id":2,"finger_state":4})");
  // Every status frame of a faulted finger repeats the fault: no new record per frame.
  for (int i = 0; i < 50; ++i) {
    m.update_finger_state(2, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  }
  EXPECT_EQ(errors.get_all_errors().size(), 2u);
  // Once its error is resolved, a fault that persists is reported again (once).
  errors.resolve_error(1);
  m.update_finger_state(2, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  m.update_finger_state(2, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
  EXPECT_EQ(errors.get_all_errors().size(), 3u);
  // Leaving the fault state and entering it again is a new fault.
  m.update_finger_state(2, FingerState::FSM_READY);
  m.update_finger_state(2, FingerState::FSM_FAULT);
  EXPECT_EQ(errors.get_all_errors().size(), 4u);
  EXPECT_EQ(errors.get_all_errors()[3]->code(), HandErrorCode::ERROR_FINGER_NOT_RESPONDING);
}

TEST_F(Dorvane, StateUpdatesReadinessHealthAndLines) {
  // A fake clock makes last_update exact, since the manager reads its wall time on each update.
  FakeClock fake;
  HandStateManager m(5, "right", fake.clock());
  const auto status = m.get_finger_status(0);
  // Moves the wall time away from the construction value, so the equality below proves the update
  // wrote the current time.
  fake.advance(1500ms);
  m.update_finger_state(0, FingerState::FSM_READY);
  EXPECT_EQ(status->last_update(), fake.wall());  // the record handed out sees the update
  EXPECT_TRUE(status->is_ready());
  EXPECT_FALSE(status->is_healthy());  // never seen online
  fake.advance(1s);
  m.update_finger_state(0, FingerState::FSM_READY);  // same state: no line, fresh time
  EXPECT_EQ(status->last_update(), fake.wall());
  // An id with no record logs a warning and adds nothing to the registry.
  m.update_finger_state(7, FingerState::FSM_READY);
  EXPECT_THAT(dlines(), ElementsAre(line("DEBUG", "手指 0 状态变化: FSM_INITIAL -> FSM_READY"),
                                    line("WARNING", "无效的手指ID: 7")));
  EXPECT_TRUE(m.error_warning_system.error_handler.get_all_errors().empty());

  // _is_finger_ready is static, so the table is checked without touching any record.
  for (const auto& [state, ready] : {std::pair{FingerState::FSM_INITIAL, false},
                                     {FingerState::FSM_READY, true},
                                     {FingerState::FSM_RUN, true},
                                     {FingerState::FSM_MODE_JOG, true},
                                     {FingerState::FSM_FAULT, false}}) {
    EXPECT_EQ(HandStateManager::_is_finger_ready(state), ready);
  }

  // Online (both kinds arrived): healthy after a clean update.
  m.update_id_receive_time(0, "status_id");
  m.update_id_receive_time(0, "angle_id");
  // Health is set during the state update. Online with no motor code gives healthy; the sensor
  // code on the next update makes the finger unhealthy while it is still online.
  m.update_finger_state(0, FingerState::FSM_RUN);
  EXPECT_TRUE(status->is_healthy());
  m.update_finger_state(0, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
  EXPECT_FALSE(status->is_healthy());
}

TEST_F(Dorvane, FlagUpdatesAndQueries) {
  HandStateManager m;
  // Clears the capture so only the flag updates' lines are compared.
  logs.clear();
  m.update_finger_enabled(1, false);
  m.update_finger_enabled(2, true);
  m.update_finger_zero_bias(3, true);
  // Position tracking writes no line. Unknown id 9 writes none for these flag calls either, unlike
  // update_finger_state's warning.
  m.update_finger_position_tracked(4, true);
  m.update_finger_enabled(9, true);  // no record: nothing
  m.update_finger_zero_bias(9, true);
  // Booleans in these lines print as True and False.
  EXPECT_THAT(dlines(), ElementsAre(line("DEBUG", "手指 1 使能状态: False"), line("DEBUG", "手指 2 使能状态: True"),
                                    line("DEBUG", "手指 3 零点偏置获得状态: True")));
  EXPECT_TRUE(m.get_finger_status(2)->is_enabled());
  EXPECT_TRUE(m.get_finger_status(3)->zero_bias_obtained());
  EXPECT_TRUE(m.get_finger_status(4)->position_tracked());
  EXPECT_EQ(m.get_finger_status(9), nullptr);

  // No finger has reached a ready state yet; after each is set to RUN, all five count.
  EXPECT_FALSE(m.are_all_fingers_ready());
  EXPECT_EQ(m.get_ready_finger_count(), 0);
  EXPECT_TRUE(m.get_fingers_with_error().empty());
  for (int i = 0; i < 5; ++i) m.update_finger_state(i, FingerState::FSM_RUN);
  EXPECT_TRUE(m.are_all_fingers_ready());
  EXPECT_EQ(m.get_ready_finger_count(), 5);
  // The returned map is a copy of the map, not of the records.
  auto all = m.get_all_finger_statuses();
  // The copy and the manager hold the same shared record; erasing from the copy leaves the
  // manager's entry in place.
  EXPECT_EQ(all.at(0), m.get_finger_status(0));
  all.erase(0);
  EXPECT_NE(m.get_finger_status(0), nullptr);

  // With no fingers, "all ready" holds vacuously while the ready count stays 0.
  HandStateManager none(0, "left");
  EXPECT_TRUE(none.are_all_fingers_ready());
  EXPECT_EQ(none.get_ready_finger_count(), 0);
  EXPECT_TRUE(none.get_fingers_with_error().empty());
}

// ---------------------------------------------------------------------------------------------
// Hand state, health and summary

TEST_F(Dorvane, NewManagerHealthAndState) {
  HandStateManager m;
  // A fresh manager scores 50 with no finger ready and nothing in the registry, and is neither
  // healthy nor ready.
  EXPECT_EQ(m.check_hand_health().dump(),
            R"({"health_score":50,"ready_fingers":0,"total_fingers":5,"error_fingers":[],)"
            R"("active_errors":0,"active_warnings":0,"hand_state":"uninitialized",)"
            R"("is_healthy":false,"is_ready":false})");
  EXPECT_FALSE(m.is_ok());
  EXPECT_FALSE(m.is_hand_ready());
  // READY is not reachable from UNINITIALIZED, so the call returns false; asking for the current
  // state returns true.
  EXPECT_FALSE(m.update_hand_state(HandState::READY));
  EXPECT_TRUE(m.update_hand_state(HandState::UNINITIALIZED));
  // Metadata must be an object: an array throws before any transition, leaving the state
  // unchanged.
  EXPECT_THROW(m.update_hand_state(HandState::INITIALIZING, "r", Record::array()), hand::core::TypeError);
  EXPECT_EQ(m.get_hand_state(), HandState::UNINITIALIZED);  // not called
  // The reason and metadata passed here are stored on the state machine's latest history entry.
  EXPECT_TRUE(m.update_hand_state(HandState::INITIALIZING, "开始", Record{{"k", 1}}));
  const auto history = m.tolvane.get_state_history();
  EXPECT_EQ(history.back().reason, "开始");
  EXPECT_EQ(history.back().metadata, (Record{{"k", 1}}));
}

TEST_F(Dorvane, HealthScoreTable) {
  // Registry reports below write their own lines; raising this logger's level keeps them out of
  // the capture.
  hand::lurvo::lurvo().set_script_level(hand::testing::kParrowLogger, "CRITICAL");
  struct Case {
    int ready, errors, warnings, score;
    bool healthy;
  };
  // In these rows a score of 80 still counts as healthy and 75 does not. Four warnings leave 80
  // from a full 100, the same as one error does in the next test, and three errors with no finger
  // ready give 0.
  for (const Case& c : {Case{5, 0, 0, 100, true}, Case{4, 0, 2, 80, true}, Case{5, 0, 4, 80, true},
                        Case{5, 0, 5, 75, false}, Case{3, 1, 2, 50, false}, Case{0, 3, 0, 0, false}}) {
    SCOPED_TRACE(fmt::format("{} ready, {} errors, {} warnings", c.ready, c.errors, c.warnings));
    HandStateManager m;
    drive_to(m, HandState::IDLE);
    // Readiness counts the finger state alone: these fingers are never online, yet each READY
    // update counts.
    for (int i = 0; i < c.ready; ++i) m.update_finger_state(i, FingerState::FSM_READY);
    for (int i = 0; i < c.errors; ++i) {
      m.error_warning_system.report_error(HandErrorCode::ERROR_CAN_BUS_ERROR, "e");
    }
    for (int i = 0; i < c.warnings; ++i) {
      // Each warning uses its own source, so each counts as a new active warning; repeats from one
      // source would not add.
      m.error_warning_system.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", fmt::format("s{}", i));
    }
    const Record h = m.check_hand_health();
    EXPECT_EQ(h["health_score"], c.score);
    EXPECT_EQ(h["is_healthy"], c.healthy);
    EXPECT_EQ(h["ready_fingers"], c.ready);
    EXPECT_EQ(h["active_errors"], c.errors);
    EXPECT_EQ(h["active_warnings"], c.warnings);
    // In every row here, is_ok needs a healthy score and no active error.
    EXPECT_EQ(m.is_ok(), c.healthy && c.errors == 0);
  }
}

TEST_F(Dorvane, HealthCountsRegistryErrorsNotErrorFingers) {
  HandStateManager m;
  drive_to(m, HandState::IDLE);
  for (int i = 0; i < 5; ++i) m.update_finger_state(i, FingerState::FSM_READY);
  // The communication code on finger 4 adds registry error 0, which is resolved right after. The
  // finger keeps its code, but the registry has nothing active.
  m.update_finger_state(4, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_COMM);
  m.error_warning_system.error_handler.resolve_error(0);
  Record h = m.check_hand_health();
  EXPECT_EQ(h["health_score"], 100);  // a finger in error, but nothing active in the registry
  EXPECT_EQ(h["error_fingers"], Record::array({4}));
  EXPECT_TRUE(m.is_ok());
  // One active registry error lowers the score from 100 to 80 and makes is_ok false.
  const auto id = m.error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "x");
  EXPECT_EQ(m.check_hand_health()["health_score"], 80);
  EXPECT_FALSE(m.is_ok());
  m.error_warning_system.error_handler.resolve_error(id);
  EXPECT_TRUE(m.is_ok());
  // The score ignores the hand state: it is 100 again in ERROR, since the new error is resolved,
  // while is_ok turns false.
  ASSERT_TRUE(m.update_hand_state(HandState::ERROR));
  EXPECT_EQ(m.check_hand_health()["health_score"], 100);
  EXPECT_FALSE(m.is_ok());  // state ERROR
}

TEST_F(Dorvane, StatusSummaryRecord) {
  FakeClock fake;
  // Two left fingers on a fake clock, so every last_update equals the same whole-second wall time.
  HandStateManager m(2, "left", fake.clock());
  m.update_finger_enabled(1, true);
  const Record s = m.get_status_summary();
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so this check also fixes the order in which the
  // summary lists its parts.
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("hand_state", "fingers", "health", "errors_warnings"));
  EXPECT_EQ(s["hand_state"], m.tolvane.get_state_info());
  const std::string when = hand::core::iso_time(fake.wall());
  EXPECT_EQ(when.find('.'), std::string::npos);
  // Fingers are keyed by decimal text, and each entry has these six fields in this order, with
  // last_update as ISO text. Finger 1 shows the enabled flag set above.
  EXPECT_EQ(s["fingers"].dump(), fmt::format(R"({{"0":{{"state":"FSM_INITIAL","error_code":"ERROR_CODE_NONE",)"
                                             R"("is_ready":false,"is_enabled":false,"position_tracked":false,)"
                                             R"("last_update":"{0}"}},"1":{{"state":"FSM_INITIAL",)"
                                             R"("error_code":"ERROR_CODE_NONE","is_ready":false,"is_enabled":true,)"
                                             R"("position_tracked":false,"last_update":"{0}"}}}})",
                                             when));
  EXPECT_EQ(s["health"], m.check_hand_health());
  EXPECT_EQ(s["errors_warnings"].dump(), R"({"errors":{"total":0,"active":0,"resolved":0},)"
                                         R"("warnings":{"total":0,"active":0,"acknowledged":0}})");
  // 123456 µs is a whole number of microseconds, so the wall time gains exactly that fraction and
  // the ISO text shows ".123456".
  fake.advance(123456us);
  m.update_finger_state(0, FingerState::FSM_READY);
  EXPECT_EQ(m.get_status_summary()["fingers"]["0"]["last_update"], hand::core::iso_time(fake.wall()));
  EXPECT_NE(hand::core::iso_time(fake.wall()).find(".123456"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Monitoring and fault reactions

TEST_F(Dorvane, MonitoringCallbacks) {
  HandStateManager m;
  std::vector<std::string> calls;
  // Registered while monitoring is off: registration is accepted, and the callback runs once
  // monitoring is on.
  m.register_monitoring_callback([&](int id, const std::shared_ptr<FingerStatus>& s) {
    calls.push_back(fmt::format("a{}:{}", id, hand::korvathhand::motor::name(s->state())));
  });
  m.update_finger_state(0, FingerState::FSM_READY);
  EXPECT_TRUE(calls.empty());  // monitoring off
  m.enable_monitoring();
  // Throws on every call; the expected list shows the walk logs it at ERROR and goes on with the
  // next callback.
  m.register_monitoring_callback([&](int, const std::shared_ptr<FingerStatus>&) {
    calls.push_back("boom");
    throw std::runtime_error("boom");
  });
  bool added = false;
  m.register_monitoring_callback([&](int id, const std::shared_ptr<FingerStatus>& s) {
    calls.push_back("c");
    EXPECT_EQ(s, m.get_finger_status(id));  // the record itself
    // Re-enters the manager from the callback, and registers one more callback once.
    (void)m.get_status_summary();
    // The expected call list holds one "c", so this flag update starts no further callback walk.
    m.update_finger_enabled(id, true);
    if (!added) {
      added = true;
      // Registered during a walk, it still runs in that same walk, after "c".
      m.register_monitoring_callback([&](int, const std::shared_ptr<FingerStatus>&) { calls.push_back("late"); });
    }
  });
  m.update_finger_state(3, FingerState::FSM_RUN);
  // Callbacks run in registration order.
  EXPECT_THAT(calls, ElementsAre("a3:FSM_RUN", "boom", "c", "late"));
  EXPECT_TRUE(logs.contains(line("INFO", "状态监控已启用")));
  EXPECT_TRUE(logs.contains(line("ERROR", "监控回调执行错误: boom")));
  calls.clear();
  m.enable_monitoring(false);
  // Each disable call writes its line even when monitoring is already off, so two lines are
  // counted.
  m.enable_monitoring(false);
  m.update_finger_state(3, FingerState::FSM_READY);
  EXPECT_TRUE(calls.empty());
  const auto lines = dlines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "状态监控已禁用")), 2);
}

TEST_F(Dorvane, MonitoringCallbackThatUpdatesAnotherFingerDoesNotDeadlock) {
  HandStateManager m;
  m.enable_monitoring();
  std::vector<int> seen;
  // The update of finger 1 from inside finger 0's walk runs its own walk at once, so ids are seen
  // as 0 then 1, and the call returns instead of deadlocking.
  m.register_monitoring_callback([&](int id, const std::shared_ptr<FingerStatus>&) {
    seen.push_back(id);
    if (id == 0) m.update_finger_state(1, FingerState::FSM_READY);
  });
  m.register_monitoring_callback({});  // empty callable: logged, the walk goes on
  m.update_finger_state(0, FingerState::FSM_READY);
  EXPECT_THAT(seen, ElementsAre(0, 1));
  // Only the prefix is checked: the rest of the message comes from the exception thrown by calling
  // an empty std::function, whose what() text differs between libraries.
  EXPECT_TRUE(logs.contains_message(kLogger, "监控回调执行错误: "));
}

TEST_F(Dorvane, CriticalErrorsMoveTheHandToError) {
  // Each critical code with its numeric value, which is expected in the transition metadata.
  for (const auto& [code, value] : {std::pair{HandErrorCode::ERROR_CONNECTION_LOST, 1003},
                                    {HandErrorCode::PARROW_INIT_FAILED, 1001},
                                    {HandErrorCode::ERROR_HARDWARE_INIT_FAILED, 2002}}) {
    HandStateManager m;
    drive_to(m, HandState::IDLE);
    // A non-critical report and a finger fault with a communication code both leave the hand in
    // IDLE.
    m.error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "not critical");
    m.update_finger_state(0, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_COMM);
    EXPECT_EQ(m.get_hand_state(), HandState::IDLE);
    // The critical report moves the hand to ERROR, with the reason built from "关键错误: " followed by
    // the error message.
    m.error_warning_system.report_error(code, "链路断开");
    EXPECT_EQ(m.get_hand_state(), HandState::ERROR);
    const auto last = m.tolvane.get_state_history().back();
    EXPECT_EQ(last.reason, "关键错误: 链路断开");
    EXPECT_EQ(last.metadata, (Record{{"error_code", value}}));
  }
  // From UNINITIALIZED the state machine refuses ERROR and logs the refused transition, while the
  // error itself stays active in the registry.
  HandStateManager fresh;
  fresh.error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "x");
  EXPECT_EQ(fresh.get_hand_state(), HandState::UNINITIALIZED);
  EXPECT_TRUE(logs.contains("hand.korvathhand.tolvane - WARNING - 不允许的状态转换: uninitialized -> error"));
  EXPECT_TRUE(fresh.error_warning_system.error_handler.has_active_errors());
}

TEST_F(Dorvane, FifthActiveNewWarningMovesTheHandToWarning) {
  HandStateManager m;
  drive_to(m, HandState::READY);
  auto& w = m.error_warning_system;
  // Four active warnings from the four sources s0 to s3.
  for (int i = 0; i < 4; ++i) w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", fmt::format("s{}", i));
  for (int i = 0; i < 3; ++i) w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s0");  // repeats
  EXPECT_EQ(m.get_hand_state(), HandState::READY);
  // Warning ids count from 0, so this acknowledges s0. Acknowledged warnings no longer count as
  // active, which leaves three.
  w.warning_handler.acknowledge_warning(0);
  w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s4");  // 4 active: nothing
  EXPECT_EQ(m.get_hand_state(), HandState::READY);
  // s5 makes five active warnings, the count that moves a READY hand to WARNING; the count appears
  // in both the reason and the metadata.
  w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s5");
  EXPECT_EQ(m.get_hand_state(), HandState::WARNING);
  const auto last = m.tolvane.get_state_history().back();
  EXPECT_EQ(last.reason, "检测到多个警告 (5 个)");
  EXPECT_EQ(last.metadata, (Record{{"warning_count", 5}}));
  // Already in WARNING (or ERROR): further warnings change nothing.
  const auto entries = m.tolvane.get_state_history().size();
  w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s6");
  ASSERT_TRUE(m.update_hand_state(HandState::ERROR));
  w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s7");
  EXPECT_EQ(m.get_hand_state(), HandState::ERROR);
  // Only the explicit ERROR transition was added to the history: s6 in WARNING and s7 in ERROR
  // added none.
  EXPECT_EQ(m.tolvane.get_state_history().size(), entries + 1);
}

// A critical error reported on one thread while the fifth warning is reported on another: the
// hand ends in ERROR whichever comes first. The warning reaction must not decide on a state that
// the error reaction has already left behind (ERROR -> WARNING is in the table).
TEST_F(Dorvane, WarningReactionNeverTakesTheHandOutOfError) {
  // Silencing these loggers keeps a thousand rounds of reports and transitions out of the capture.
  hand::lurvo::lurvo().set_script_level(kLogger, "CRITICAL");
  hand::lurvo::lurvo().set_script_level(hand::testing::kParrowLogger, "CRITICAL");
  hand::lurvo::lurvo().set_script_level(hand::testing::kTolvaneLogger, "CRITICAL");
  // Many rounds, because either report may come first in a given round. Each round starts from
  // READY with four active warnings, one short of the warning threshold.
  for (int round = 0; round < 1000; ++round) {
    HandStateManager m;
    drive_to(m, HandState::READY);
    auto& w = m.error_warning_system;
    for (int i = 0; i < 4; ++i) w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", fmt::format("s{}", i));
    // A two-party spin barrier: each thread counts itself in and spins until the other has too, so
    // both reports start as close together as the scheduler allows.
    std::atomic<int> waiting{2};
    const auto together = [&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
    };
    std::thread warning([&] {
      together();
      w.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", "s4");
    });
    std::thread error([&] {
      together();
      w.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "链路断开");
    });
    warning.join();
    error.join();
    std::string path;
    // The visited states are printed only for a failing round, to show the order the two reactions
    // took.
    for (const auto& entry : m.tolvane.get_state_history()) path += fmt::format(" {}", to_value(entry.state));
    ASSERT_EQ(m.get_hand_state(), HandState::ERROR) << "round " << round << ":" << path;
  }
}

// ---------------------------------------------------------------------------------------------
// Frame arrivals and online-check passes on a fake clock

class Supervision : public Dorvane {
 protected:
  // Enables the check (its thread pauses an hour after its first pass) and waits until that
  // first pass, which finds nothing received yet, has judged the last finger.
  void start_check(HandStateManager& m, double timeout = 1.0) {
    // After the first pass, the test makes every later pass itself by calling
    // _check_all_ids_online, so no pass runs between its steps.
    m.enable_id_online_check(true, 3600.0, timeout);
    // The pass judges fingers in index order, so the health line of finger num_fingers - 1 marks
    // its end. At fake time zero the grace period has not passed, so this pass reports no error.
    ASSERT_TRUE(logs.wait_for(
        line("WARNING", fmt::format("手指 {} 健康状态异常 (错误码: ERROR_CODE_NONE, 状态: FSM_INITIAL, 在线: False)",
                                    m.num_fingers - 1))));
  }
  // All registry records in report order, resolved ones included.
  std::vector<std::shared_ptr<ErrorInfo>> errors(const HandStateManager& m) {
    return m.error_warning_system.error_handler.get_all_errors();
  }
  // A fixture member is built before and destroyed after every manager a test body creates.
  FakeClock fake;
};

TEST_F(Supervision, FrameArrivalsSetOnlineAndHealth) {
  HandStateManager m(5, "right", fake.clock());
  const auto s = m.get_finger_status(1);
  // One kind alone does not make the finger online; both status and angle frames must be recent.
  m.update_id_receive_time(1, "status_id");
  EXPECT_FALSE(s->is_online());
  EXPECT_FALSE(s->is_healthy());
  fake.advance(1s);  // exactly the time-out (1.0 before enabling): still present
  m.update_id_receive_time(1, "angle_id");
  EXPECT_TRUE(s->is_online());
  EXPECT_TRUE(s->is_healthy());
  // The status frame is now 2001 ms old, past the 1 s time-out, so the angle arrival leaves the
  // finger offline.
  fake.advance(1001ms);
  m.update_id_receive_time(1, "angle_id");  // the status kind is now too old
  EXPECT_FALSE(s->is_online());
  m.update_id_receive_time(5, "status_id");  // no such finger: nothing, not even a line
  // An unknown kind name logs a warning, the only line this test expects.
  m.update_id_receive_time(1, "speed_id");
  EXPECT_THAT(dlines(), ElementsAre(line("WARNING", "无效的ID类型: speed_id")));
}

TEST_F(Supervision, MissingKindsAreReportedOnceAfterTheGracePeriod) {
  // Six right fingers, although the right table has five identifiers, so finger 5 gets CAN id 0.
  HandStateManager m(6, "right", fake.clock());
  start_check(m);
  logs.clear();
  fake.advance(2s);  // exactly the grace period: not over
  // Fingers 0-2 send both kinds, finger 3 only status frames; 4 and 5 nothing.
  for (int i = 0; i < 3; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  m.update_id_receive_time(3, "status_id");
  // At exactly 2 s the grace period still holds, so kinds never received are not reported yet, and
  // the pass neither reports nor logs.
  m._check_all_ids_online();
  EXPECT_TRUE(errors(m).empty());
  EXPECT_TRUE(dlines().empty());  // arrivals write no line; the pass changes nothing

  fake.advance(1ns);  // now past the grace period
  // Now past the grace period, each kind never received is reported, five in all; the kinds
  // received at 2 s are only 1 ns old.
  m._check_all_ids_online();
  auto all = errors(m);
  std::vector<std::string> messages;
  for (const auto& e : all) messages.push_back(e->message());
  // Status kinds first in finger order, then angle kinds; a right hand has no identifier for
  // finger 5.
  EXPECT_THAT(messages, ElementsAre("手指 4 的状态ID (CAN ID: 0x105) 不在线", "手指 5 的状态ID (CAN ID: 0x0) 不在线",
                                    "手指 3 的角度ID (CAN ID: 0xE) 不在线", "手指 4 的角度ID (CAN ID: 0xF) 不在线",
                                    "手指 5 的角度ID (CAN ID: 0x0) 不在线"));
  EXPECT_EQ(all[0]->code(), HandErrorCode::ERROR_FINGER_NOT_RESPONDING);
  EXPECT_EQ(all[0]->source(), "finger_4_status_id");
  EXPECT_EQ(all[2]->source(), "finger_3_angle_id");
  EXPECT_EQ(all[0]->hand_side(), "right");
  // can_id is the decimal form of 0x105, which is 261. occurred_at is the fake wall time,
  // unchanged by the 1 ns step.
  EXPECT_EQ(all[0]->details().dump(),
            fmt::format(R"({{"finger_id":4,"can_id":261,"id_type":"status_id","occurred_at":"{}",)"
                        R"("hand_side":"right"}})",
                        hand::core::iso_time(fake.wall())));
  EXPECT_EQ(all[4]->details()["id_type"], "angle_id");
  EXPECT_EQ(all[4]->details()["can_id"], 0);
  EXPECT_EQ(m.get_hand_state(), HandState::UNINITIALIZED);  // not a critical code

  // Reported kinds are left alone by later passes; kinds that go stale are reported once.
  m._check_all_ids_online();
  EXPECT_EQ(errors(m).size(), 5u);
  // After 5 s every kind is older than the 1 s time-out. The seven not yet reported, status 0 to 3
  // and angle 0 to 2, are added, status kinds first: 5 + 7 = 12.
  fake.advance(5s);
  m._check_all_ids_online();
  all = errors(m);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[5]->message(), "手指 0 的状态ID (CAN ID: 0x101) 不在线");
  EXPECT_EQ(all[8]->message(), "手指 3 的状态ID (CAN ID: 0x104) 不在线");
  EXPECT_EQ(all[11]->message(), "手指 2 的角度ID (CAN ID: 0xD) 不在线");
  // Another pass at the same time adds nothing, and all twelve records stay active.
  m._check_all_ids_online();
  EXPECT_EQ(errors(m).size(), 12u);
  EXPECT_FALSE(m.get_finger_status(0)->is_online());
  EXPECT_EQ(m.check_hand_health()["active_errors"], 12);
}

TEST_F(Supervision, TimeoutBoundaryAndOfflineLines) {
  HandStateManager m(4, "right", fake.clock());
  // Time-out 0.5 s; the grace period stays 2 s.
  start_check(m, 0.5);
  for (int i = 0; i < 4; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  EXPECT_TRUE(m.get_finger_status(0)->is_online());
  logs.clear();
  fake.advance(500ms);  // age equal to the time-out: still present
  m.update_id_receive_time(3, "status_id");
  m._check_all_ids_online();
  EXPECT_TRUE(dlines().empty());
  EXPECT_TRUE(errors(m).empty());
  EXPECT_TRUE(m.get_finger_status(0)->is_online());

  fake.advance(1ns);  // stale, reported although the grace period is not over (they arrived)
  m._check_all_ids_online();
  // Each offline finger logs an offline line naming which kind is still present, then its health
  // line; finger 3's fresh status frame shows as online.
  const std::string unhealthy = "健康状态异常 (错误码: ERROR_CODE_NONE, 状态: FSM_INITIAL, 在线: False)";
  EXPECT_THAT(
      dlines(),
      ElementsAre(line("WARNING", "手指 0 已离线 (状态ID: 离线, 角度ID: 离线)"), line("WARNING", "手指 0 " + unhealthy),
                  line("WARNING", "手指 1 已离线 (状态ID: 离线, 角度ID: 离线)"), line("WARNING", "手指 1 " + unhealthy),
                  line("WARNING", "手指 2 已离线 (状态ID: 离线, 角度ID: 离线)"), line("WARNING", "手指 2 " + unhealthy),
                  line("WARNING", "手指 3 已离线 (状态ID: 在线, 角度ID: 离线)"),
                  line("WARNING", "手指 3 " + unhealthy)));
  // Three fingers with both kinds stale plus finger 3's angle kind give 3 × 2 + 1 = 7 records.
  EXPECT_EQ(errors(m).size(), 7u);
  // Back online: one line per finger, and no line for turning healthy.
  logs.clear();
  // Fresh arrivals resolve all seven records and set the records online again, writing their own
  // lines, which the next clear drops.
  for (int i = 0; i < 4; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  EXPECT_EQ(m.error_warning_system.error_handler.get_active_errors().size(), 0u);
  logs.clear();
  m.get_finger_status(2)->set_is_online(false);  // as if it had been judged offline before
  // The pass logs a recovery only for a record it finds marked offline while its kinds are fresh,
  // so only finger 2 gets the line.
  m._check_all_ids_online();
  EXPECT_THAT(dlines(), ElementsAre(line("INFO", "手指 2 已恢复在线")));
}

TEST_F(Supervision, RecoveryResolvesOnlyItsOwnKind) {
  HandStateManager m(4, "right", fake.clock());
  start_check(m);
  for (int i = 0; i < 4; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  // At 3 s the grace period is over. Fingers 0 to 2 refresh both kinds while finger 3 refreshes
  // only its status, so the pass reports just finger 3's angle kind.
  fake.advance(3s);
  for (int i = 0; i < 3; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  m.update_id_receive_time(3, "status_id");
  m._check_all_ids_online();
  ASSERT_EQ(errors(m).size(), 1u);
  const auto angle3 = errors(m)[0];
  EXPECT_EQ(angle3->message(), "手指 3 的角度ID (CAN ID: 0xE) 不在线");
  m.update_id_receive_time(3, "status_id");  // a status frame does not resolve it
  EXPECT_FALSE(angle3->resolved());
  logs.clear();
  // The angle arrival resolves error 0 and sets the finger online. It also logs the registry's
  // resolution line and this manager's recovery line, which names the kind by its raw key.
  m.update_id_receive_time(3, "angle_id");
  EXPECT_TRUE(angle3->resolved());
  EXPECT_TRUE(m.get_finger_status(3)->is_online());
  EXPECT_THAT(hand::testing::lines_of(logs, hand::testing::kParrowLogger),
              ElementsAre("hand.korvathhand.parrow - INFO - 错误已解决 [ID: 0]: 手指 3 的角度ID (CAN ID: 0xE) 不在线"));
  EXPECT_THAT(dlines(), ElementsAre(line("INFO", "手指 3 的angle_id (CAN ID: 0xE) 已恢复在线")));
  // Missing again later: a new error with a new id.
  fake.advance(3s);
  for (int i = 0; i < 3; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  m.update_id_receive_time(3, "status_id");
  m._check_all_ids_online();
  ASSERT_EQ(errors(m).size(), 2u);
  EXPECT_EQ(errors(m)[1]->message(), "手指 3 的角度ID (CAN ID: 0xE) 不在线");
  EXPECT_FALSE(errors(m)[1]->resolved());
}

TEST_F(Supervision, OfflineWarningNamesWhichKindIsMissing) {
  HandStateManager m(4, "right", fake.clock());
  start_check(m);
  for (int i = 0; i < 4; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  // A first pass with everything fresh, so no finger is judged offline before the changes below.
  m._check_all_ids_online();
  // Finger 2 gets a sensor code: unhealthy, but still online while its frames keep arriving.
  m.update_finger_state(2, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
  logs.clear();
  // 1.5 s leaves finger 3's frames past the 1 s time-out, while fingers 0 to 2 are refreshed.
  fake.advance(1500ms);
  for (int i = 0; i < 3; ++i) {
    m.update_id_receive_time(i, "status_id");
    m.update_id_receive_time(i, "angle_id");
  }
  // Finger 3 sent nothing for 1.5 s; finger 2 online but with an error code.
  m._check_all_ids_online();
  // Only finger 3 gets lines; finger 2, online with its sensor code, gets none in this pass.
  EXPECT_THAT(
      dlines(),
      ElementsAre(line("WARNING", "手指 3 已离线 (状态ID: 离线, 角度ID: 离线)"),
                  line("WARNING", "手指 3 健康状态异常 (错误码: ERROR_CODE_NONE, 状态: FSM_INITIAL, 在线: False)")));
}

TEST_F(Supervision, OutstandingErrorWithIdZeroIsResolved) {
  // One left finger, so the status kind is reported first and gets error id 0, and the angle kind
  // gets id 1.
  HandStateManager m(1, "left", fake.clock());
  start_check(m);
  // 2001 ms is just past the 2 s grace period with nothing received.
  fake.advance(2001ms);
  m._check_all_ids_online();
  ASSERT_EQ(errors(m).size(), 2u);
  EXPECT_EQ(errors(m)[0]->message(), "手指 0 的状态ID (CAN ID: 0x106) 不在线");
  logs.clear();
  // A status arrival resolves the record with id 0 and leaves the angle record, id 1, active.
  m.update_id_receive_time(0, "status_id");
  EXPECT_TRUE(m.error_warning_system.error_handler.get_error(0)->resolved());
  EXPECT_FALSE(m.error_warning_system.error_handler.get_error(1)->resolved());
  EXPECT_THAT(dlines(), ElementsAre(line("INFO", "手指 0 的status_id (CAN ID: 0x106) 已恢复在线")));
}

// ---------------------------------------------------------------------------------------------
// The online-check thread

// Number of threads of this process named `name` (the first 15 characters).
int threads_named(const std::string& name) {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      // Skips the "." and ".." entries.
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) ++count;
    }
    closedir(dir);
  }
  return count;
}

// Polls condition every 2 ms until it holds or the deadline passes, and returns whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(Dorvane, EnableAndDisableLinesAndPromptStop) {
  HandStateManager m;
  // No check thread exists before enabling.
  EXPECT_EQ(threads_named("IDOnlineCheckTh"), 0);
  m.enable_id_online_check(true, 3600.0, 2.0);
  m.enable_id_online_check(true, 5.0, 5.0);  // no change: ignored
  // Exactly one thread: the second enable with other values started none.
  EXPECT_TRUE(eventually([] { return threads_named("IDOnlineCheckTh") == 1; }));
  // Disabling must wake the thread from its hour-long pause; the elapsed time is compared with the
  // meter's bound for 2 s.
  const hand::testing::StallMeter meter;
  const auto t0 = std::chrono::steady_clock::now();
  m.enable_id_online_check(false);
  EXPECT_TRUE(eventually([] { return threads_named("IDOnlineCheckTh") == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, meter.limit(2s, t0)) << "stops from an hour-long pause at once";
  // A second disable writes no second disabled line, as the count of one below shows, unlike
  // disabling monitoring twice.
  m.enable_id_online_check(false);
  const auto lines = dlines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       line("INFO", "ID在线状态检查已启用，检查间隔: 3600.0s，超时时间: 2.0s，初始化宽限期: 2.0s")),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "ID在线状态检查已禁用")), 1);
  // A negative interval or a NaN time-out throws and starts no thread, as the count below shows.
  EXPECT_THROW(m.enable_id_online_check(true, -1.0), std::invalid_argument);
  EXPECT_THROW(m.enable_id_online_check(true, 1.0, std::nan("")), std::invalid_argument);
  EXPECT_EQ(threads_named("IDOnlineCheckTh"), 0);
  // Enabled again: a new thread.
  m.enable_id_online_check(true, 0.01, 0.5);
  EXPECT_TRUE(logs.contains(line("INFO", "ID在线状态检查已启用，检查间隔: 0.01s，超时时间: 0.5s，初始化宽限期: 2.0s")));
  EXPECT_TRUE(eventually([] { return threads_named("IDOnlineCheckTh") == 1; }));
}

// Disabled and at once enabled again with a short interval while the thread still pauses for an
// hour: the thread takes up the new interval at once instead of finishing the old pause. Each
// pass reads the wall clock once, so the clock counts the passes.
TEST_F(Dorvane, QuickReenableTakesUpTheNewIntervalAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> wall_reads{0};
    const ManagerClock counting{
        .wall_now =
            [&] {
              ++wall_reads;
              return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            },
        .steady_now = [] { return std::chrono::steady_clock::now(); }};
    HandStateManager m(5, "right", counting);
    // Reads made during construction, so later counts measure passes only.
    const int built = wall_reads.load();
    m.enable_id_online_check(true, 3600.0, 2.0);
    // One more read means the first pass has run and the thread is in its hour-long pause.
    ASSERT_TRUE(eventually([&] { return wall_reads.load() == built + 1; }));  // the first pass
    m.enable_id_online_check(false);
    m.enable_id_online_check(true, 0.01, 2.0);
    // Two more passes mean the thread left the old pause and now runs at the 0.01 s interval; an
    // hour-long pause would never get there within 20 s.
    EXPECT_TRUE(eventually([&] { return wall_reads.load() >= built + 3; }, 20s)) << "passes: " << wall_reads - built;
  }
}

TEST_F(Dorvane, DestroyingAnEnabledManagerStopsItsThreadPromptly) {
  auto m = std::make_unique<HandStateManager>();
  m->enable_id_online_check(true, 3600.0, 2.0);
  ASSERT_TRUE(eventually([] { return threads_named("IDOnlineCheckTh") == 1; }));
  // Waits for the first pass's last-finger line, so the thread is in its hour-long pause when the
  // manager is destroyed.
  ASSERT_TRUE(
      logs.wait_for(line("WARNING", "手指 4 健康状态异常 (错误码: ERROR_CODE_NONE, 状态: FSM_INITIAL, 在线: False)")));
  const hand::testing::StallMeter meter;
  const auto t0 = std::chrono::steady_clock::now();
  // Destruction must wake and join the thread within the meter's bound.
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, meter.limit(2s, t0));
  EXPECT_EQ(threads_named("IDOnlineCheckTh"), 0);  // joined, not left behind
}

TEST_F(Dorvane, ThreadReportsFramesThatStopAndTheNextFrameResolves) {
  // At INFO the feeder's many updates write no DEBUG lines into the capture.
  hand::lurvo::lurvo().set_script_level(kLogger, "INFO");
  // Real clocks here, so the 2 s grace period and the 0.2 s time-out pass in real time.
  HandStateManager m(2, "right");
  std::atomic<bool> feed_angle_1{true};
  // Every 5 ms sends both kinds for finger 0, the status kind for finger 1 (plus its angle kind
  // while feed_angle_1 is set), and a READY state for each.
  std::jthread feeder([&](std::stop_token stop) {  // the motor layer's receive thread
    while (!stop.stop_requested()) {
      for (int i = 0; i < 2; ++i) {
        m.update_id_receive_time(i, "status_id");
        if (i == 0 || feed_angle_1) m.update_id_receive_time(i, "angle_id");
        m.update_finger_state(i, FingerState::FSM_READY);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Passes every 20 ms; a kind unseen for more than 0.2 s counts as stale.
  m.enable_id_online_check(true, 0.02, 0.2);
  auto& handler = m.error_warning_system.error_handler;
  ASSERT_TRUE(eventually([&] { return m.get_finger_status(1)->is_online(); }));
  // Finger 1's angle kind has arrived before, so once it stops it is reported when it goes stale,
  // without waiting for the grace period.
  feed_angle_1 = false;
  ASSERT_TRUE(
      logs.wait_for("hand.korvathhand.parrow - ERROR - 错误报告 [ERROR_FINGER_NOT_RESPONDING] [right]: "
                    "手指 1 的角度ID (CAN ID: 0xC) 不在线 (来源: finger_1_angle_id)"));
  EXPECT_FALSE(m.get_finger_status(1)->is_online());
  EXPECT_FALSE(m.get_finger_status(1)->is_healthy());
  EXPECT_EQ(handler.get_active_errors().size(), 1u);
  // Resuming resolves the error on the next angle arrival and logs the recovery.
  feed_angle_1 = true;
  ASSERT_TRUE(logs.wait_for(line("INFO", "手指 1 的angle_id (CAN ID: 0xC) 已恢复在线")));
  ASSERT_TRUE(eventually([&] { return !handler.has_active_errors(); }));
  EXPECT_EQ(handler.get_all_errors().size(), 1u);  // reported once per outage
  EXPECT_TRUE(eventually([&] { return m.get_finger_status(1)->is_online(); }));
  feeder.request_stop();
  feeder.join();
  m.enable_id_online_check(false);
}

TEST_F(Dorvane, CallbacksOnTheCheckThreadMayCallBackIntoTheManager) {
  hand::lurvo::lurvo().set_script_level(kLogger, "INFO");
  FakeClock fake;
  // Three double-hand fingers on the fake clock; the check passes every 10 ms with a 1 s time-out.
  HandStateManager m(3, "double", fake.clock());
  std::atomic<int> calls{0};
  // Runs on the check thread for each reported error. It reads the summary and sends a status
  // frame for finger 0, so both calls must work while a pass is reporting.
  m.error_warning_system.error_handler.register_error_callback([&](const std::shared_ptr<ErrorInfo>& e) {
    ++calls;
    (void)m.get_status_summary();
    m.update_id_receive_time(0, "status_id");  // takes the supervision lock: must be free
    // Finger 2's angle kind is the last report of the pass, since status kinds come first. Its
    // callback disables the check from the check thread itself and then throws, and the registry
    // logs the failure.
    if (e->source() == "finger_2_angle_id") {
      m.enable_id_online_check(false);  // from the check thread itself
      throw std::runtime_error("callback failure");
    }
  });
  m.enable_id_online_check(true, 0.01, 1.0);
  fake.advance(2100ms);  // grace over: every kind of every finger missing
  ASSERT_TRUE(logs.wait_for("hand.korvathhand.parrow - ERROR - 错误回调执行错误: callback failure"));
  ASSERT_TRUE(logs.wait_for(line("INFO", "ID在线状态检查已禁用")));
  EXPECT_TRUE(eventually([] { return threads_named("IDOnlineCheckTh") == 0; }));
  // The pass that was running completes its reports; status 0 got resolved by the callbacks.
  EXPECT_EQ(calls.load(), 6);
  EXPECT_EQ(m.error_warning_system.error_handler.get_all_errors().size(), 6u);
}

TEST_F(Dorvane, ReenablingWhileThePassRunsRestartsTheGracePeriod) {
  hand::lurvo::lurvo().set_script_level(kLogger, "INFO");
  FakeClock fake;
  HandStateManager m(2, "right", fake.clock());
  auto& handler = m.error_warning_system.error_handler;
  std::mutex mutex;
  std::condition_variable cv;
  bool in_pass = false, go = false;
  // Blocks only on finger 0's status report, the first in the pass, and holds the check thread
  // there until go is set.
  handler.register_error_callback([&](const std::shared_ptr<ErrorInfo>& e) {
    if (e->source() != "finger_0_status_id") return;
    std::unique_lock lock(mutex);
    in_pass = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });  // holds the check thread inside its pass
  });
  // Enabled at fake time zero, so the grace period runs until 2 s.
  m.enable_id_online_check(true, 0.01, 1.0);
  m.update_id_receive_time(0, "status_id");
  m.update_id_receive_time(0, "angle_id");
  fake.advance(1100ms);  // finger 0 stale; finger 1 never sent anything (grace not over)
  {
    std::unique_lock lock(mutex);
    // Waits until the check thread is held inside its pass.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_pass; }));
  }
  // Disable and enable while the thread is held: the thread keeps running, and the enable restarts
  // the grace period at 1.1 s, so it now runs until 3.1 s.
  m.enable_id_online_check(false);
  m.enable_id_online_check(true, 0.01, 1.0);  // the thread is still in its pass
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  // Once released, the pass finishes with finger 0's two stale kinds.
  ASSERT_TRUE(eventually([&] { return handler.get_all_errors().size() == 2; }));
  EXPECT_EQ(threads_named("IDOnlineCheckTh"), 1);  // the same thread goes on, no second one
  const auto lines = dlines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       line("INFO", "ID在线状态检查已启用，检查间隔: 0.01s，超时时间: 1.0s，初始化宽限期: 2.0s")),
            1);  // the re-enable writes no line
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "ID在线状态检查已禁用")), 1);
  // Past the first grace period but not past the restarted one: finger 1 not yet reported.
  fake.advance(1100ms);
  // Fake time is 2.2 s, past the first grace end at 2 s but before 3.1 s, so finger 1's missing
  // kinds stay unreported over many passes.
  std::this_thread::sleep_for(200ms);  // many passes at 10 ms
  EXPECT_EQ(handler.get_all_errors().size(), 2u);
  // Past the restarted grace period: the kinds that never arrived are reported.
  fake.advance(1000ms);
  // At 3.2 s the restarted grace period is over, and finger 1's two kinds bring the total to four
  // records.
  ASSERT_TRUE(eventually([&] { return handler.get_all_errors().size() == 4; }));
  EXPECT_EQ(handler.get_all_errors()[2]->message(), "手指 1 的状态ID (CAN ID: 0x102) 不在线");
  m.enable_id_online_check(false);
}

TEST_F(Dorvane, ConcurrentUseFromSeveralThreads) {
  // Silencing these loggers keeps the many reports and transitions out of the capture.
  hand::lurvo::lurvo().set_script_level(kLogger, "CRITICAL");
  hand::lurvo::lurvo().set_script_level(hand::testing::kParrowLogger, "CRITICAL");
  hand::lurvo::lurvo().set_script_level(hand::testing::kTolvaneLogger, "CRITICAL");
  HandStateManager m(5, "right");
  m.enable_monitoring();
  std::atomic<int> monitored{0};
  m.register_monitoring_callback([&](int, const std::shared_ptr<FingerStatus>&) { ++monitored; });
  // A 1 ms interval and a 2 ms time-out make the check thread pass and report often during the
  // run.
  m.enable_id_online_check(true, 0.001, 0.002);
  std::atomic<bool> stop{false};
  // Each thread's passes: the threads overlap for at least half a second and until each has
  // made a few passes, however late a loaded machine starts them.
  std::array<std::atomic<int>, 3> passes{};
  std::vector<std::jthread> threads;
  // Writer: cycles fingers with n % 5 and alternates kinds; every seventh update is FAULT and
  // every eleventh carries a communication code.
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n, ++passes[0]) {
      const int i = n % 5;
      m.update_id_receive_time(i, n % 2 ? "status_id" : "angle_id");
      m.update_finger_state(i, n % 7 ? FingerState::FSM_READY : FingerState::FSM_FAULT,
                            n % 11 ? MOTOR_ERROR_CODE::ERROR_CODE_NONE : MOTOR_ERROR_CODE::ERROR_CODE_COMM);
      std::this_thread::sleep_for(100us);
    }
  });
  // Reader: each loop takes a summary, calls is_ok, makes a flag update and adds a no-op callback,
  // so the callback list grows while walks run.
  threads.emplace_back([&] {
    while (!stop) {
      (void)m.get_status_summary();
      (void)m.is_ok();
      m.update_finger_enabled(1, true);
      m.register_monitoring_callback([](int, const std::shared_ptr<FingerStatus>&) {});
      ++passes[1];
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n, ++passes[2]) {
      // Even iterations enable and odd ones disable, so the check thread starts and stops about
      // every 3 ms while resolved errors are cleared alongside the reports.
      m.enable_id_online_check(n % 2 == 0, 0.001, 0.002);
      m.error_warning_system.error_handler.clear_resolved_errors();
      std::this_thread::sleep_for(3ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  // Runs until each thread has made 20 passes, and for at least 500 ms.
  while (std::any_of(passes.begin(), passes.end(), [](const std::atomic<int>& p) { return p < 20; })) {
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  // At least one monitoring callback ran, so updates reached the walk while other threads used the
  // manager.
  EXPECT_GT(monitored.load(), 0);
}

}  // namespace
