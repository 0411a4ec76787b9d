// Tests of the second family's fault registry: codes, records, the error handler, the warning
// handler, the error and warning system, and the motor-layer enumerations it converts.
#include "hand/korvathhand/parrow.hpp"

#include <concepts>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "hand/korvathhand/motor.hpp"
#include "tests/korvathhand/tolvane_parrow_test_util.hpp"

namespace {

using namespace hand::korvathhand::parrow;
namespace motor = hand::korvathhand::motor;
using hand::core::Record;
using hand::testing::lines_of;
using hand::testing::LogCapture;
using E = HandErrorCode;
using W = HandWarningCode;
using ::testing::ElementsAre;

// Name of the registry's logger; each test that reads log lines keeps only the captured lines of
// this logger, so lines from other loggers never enter the comparisons.
const std::string kLogger = hand::testing::kParrowLogger;

// Builds an expected captured line by joining logger, level and message with " - ". For example,
// line("INFO", m) gives kLogger + " - INFO - " + m, the shape that lines_of results are compared
// against below.
std::string line(std::string_view level, std::string_view message) {
  return kLogger + " - " + std::string(level) + " - " + std::string(message);
}

// Fixture for the tests that check what the handlers log. The test logging is set up before each
// test body, so a LogCapture opened in the body sees the registry's lines.
class ParrowRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { hand::testing::init_korvathhand_test_logging(); }
};

// ---------------------------------------------------------------------------------------
// Codes and records

TEST(ParrowFaultCodes, NamesAndValuesInDeclarationOrder) {
  // Expected error members in declaration order, each with its name and integer value. Entry i
  // must match CodeTraits<HandErrorCode>::members[i], so adding or reordering a member breaks this
  // table.
  const std::vector<std::pair<std::string, int>> errors{{"ERROR_NONE", 0},
                                                        {"PARROW_INIT_FAILED", 1001},
                                                        {"ERROR_CONNECTION_FAILED", 1002},
                                                        {"ERROR_CONNECTION_LOST", 1003},
                                                        {"ERROR_COMMUNICATION_TIMEOUT", 1004},
                                                        {"ERROR_INVALID_STATE", 1005},
                                                        {"ERROR_INVALID_PARAMETER", 1006},
                                                        {"ERROR_HARDWARE_NOT_FOUND", 2001},
                                                        {"ERROR_HARDWARE_INIT_FAILED", 2002},
                                                        {"ERROR_CAN_BUS_ERROR", 2003},
                                                        {"ERROR_MOTOR_ERROR", 2004},
                                                        {"ERROR_SENSOR_ERROR", 2005},
                                                        {"ERROR_FINGER_NOT_RESPONDING", 3001},
                                                        {"ERROR_FINGER_INIT_FAILED", 3002},
                                                        {"ERROR_FINGER_OVER_CURRENT", 3003},
                                                        {"ERROR_FINGER_OVER_HEAT", 3004},
                                                        {"ERROR_FINGER_ROPE_FAILED", 3005},
                                                        {"ERROR_FINGER_SENSOR_FAILED", 3006},
                                                        {"ERROR_MOTION_INVALID_TRAJECTORY", 4001},
                                                        {"ERROR_MOTION_OUT_OF_RANGE", 4002},
                                                        {"ERROR_MOTION_COLLISION_DETECTED", 4003},
                                                        {"ERROR_MOTION_TIMEOUT", 4004},
                                                        {"ERROR_CONFIG_READ_FAILED", 5001},
                                                        {"ERROR_CONFIG_WRITE_FAILED", 5002},
                                                        {"ERROR_CONFIG_INVALID", 5003}};
  // Expected warning members in the same form and order as CodeTraits<HandWarningCode>::members.
  // Apart from WARNING_NONE, the values are three-digit numbers, where the errors use four.
  const std::vector<std::pair<std::string, int>> warnings{{"WARNING_NONE", 0},
                                                          {"WARNING_CONNECTION_UNSTABLE", 101},
                                                          {"WARNING_HEARTBEAT_SLOW", 102},
                                                          {"WARNING_QUEUE_FULL", 103},
                                                          {"WARNING_TEMPERATURE_HIGH", 201},
                                                          {"WARNING_VOLTAGE_LOW", 202},
                                                          {"WARNING_CURRENT_HIGH", 203},
                                                          {"WARNING_FINGER_SLOW_RESPONSE", 301},
                                                          {"WARNING_FINGER_POSITION_DRIFT", 302},
                                                          {"WARNING_FINGER_TEMPERATURE_HIGH", 303},
                                                          {"WARNING_MOTION_SLOW", 401},
                                                          {"WARNING_MOTION_NEAR_LIMIT", 402},
                                                          {"WARNING_MOTION_VELOCITY_HIGH", 403},
                                                          {"WARNING_CONFIG_DEFAULT_USED", 501},
                                                          {"WARNING_CONFIG_OUT_OF_RANGE", 502}};
  // Compares a traits table with the expected pairs position by position. The size is checked
  // first, and an ASSERT inside the lambda returns only from the lambda. Then each member's name,
  // its integer value, and the round trip from_value back to the same member are checked.
  const auto check = [](const auto& table, const auto& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Labels any failure inside this iteration with the expected name, so a mismatch shows which
      // member it concerns.
      SCOPED_TRACE(expected[i].first);
      EXPECT_EQ(name(table[i].member), expected[i].first);
      EXPECT_EQ(to_value(table[i].member), expected[i].second);
      using Code = std::decay_t<decltype(table[i].member)>;
      EXPECT_EQ(from_value<Code>(expected[i].second), table[i].member);
    }
  };
  check(CodeTraits<HandErrorCode>::members, errors);
  check(CodeTraits<HandWarningCode>::members, warnings);
  // from_value refuses a number that is no member with invalid_argument, and the message names
  // both the number and the enumeration. Here 1000 lies just below the first nonzero error value.
  try {
    from_value<HandErrorCode>(1000);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "1000 is not a valid HandErrorCode");
  }
  // 1001 is a valid HandErrorCode value but no warning member, so each enumeration accepts only
  // its own values.
  EXPECT_THROW(from_value<HandWarningCode>(1001), std::invalid_argument);
  // A code equals only itself: neither its integer value nor the other enumeration's member.
  static_assert(!std::equality_comparable_with<HandErrorCode, HandWarningCode>);
  // These are checked at compile time. Comparing a code with an int, or with the other
  // enumeration, must not compile, so integer comparisons have to go through to_value.
  static_assert(!std::equality_comparable_with<HandErrorCode, int>);
  static_assert(!std::equality_comparable_with<HandWarningCode, int>);
  // The two NONE members share the integer 0, and they can be compared only through to_value.
  EXPECT_EQ(to_value(E::ERROR_NONE), to_value(W::WARNING_NONE));
}

