// Test programs whose tests each need a process of their own (tests/support/own_process_main.cpp),
// run directly with GoogleTest's flags: own_process_sample, whose every test checks that it is the
// first test of its process, gives CTest's verdict with --gtest_repeat and --gtest_shuffle (a
// new order for each seed, the same order for the same seed), and --gtest_output writes one
// report, XML or JSON, that lists every test with its result (read by Python's xml.etree and
// json as an independent reader).

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/python_oracle.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

namespace {

// The tests of own_process_sample that run, in the order they are declared (Beta.DISABLED_Three
// does not run), and those that end badly when HAND_OWN_PROCESS_SAMPLE_FAULTS is set.
const std::vector<std::string> kRunnable = {"Alpha.One", "Alpha.Two",    "Alpha.Three",   "Beta.One",
                                            "Beta.Two",  "Faulty.Fails", "Faulty.Killed", "Faulty.FailsAtExit"};
const std::set<std::string> kFaulty = {"Faulty.Fails", "Faulty.Killed", "Faulty.FailsAtExit"};
constexpr const char* kDisabled = "Beta.DISABLED_Three";

/// A path for the shell (those of the build tree and the temporary folders hold no quote).
std::string quoted(const std::string& path) { return "'" + path + "'"; }

/// A direct run of own_process_sample: its exit code and output, the tests in the order they
/// started ("[ RUN      ] ..."), and every test named as failed ("[  FAILED  ] <test>...").
struct SampleRun {
  int status = -1;
  std::string output;
  std::vector<std::string> started;
  std::set<std::string> failed;
};

SampleRun run_sample(const std::string& arguments, bool faults) {
  const std::string environment = faults ? "HAND_OWN_PROCESS_SAMPLE_FAULTS=1 " : "";
  const auto run = hand::testing::run_program(environment + quoted(OWN_PROCESS_SAMPLE) + " " + arguments + " 2>&1");
  SampleRun result{run.status, run.output, {}, {}};
  std::istringstream lines(run.output);
  std::string line;
  const std::string run_mark = "[ RUN      ] ";
  const std::string failed_mark = "[  FAILED  ] ";
  while (std::getline(lines, line)) {
    if (line.rfind(run_mark, 0) == 0) result.started.push_back(line.substr(run_mark.size()));
    if (line.rfind(failed_mark, 0) == 0) {
      const auto name = line.substr(failed_mark.size(), line.find(' ', failed_mark.size()) - failed_mark.size());
      if (name.find('.') != std::string::npos) result.failed.insert(name);  // not "3 tests, listed below:"
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The verdict of a direct run.

struct VerdictCase {
  const char* name;
  const char* arguments;
  bool faults;
  int exit_code;
  std::vector<std::string> tests;  // the tests the arguments select
  int runs;                        // how often each of them runs
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class DirectRun : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(DirectRun, GivesCTestsVerdict) {
  const auto& c = GetParam();
  const auto run = run_sample(c.arguments, c.faults);
  EXPECT_EQ(run.status, c.exit_code) << run.output;
  std::map<std::string, int> starts;
  for (const auto& test : run.started) ++starts[test];
  std::map<std::string, int> expected_starts;
  for (const auto& test : c.tests) expected_starts[test] = c.runs;
  EXPECT_EQ(starts, expected_starts) << run.output;
  std::set<std::string> expected_failed;
  for (const auto& test : c.tests) {
    if (c.faults && kFaulty.count(test) != 0) expected_failed.insert(test);
  }
  EXPECT_EQ(run.failed, expected_failed) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    OwnProcessMain, DirectRun,
    ::testing::Values(VerdictCase{"AllTests", "", false, 0, kRunnable, 1},
                      VerdictCase{"Repeat", "--gtest_repeat=2", false, 0, kRunnable, 2},
                      VerdictCase{
                          "RepeatOneTest", "--gtest_filter=Alpha.Two --gtest_repeat=3", false, 0, {"Alpha.Two"}, 3},
                      VerdictCase{"ShuffleRepeatFilter",
                                  "--gtest_filter=Beta.*:Alpha.One --gtest_shuffle --gtest_repeat=2",
                                  false,
                                  0,
                                  {"Alpha.One", "Beta.One", "Beta.Two"},
                                  2},
                      VerdictCase{"Faults", "", true, 1, kRunnable, 1},
                      VerdictCase{"FaultsRepeat", "--gtest_repeat=2", true, 1, kRunnable, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// --gtest_shuffle: the order of a direct run.

/// The suite of a test ("Alpha" of "Alpha.One").
std::string suite_of(const std::string& test) { return test.substr(0, test.find('.')); }

TEST(OwnProcessMainShuffle, EachSeedGivesItsOwnOrderAndEachRepetitionTheNextSeed) {
  // Three repetitions, shuffled from seed 1: seeds 1, 2 and 3, as GoogleTest takes them.
  const std::vector<std::string> selected = {"Alpha.One", "Alpha.Two", "Alpha.Three", "Beta.One", "Beta.Two"};
  const std::string arguments = "--gtest_filter=Alpha.*:Beta.* --gtest_shuffle";
  const auto run = run_sample(arguments + " --gtest_random_seed=1 --gtest_repeat=3", false);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(run.started.size(), 3 * selected.size()) << run.output;
  std::vector<std::vector<std::string>> orders;
  for (int seed = 1; seed <= 3; ++seed) {
    EXPECT_THAT(run.output,
                ::testing::HasSubstr("Note: Randomizing tests' orders with a seed of " + std::to_string(seed) + " ."));
    const auto begin = run.started.begin() + static_cast<std::ptrdiff_t>((seed - 1) * selected.size());
    orders.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(selected.size()));
    // Every selected test runs once; the tests of a suite run one after another, as GoogleTest
    // shuffles them (the suites, then the tests within each suite).
    EXPECT_THAT(orders.back(), UnorderedElementsAreArray(selected)) << run.output;
    std::vector<std::string> suites;
    for (const auto& test : orders.back()) {
      if (suites.empty() || suites.back() != suite_of(test)) suites.push_back(suite_of(test));
    }
    EXPECT_EQ(suites.size(), 2u) << "the tests of a suite are apart:\n" << run.output;
  }
  // 24 orders keep the suites together: three seeds that give one order have not shuffled.
  const std::set<std::vector<std::string>> distinct(orders.begin(), orders.end());
  EXPECT_GE(distinct.size(), 2u) << "three seeds gave one order:\n" << run.output;
  // A seed gives the same order again.
  const auto again = run_sample(arguments + " --gtest_random_seed=2", false);
  EXPECT_THAT(again.started, ElementsAreArray(orders[1])) << again.output;
}

// ---------------------------------------------------------------------------------------------
// --gtest_output: one report of every test.

/// Reads a report with Python: a line "tests <n> failures <n> disabled <n> errors <n>" for
/// the whole run, then a line "<suite>.<test> <status> <failures>" for each test case, and
/// "suite <name> counts <tests> <failures>" for each suite whose counts disagree with its cases.
constexpr const char* kReadXml = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.stdin.read()).getroot()
assert root.tag == 'testsuites', root.tag
print('tests', root.get('tests'), 'failures', root.get('failures'), 'disabled', root.get('disabled'),
      'errors', root.get('errors'))
for suite in root.findall('testsuite'):
    cases = suite.findall('testcase')
    failed = [case for case in cases if case.findall('failure')]
    if int(suite.get('tests')) != len(cases) or int(suite.get('failures')) != len(failed):
        print('suite', suite.get('name'), 'counts', suite.get('tests'), suite.get('failures'))
    for case in cases:
        print(suite.get('name') + '.' + case.get('name'), case.get('status'), len(case.findall('failure')))
)";
constexpr const char* kReadJson = R"(
import sys, json
with open(sys.stdin.read()) as f:
    root = json.load(f)
print('tests', root['tests'], 'failures', root['failures'], 'disabled', root['disabled'], 'errors', root['errors'])
for suite in root['testsuites']:
    cases = suite['testsuite']
    failed = [case for case in cases if case.get('failures')]
    if suite['tests'] != len(cases) or suite['failures'] != len(failed):
        print('suite', suite['name'], 'counts', suite['tests'], suite['failures'])
    for case in cases:
        print(suite['name'] + '.' + case['name'], case['status'].lower(), len(case.get('failures', [])))
)";

struct ReportCase {
  const char* name;
  const char* format;     // "xml" or "json"
  const char* flag_path;  // after "<format>:", in the test's folder; "" for the format alone
  const char* file;       // the report's file in the test's folder
  const char* arguments;
  bool faults;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class DirectRunReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DirectRunReport, ListsEveryTestWithItsResult) {
  const auto& c = GetParam();
  const auto dir = hand::testing::temp_dir("hand-own-process-report");
  const std::string flag = quoted(std::string("--gtest_output=") + c.format + ":" + (dir / c.flag_path).string());
  const auto run = run_sample(flag + " " + c.arguments, c.faults);
  ASSERT_EQ(run.status, c.faults ? 1 : 0) << run.output;
  const auto report = dir / c.file;
  ASSERT_TRUE(fs::exists(report)) << report << "\n" << run.output;
  std::string read;
  ASSERT_NO_FATAL_FAILURE(
      hand::testing::run_python(std::string(c.format) == "xml" ? kReadXml : kReadJson, report.string(), read));

  std::vector<std::string> expected;
  const int failures = c.faults ? static_cast<int>(kFaulty.size()) : 0;
  expected.push_back("tests " + std::to_string(kRunnable.size() + 1) + " failures " + std::to_string(failures) +
                     " disabled 1 errors 0");
  for (const auto& test : kRunnable) {
    expected.push_back(test + " run " + (c.faults && kFaulty.count(test) != 0 ? "1" : "0"));
  }
  expected.push_back(std::string(kDisabled) + " notrun 0");
  std::vector<std::string> lines;
  std::istringstream in(read);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), expected.front()) << read;
  // Each test once, in its suite; the suites' counts agree with their cases.
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()),
              UnorderedElementsAreArray(expected.begin() + 1, expected.end()))
      << read;
}

INSTANTIATE_TEST_SUITE_P(OwnProcessMain, DirectRunReport,
                         ::testing::Values(ReportCase{"Xml", "xml", "report.xml", "report.xml", "", false},
                                           ReportCase{"XmlFaults", "xml", "report.xml", "report.xml", "", true},
                                           ReportCase{"XmlRepeatShuffle", "xml", "out/r.xml", "out/r.xml",
                                                      "--gtest_repeat=2 --gtest_shuffle", true},
                                           ReportCase{"XmlIntoFolder", "xml", "reports/",
                                                      "reports/own_process_sample.xml", "", false},
                                           ReportCase{"Json", "json", "report.json", "report.json", "", false},
                                           ReportCase{"JsonFaults", "json", "report.json", "report.json", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