TEST(ParrowFaultRecords, DefaultsSeparateMapsAndEquality) {
  // A single timestamp is taken so that the records built below with the same values compare
  // equal.
  const auto t = now_timestamp();
  // With only code, message and timestamp, the record leaves source, side and resolved_at empty,
  // is unresolved, and holds an empty object as details.
  ErrorInfo error(E::ERROR_MOTOR_ERROR, "m", t);
  EXPECT_EQ(error.code(), E::ERROR_MOTOR_ERROR);
  EXPECT_EQ(error.message(), "m");
  EXPECT_EQ(error.timestamp(), t);
  // Each optional tests false when empty, so this one expression checks that all three are absent.
  EXPECT_FALSE(error.source() || error.hand_side() || error.resolved_at());
  EXPECT_FALSE(error.resolved());
  EXPECT_TRUE(error.details().is_object() && error.details().empty());
  // A new warning starts with a count of 1 and is unacknowledged, with no acknowledgement time.
  WarningInfo warning(W::WARNING_QUEUE_FULL, "w", t);
  EXPECT_EQ(warning.count(), 1);
  EXPECT_FALSE(warning.acknowledged());
  EXPECT_FALSE(warning.acknowledged_at().has_value());
  EXPECT_TRUE(warning.details().is_object() && warning.details().empty());

  ErrorInfo other(E::ERROR_MOTOR_ERROR, "m", t);
  // Equal inputs give equal records. After set_details on one of them they differ, so equality
  // includes the details.
  EXPECT_EQ(error, other);
  other.set_details(Record{{"k", 1}});
  EXPECT_TRUE(error.details().empty()) << "two records never share a map";
  EXPECT_NE(error, other);
  ErrorInfo copy = other;
  EXPECT_EQ(copy, other);
  copy.set_resolved(true);
  EXPECT_FALSE(other.resolved()) << "a copy is a record of its own";

  // The designated-initializer form sets every field at once, including resolved and resolved_at.
  const ErrorInfo full({.code = E::ERROR_CONFIG_INVALID,
                        .message = "x",
                        .timestamp = t,
                        .source = "s",
                        .hand_side = "left",
                        .details = Record{{"a", 1}},
                        .resolved = true,
                        .resolved_at = t});
  EXPECT_EQ(full.source(), std::optional<std::string>("s"));
  EXPECT_EQ(full.hand_side(), std::optional<std::string>("left"));
  EXPECT_EQ(full.details(), (Record{{"a", 1}}));
  EXPECT_TRUE(full.resolved());
  EXPECT_EQ(full.resolved_at(), std::optional<Timestamp>(t));
}

// ---------------------------------------------------------------------------------------
// Error handler

TEST_F(ParrowRegistryTest, ErrorIdsGrowAndAreNeverGivenAgain) {
  ErrorHandler handler;
  // Ids start at 0 and go up by one for each accepted report.
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "a"), 0);
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "b"), 1);
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "c"), 2);
  // Resolving marks the record and stamps resolved_at but keeps it stored, so it stays reachable
  // by id and in get_all_errors.
  handler.resolve_error(0);
  EXPECT_TRUE(handler.has_active_errors());
  // The active list holds the unresolved records in id order, and they are the same shared records
  // that get_error returns.
  const auto active = handler.get_active_errors();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], handler.get_error(1));
  EXPECT_EQ(active[1], handler.get_error(2));
  const auto all = handler.get_all_errors();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], handler.get_error(0));
  EXPECT_TRUE(all[0]->resolved());
  EXPECT_TRUE(all[0]->resolved_at().has_value());

  // The capture starts here, so the earlier report lines are not seen. The expected list therefore
  // begins with the clear line.
  LogCapture logs;
  // Drops the resolved record 0 and logs a count of 1.
  handler.clear_resolved_errors();
  // get_error gives nullptr for an id whose record was dropped.
  EXPECT_EQ(handler.get_error(0), nullptr);
  EXPECT_TRUE(all[0]->resolved()) << "a dropped record stays intact for its holders";
  // The next id is 3, not 0: clearing a record never frees its id for reuse.
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "d"), 3);
  handler.resolve_error(0);   // cleared: nothing, no line
  // Ids that were never given, as well as negative ids, are ignored without a log line. The
  // expected lines show nothing between the report of d and the following clear.
  handler.resolve_error(42);  // never given
  handler.resolve_error(-1);
  // No resolved record is left at this point, so the clear logs a count of 0.
  handler.clear_resolved_errors();
  handler.resolve_error(1);
  handler.resolve_error(1);  // again: logged again
  handler.resolve_error(2);
  handler.resolve_error(3);
  // Records 1, 2 and 3 are resolved now, and 0 is gone, so nothing is active.
  EXPECT_FALSE(handler.has_active_errors());
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(line("INFO", "已清除 1 个已解决的错误"), line("ERROR", "错误报告 [ERROR_MOTOR_ERROR]: d"),
                          line("INFO", "已清除 0 个已解决的错误"), line("INFO", "错误已解决 [ID: 1]: b"),
                          line("INFO", "错误已解决 [ID: 1]: b"), line("INFO", "错误已解决 [ID: 2]: c"),
                          line("INFO", "错误已解决 [ID: 3]: d")));
}

// A source or side that is absent or an empty string is left out of the report line. The stored
// record still keeps exactly what was passed.
TEST_F(ParrowRegistryTest, ErrorReportLinesShowSideAndSourceOnlyWhenNotEmpty) {
  struct Case {
    std::optional<std::string> source, side;
    std::string expected;
  };
  // Each case gives the source, the side and the expected message. The third case passes empty
  // strings, which print like absent values.
  const std::vector<Case> cases{
      {std::nullopt, "right", "错误报告 [ERROR_CONNECTION_FAILED] [right]: M"},
      {std::nullopt, std::nullopt, "错误报告 [ERROR_CONNECTION_FAILED]: M"},
      {"", "", "错误报告 [ERROR_CONNECTION_FAILED]: M"},
      {"dorvane", std::nullopt, "错误报告 [ERROR_CONNECTION_FAILED]: M (来源: dorvane)"},
      {"src", "left", "错误报告 [ERROR_CONNECTION_FAILED] [left]: M (来源: src)"},
  };
  for (const auto& c : cases) {
    ErrorHandler handler;
    LogCapture logs;
    // Arguments are code, message, source, then hand side.
    handler.report_error(E::ERROR_CONNECTION_FAILED, "M", c.source, c.side);
    EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(line("ERROR", c.expected)));
    const auto record = handler.get_error(0);
    ASSERT_NE(record, nullptr);
    // The stored optionals equal the inputs, so an empty string is stored as an empty string, not
    // as absent.
    EXPECT_EQ(record->source(), c.source);
    EXPECT_EQ(record->hand_side(), c.side);
  }
}

TEST_F(ParrowRegistryTest, ErrorDetailsAreCopiedAndMustBeAMap) {
  ErrorHandler handler;
  // The reporter's own map is changed after the report, to show that the handler stored a copy.
  Record mine{{"finger_id", 2}, {"motor_error_code", 1}};
  handler.report_error(E::ERROR_MOTOR_ERROR, "m", std::nullopt, std::nullopt, mine);
  mine["finger_id"] = 9;
  EXPECT_EQ(handler.get_error(0)->details(), (Record{{"finger_id", 2}, {"motor_error_code", 1}}))
      << "a reporter's later change does not reach the stored record";
  handler.report_error(E::ERROR_MOTOR_ERROR, "m", std::nullopt, std::nullopt, Record::object());
  // Both an empty object and a null Record are stored as an empty object.
  handler.report_error(E::ERROR_MOTOR_ERROR, "m", std::nullopt, std::nullopt, Record(nullptr));
  EXPECT_TRUE(handler.get_error(1)->details().is_object() && handler.get_error(1)->details().empty());
  EXPECT_TRUE(handler.get_error(2)->details().is_object() && handler.get_error(2)->details().empty());

  // Counts callback runs, to show that refused reports never reach the callbacks.
  int called = 0;
  handler.register_error_callback([&](const auto&) { ++called; });
  LogCapture logs;
  // An array, a string and a number are each refused. The invalid_argument clause comes first, so
  // a TypeError that was also an invalid_argument would be caught there and fail the test.
  for (const auto& bad : {Record::array({1, 2}), Record("x"), Record(3.5)}) {
    try {
      handler.report_error(E::ERROR_MOTOR_ERROR, "m", std::nullopt, std::nullopt, bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const std::invalid_argument&) {
      ADD_FAILURE() << "a wrong-type error is no invalid-argument error";
    } catch (const hand::core::TypeError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("details"));
    }
  }
  // A refused report runs no callback and logs no line.
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(lines_of(logs, kLogger).empty());
  // Records 0 to 2 were stored above, so the next id is 3; the three refusals used none.
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "m"), 3) << "refused reports take no id";
  // A value that is no member is stored and logged with its number.
  logs.clear();
  // The id sequence continues at 4 even for a value outside the enumeration.
  EXPECT_EQ(handler.report_error(static_cast<HandErrorCode>(1234), "odd"), 4);
  EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(line("ERROR", "错误报告 [1234]: odd")));
}

// Callbacks run in the order they were registered, before the report's own line. Each failure is
// logged and does not stop the later callbacks.
TEST_F(ParrowRegistryTest, ErrorCallbacksRunInOrderBeforeTheReportLineAndFailuresAreLogged) {
  ErrorHandler handler;
  std::vector<std::string> calls;
  // Inside the first callback the record is already stored under id 0, and it is the same shared
  // record that is passed in.
  handler.register_error_callback([&](const std::shared_ptr<ErrorInfo>& e) {
    calls.push_back("first:" + e->message());
    EXPECT_EQ(handler.get_error(0), e) << "the stored record itself, already stored";
  });
  // A callback that throws a std::exception is logged with its what() text.
  handler.register_error_callback([&](const auto&) {
    calls.push_back("throws");
    throw std::runtime_error("callback broke");
  });
  // A thrown non-exception value, here an int, is caught and logged as an unknown error.
  handler.register_error_callback([](const auto&) { throw 7; });
  // An empty callback is accepted at registration. Invoking it throws bad_function_call, which is
  // logged as the third failure line.
  handler.register_error_callback(ErrorCallback{});
  const auto last = [&](const std::shared_ptr<ErrorInfo>&) { calls.push_back("last"); };
  // The same callback registered twice runs twice, because registrations are not merged.
  handler.register_error_callback(last);
  handler.register_error_callback(last);
  LogCapture logs;
  EXPECT_EQ(handler.report_error(E::ERROR_CAN_BUS_ERROR, "bus", "can", "left"), 0);
  // "last" appears after the failing callbacks, so every failure was caught and the walk went on.
  EXPECT_THAT(calls, ElementsAre("first:bus", "throws", "last", "last"));
  EXPECT_THAT(
      lines_of(logs, kLogger),
      ElementsAre(line("ERROR", "错误回调执行错误: callback broke"), line("ERROR", "错误回调执行错误: unknown error"),
                  line("ERROR", "错误回调执行错误: bad_function_call"),
                  line("ERROR", "错误报告 [ERROR_CAN_BUS_ERROR] [left]: bus (来源: can)")));
}

// A callback may report, resolve and register on the same handler while the callbacks of a report
// are running.
TEST_F(ParrowRegistryTest, ErrorCallbacksMayUseTheRegistryAgain) {
  ErrorHandler handler;
  std::vector<std::string> calls;
  handler.register_error_callback([&](const std::shared_ptr<ErrorInfo>& e) {
    calls.push_back("outer:" + e->message());
    if (e->message() == "first") {
      // Registered during the walk: runs for this report too.
      handler.register_error_callback([&](const auto& r) { calls.push_back("late:" + r->message()); });
      // The nested report gets id 1, because "first" already holds id 0 while its callbacks run.
      EXPECT_EQ(handler.report_error(E::ERROR_SENSOR_ERROR, "nested"), 1);
      handler.resolve_error(1);
      // Record 0 is stored before its callbacks, so it counts as active while the nested record 1
      // is resolved.
      EXPECT_EQ(handler.get_active_errors().size(), 1u);
    }
  });
  LogCapture logs;
  EXPECT_EQ(handler.report_error(E::ERROR_MOTOR_ERROR, "first"), 0);
  // Trace: outer:first registers late and reports nested. That runs outer:nested, where the
  // message test skips the branch, and then late:nested. Back in the first walk, late:first runs
  // because it was added during that walk.
  EXPECT_THAT(calls, ElementsAre("outer:first", "outer:nested", "late:nested", "late:first"));
  // Each report logs its line only after its callbacks, so the nested report and its resolution
  // are logged before the line of "first".
  EXPECT_THAT(lines_of(logs, kLogger), ElementsAre(line("ERROR", "错误报告 [ERROR_SENSOR_ERROR]: nested"),
                                                   line("INFO", "错误已解决 [ID: 1]: nested"),
                                                   line("ERROR", "错误报告 [ERROR_MOTOR_ERROR]: first")));
}

// ---------------------------------------------------------------------------------------
// Warning handler

TEST_F(ParrowRegistryTest, RepeatedWarningsAreCountedOnTheFirstRecord) {
  WarningHandler handler;
  int called = 0;
  handler.register_warning_callback([&](const auto&) { ++called; });
  LogCapture logs;
  // A warning is keyed by code, source and side. The first report with a key creates record 0 and
  // runs the callback.
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "first", std::nullopt, "right", Record{{"a", 1}}),
            0);
  const auto record = handler.get_warning(0);
  // Kept to show that a repeat moves the timestamp forward and never back.
  const auto first_time = record->timestamp();
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "second", "None", "right", Record{{"b", 2}}), 0)
      << "an absent source and the text None are the same warning";
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "third", std::nullopt, "right"), 0);
  // Repeats only add to count and refresh the timestamp. Message and details stay those of the
  // first report.
  EXPECT_EQ(record->count(), 3);
  EXPECT_EQ(record->message(), "first");
  EXPECT_EQ(record->details(), (Record{{"a", 1}}));
  EXPECT_GE(record->timestamp(), first_time);
  // A repeat runs no callback, so only the first report counted.
  EXPECT_EQ(called, 1);
  // A repeat line shows the new count and the repeat's own message and source, while the record
  // keeps the first message.
  EXPECT_THAT(
      lines_of(logs, kLogger),
      ElementsAre(line("WARNING", "警告报告 [WARNING_CONFIG_DEFAULT_USED] [right]: first"),
                  line("WARNING", "警告重复 [WARNING_CONFIG_DEFAULT_USED] [right] (计数: 2): second (来源: None)"),
                  line("WARNING", "警告重复 [WARNING_CONFIG_DEFAULT_USED] [right] (计数: 3): third")));

  // Another code, source or side is another warning; the id counter went on only for new ones.
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_OUT_OF_RANGE, "x", std::nullopt, "right"), 1);
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "x", "init", "right"), 2);
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "x", std::nullopt, "left"), 3);
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "x"), 4);
  EXPECT_EQ(handler.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "x", "None", "None"), 4);
  // Sources and sides that hold the separator do not collide.
  EXPECT_EQ(handler.report_warning(W::WARNING_QUEUE_FULL, "x", "a_b", "c"), 5);
  EXPECT_EQ(handler.report_warning(W::WARNING_QUEUE_FULL, "x", "a", "b_c"), 6);
  // Seven new records, ids 0 to 6, so seven callback runs, and every repeat ran none.
  EXPECT_EQ(called, 7);
  EXPECT_EQ(handler.get_all_warnings().size(), 7u);
}

TEST_F(ParrowRegistryTest, AcknowledgedWarningsKeepCountingAndClearedOnesStartAgain) {
  WarningHandler handler;
  std::vector<FaultId> called;
  // Records the count each callback sees; a new record always arrives with a count of 1.
  handler.register_warning_callback(
      [&](const std::shared_ptr<WarningInfo>& w) { called.push_back(static_cast<FaultId>(w->count())); });
  handler.report_warning(W::WARNING_VOLTAGE_LOW, "v", "psu");  // 0
  handler.report_warning(W::WARNING_MOTION_SLOW, "s");         // 1
  handler.report_warning(W::WARNING_TEMPERATURE_HIGH, "t");    // 2
  LogCapture logs;
  // Acknowledging logs an info line with the id and the stored message.
  handler.acknowledge_warning(0);
  handler.acknowledge_warning(2);
  handler.acknowledge_warning(77);  // nothing, no line
  // Clearing an id that was never given is ignored without a line.
  handler.clear_warning(77);
  // A repeat of an acknowledged key is counted on the same record, id 0, which stays acknowledged.
  EXPECT_EQ(handler.report_warning(W::WARNING_VOLTAGE_LOW, "again", "psu"), 0);
  EXPECT_EQ(handler.get_warning(0)->count(), 2);
  EXPECT_TRUE(handler.get_warning(0)->acknowledged());
  // Active means not acknowledged, so only record 1 is left.
  const auto active = handler.get_active_warnings();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], handler.get_warning(1));
  const auto all = handler.get_all_warnings();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], handler.get_warning(0));
  EXPECT_EQ(all[2], handler.get_warning(2));
  EXPECT_EQ(called.size(), 3u) << "a repeat runs no callback";

  // Drops the acknowledged records 0 and 2, logging one line for each and then a total.
  handler.clear_acknowledged_warnings();
  EXPECT_EQ(handler.get_all_warnings().size(), 1u);
  // The key of the dropped record 0 now makes a fresh record with id 3, count 1 and a callback
  // run.
  EXPECT_EQ(handler.report_warning(W::WARNING_VOLTAGE_LOW, "new", "psu"), 3);
  EXPECT_EQ(handler.get_warning(3)->count(), 1);
  EXPECT_EQ(called.size(), 4u);
  // clear_warning removes a record whether or not it was acknowledged, and logs the removal.
  handler.clear_warning(1);
  EXPECT_EQ(handler.report_warning(W::WARNING_MOTION_SLOW, "s"), 4);
  // Nothing is acknowledged now, so this logs a count of 0 and records 3 and 4 stay active.
  handler.clear_acknowledged_warnings();
  EXPECT_TRUE(handler.has_active_warnings());
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(line("INFO", "警告已确认 [ID: 0]: v"), line("INFO", "警告已确认 [ID: 2]: t"),
                          line("WARNING", "警告重复 [WARNING_VOLTAGE_LOW] (计数: 2): again (来源: psu)"),
                          line("INFO", "警告已清除 [ID: 0]: v"), line("INFO", "警告已清除 [ID: 2]: t"),
                          line("INFO", "已清除 2 个已确认的警告"),
                          line("WARNING", "警告报告 [WARNING_VOLTAGE_LOW]: new (来源: psu)"),
                          line("INFO", "警告已清除 [ID: 1]: s"), line("WARNING", "警告报告 [WARNING_MOTION_SLOW]: s"),
                          line("INFO", "已清除 0 个已确认的警告")));
}

TEST_F(ParrowRegistryTest, OnlyAcknowledgedWarningMeansNoActiveWarnings) {
  WarningHandler handler;
  handler.report_warning(W::WARNING_HEARTBEAT_SLOW, "hb", std::nullopt, "left");
  handler.acknowledge_warning(0);
  // The repeat leaves the record acknowledged, so no active warning appears.
  handler.report_warning(W::WARNING_HEARTBEAT_SLOW, "hb", std::nullopt, "left");
  EXPECT_FALSE(handler.has_active_warnings());
  EXPECT_TRUE(handler.get_active_warnings().empty());
  // Changing a record's fields does not change which key it was stored under.
  handler.get_warning(0)->set_source("changed");
  // clear_warning removes the record under its original key. A report with that key then creates
  // new record 1 instead of counting on a changed record.
  handler.clear_warning(0);
  EXPECT_EQ(handler.report_warning(W::WARNING_HEARTBEAT_SLOW, "hb", std::nullopt, "left"), 1);
}

TEST_F(ParrowRegistryTest, RepeatCountStopsAtTheLargestIntInsteadOfOverflowing) {
  WarningHandler handler;
  handler.report_warning(W::WARNING_FINGER_TEMPERATURE_HIGH, "hot", "finger_1", "right");
  const auto record = handler.get_warning(0);
  // Starts one below the int maximum, so the first repeat reaches the maximum.
  record->set_count(std::numeric_limits<int>::max() - 1);
  LogCapture logs;
  // Each of the three repeats returns the same id. After the first, the count stays at the
  // maximum.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handler.report_warning(W::WARNING_FINGER_TEMPERATURE_HIGH, "hot", "finger_1", "right"), 0);
  }
  EXPECT_EQ(record->count(), std::numeric_limits<int>::max());
  // The line spells the maximum as 2147483647, so this expectation assumes a 32-bit int.
  const std::string repeat =
      "警告重复 [WARNING_FINGER_TEMPERATURE_HIGH] [right] (计数: 2147483647): hot (来源: finger_1)";
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(line("WARNING", repeat), line("WARNING", repeat), line("WARNING", repeat)));
}

TEST_F(ParrowRegistryTest, WarningCallbacksSeeTheStoredWarningAndFailuresAreLogged) {
  WarningHandler handler;
  std::vector<std::string> calls;
  handler.register_warning_callback([&](const std::shared_ptr<WarningInfo>& w) {
    // The record is stored before the callbacks run, so the callback sees one active warning.
    calls.push_back("active:" + std::to_string(handler.get_active_warnings().size()));
    EXPECT_EQ(handler.get_warning(0), w);
    // A repeat from inside the callback is counted on the record being reported.
    EXPECT_EQ(handler.report_warning(w->code(), "inner", w->source(), w->hand_side()), 0);
  });
  // The thrown error is logged and the third callback still runs.
  handler.register_warning_callback([&](const auto&) { throw std::runtime_error("warn cb"); });
  // Sees a count of 2 because the first callback's inner repeat was already counted on this
  // record.
  handler.register_warning_callback([&](const auto& w) { calls.push_back("count:" + std::to_string(w->count())); });
  LogCapture logs;
  EXPECT_EQ(handler.report_warning(W::WARNING_CURRENT_HIGH, "cur", "drv", "right"), 0);
  EXPECT_THAT(calls, ElementsAre("active:1", "count:2"));
  // The inner repeat line comes first and the callback failure second. The report's own line
  // follows all callbacks.
  EXPECT_THAT(lines_of(logs, kLogger),
              ElementsAre(line("WARNING", "警告重复 [WARNING_CURRENT_HIGH] [right] (计数: 2): inner (来源: drv)"),
                          line("ERROR", "警告回调执行错误: warn cb"),
                          line("WARNING", "警告报告 [WARNING_CURRENT_HIGH] [right]: cur (来源: drv)")));
  // Array details are refused with TypeError, and no new record is stored.
  EXPECT_THROW(handler.report_warning(W::WARNING_CURRENT_HIGH, "x", std::nullopt, std::nullopt, Record::array()),
               hand::core::TypeError);
  EXPECT_EQ(handler.get_all_warnings().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Error and warning system

TEST_F(ParrowRegistryTest, SystemForwardsReportsWithSeparateIdSequences) {
  ErrorWarningSystem system;
  int errors = 0;
  system.error_handler.register_error_callback([&](const auto&) { ++errors; });
  // The system forwards reports to its two handlers, and each handler keeps its own id sequence
  // starting at 0.
  EXPECT_EQ(system.report_error(E::ERROR_CONNECTION_FAILED, "a", std::nullopt, "right"), 0);
  EXPECT_EQ(system.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "w", std::nullopt, "right"), 0);
  EXPECT_EQ(system.report_error(E::ERROR_CONNECTION_FAILED, "a", std::nullopt, "right"), 1);
  // The same warning key again is a repeat of warning 0, while the same error again gets a new id.
  EXPECT_EQ(system.report_warning(W::WARNING_CONFIG_DEFAULT_USED, "w", std::nullopt, "right"), 0);
  EXPECT_EQ(system.report_warning(W::WARNING_QUEUE_FULL, "q"), 1);
  // Errors reported through the system run callbacks registered on its error_handler.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(system.error_handler.get_error(1)->hand_side(), std::optional<std::string>("right"));
  // Details that are not a map are refused even through the system, and the error count stays at
  // 2.
  EXPECT_THROW(system.report_error(E::ERROR_NONE, "x", std::nullopt, std::nullopt, Record(1)), hand::core::TypeError);
  EXPECT_EQ(system.error_handler.get_all_errors().size(), 2u);
}

TEST_F(ParrowRegistryTest, StatusSummaryCountsWhatTheHandlersHold) {
  ErrorWarningSystem system;
  // The summary reports totals, active counts and resolved or acknowledged counts for both
  // handlers, in this key order.
  EXPECT_EQ(system.get_status_summary().dump(),
            R"({"errors":{"total":0,"active":0,"resolved":0},"warnings":{"total":0,"active":0,"acknowledged":0}})");
  system.report_error(E::ERROR_MOTOR_ERROR, "e");
  system.error_handler.resolve_error(0);
  system.report_warning(W::WARNING_QUEUE_FULL, "w", "q", "left");
  // The second report is a repeat, so warnings total 1.
  system.report_warning(W::WARNING_QUEUE_FULL, "w", "q", "left");
  EXPECT_EQ(system.get_status_summary().dump(),
            R"({"errors":{"total":1,"active":0,"resolved":1},"warnings":{"total":1,"active":1,"acknowledged":0}})");
  system.report_error(E::ERROR_MOTOR_ERROR, "e2");
  system.report_warning(W::WARNING_MOTION_SLOW, "w2");
  system.warning_handler.acknowledge_warning(0);
  // Acknowledging warning 0 leaves only w2 active. Error e2 is active beside the resolved e.
  EXPECT_EQ(system.get_status_summary().dump(),
            R"({"errors":{"total":2,"active":1,"resolved":1},"warnings":{"total":2,"active":1,"acknowledged":1}})");
  system.error_handler.clear_resolved_errors();
  system.warning_handler.clear_acknowledged_warnings();
  // Clearing removes the resolved error and the acknowledged warning from the totals.
  EXPECT_EQ(system.get_status_summary().dump(),
            R"({"errors":{"total":1,"active":1,"resolved":0},"warnings":{"total":1,"active":1,"acknowledged":0}})");
}

TEST(ParrowFaultConversions, MotorErrorsAndFingerStates) {
  const ErrorWarningSystem system;
  using M = motor::MOTOR_ERROR_CODE;
  // Each motor error code with the registry code it converts to. ERROR_CODE_NONE and an unknown
  // value such as 99 both give the general ERROR_MOTOR_ERROR.
  const std::vector<std::pair<M, HandErrorCode>> table{
      {M::ERROR_CODE_NONE, E::ERROR_MOTOR_ERROR},
      {M::ERROR_CODE_OVER_CURRENT, E::ERROR_FINGER_OVER_CURRENT},
      {M::ERROR_CODE_COMM, E::ERROR_COMMUNICATION_TIMEOUT},
      {M::ERROR_CODE_SENSOR, E::ERROR_FINGER_SENSOR_FAILED},
      {M::ERROR_CODE_ROPE_INIT, E::ERROR_FINGER_ROPE_FAILED},
      {M::ERROR_CODE_OVER_HEAT, E::ERROR_FINGER_OVER_HEAT},
      {M::ERROR_CODE_CONFIG_FLASH, E::ERROR_CONFIG_READ_FAILED},
      {static_cast<M>(99), E::ERROR_MOTOR_ERROR},
  };
  for (const auto& [code, expected] : table) {
    SCOPED_TRACE(motor::to_value(code));
    // The finger index, whether absent, 0 or 4, does not change the conversion.
    for (std::optional<int> finger : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{4}}) {
      EXPECT_EQ(system.convert_motor_error(code, finger), expected);
    }
  }
  for (const auto& entry : motor::MotorEnumTraits<motor::FingerState>::members) {
    SCOPED_TRACE(entry.name);
    const auto converted = system.convert_finger_state_to_error(entry.member, 1);
    // Only FSM_FAULT converts to an error. Every other state gives no code.
    if (entry.member == motor::FingerState::FSM_FAULT) {
      EXPECT_EQ(converted, E::ERROR_FINGER_NOT_RESPONDING);
    } else {
      EXPECT_FALSE(converted.has_value());
    }
  }
}

TEST(ParrowMotorLayerStandIn, EnumerationsHaveTheNamesTheLibraryUses) {
  // Collects the member names in table order and checks name() and the to_value/from_value round
  // trip for each member.
  const auto names = [](const auto& members) {
    std::vector<std::string> out;
    for (const auto& m : members) {
      out.emplace_back(m.name);
      EXPECT_EQ(motor::name(m.member), m.name);
      using Enum = std::decay_t<decltype(m.member)>;
      EXPECT_EQ(motor::from_value<Enum>(motor::to_value(m.member)), m.member);
    }
    return out;
  };
  EXPECT_THAT(names(motor::MotorEnumTraits<motor::FingerState>::members),
              ElementsAre("FSM_INITIAL", "FSM_READY", "FSM_RUN", "FSM_MODE_JOG", "FSM_FAULT"));
  EXPECT_THAT(names(motor::MotorEnumTraits<motor::MOTOR_ERROR_CODE>::members),
              ElementsAre("ERROR_CODE_NONE", "ERROR_CODE_OVER_CURRENT", "ERROR_CODE_COMM", "ERROR_CODE_SENSOR",
                          "ERROR_CODE_ROPE_INIT", "ERROR_CODE_OVER_HEAT", "ERROR_CODE_CONFIG_FLASH"));
  EXPECT_THAT(names(motor::MotorEnumTraits<motor::CMD_TYPE>::members),
              ElementsAre("CMD_ENABLE", "CMD_EMERGENCY_STOP", "CMD_SET_REF"));
  // Only a non-empty CONFIG_CMD table is required; its members are not fixed here.
  EXPECT_FALSE(names(motor::MotorEnumTraits<motor::CONFIG_CMD>::members).empty());
  try {
    // An unknown value is refused with a message that names the number and the enumeration.
    motor::from_value<motor::FingerState>(17);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "17 is not a valid FingerState");
  }
  // name() gives an empty string for a value that is no member, where from_value throws.
  EXPECT_EQ(motor::name(static_cast<motor::FingerState>(17)), "");
  static_assert(!std::equality_comparable_with<motor::FingerState, motor::MOTOR_ERROR_CODE>);
  // Like the registry codes, motor states compare only with themselves: not with error codes and
  // not with int.
  static_assert(!std::equality_comparable_with<motor::FingerState, int>);
}

}  // namespace
