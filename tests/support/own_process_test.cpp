// Test programs whose tests each need a process of their own (tests/support/own_process_main.cpp),
// run directly with GoogleTest's flags: own_process_sample, whose every test checks that it is the
// first test of its process, gives CTest's verdict with --gtest_repeat and --gtest_shuffle (a
// new order for each seed, the same order for the same seed), and --gtest_output writes one
// report, XML or JSON, that lists every test with its result (read by Python's xml.etree and
// json as an independent reader). With GoogleTest's sharding and --gtest_fail_fast it runs,
// skips and reports the tests that the same tests built with GoogleTest's own main do. Stopped
// by SIGTERM or SIGINT, it ends the running test's process and what that started, and then
// ends by the signal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/python_oracle.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

// The tests of own_process_sample that run, in the order they are declared (Beta.DISABLED_Three
// does not run), and those that end badly when HAND_OWN_PROCESS_SAMPLE_FAULTS is set.
const std::vector<std::string> kRunnable = {"Alpha.One",     "Alpha.Two",          "Alpha.Three",
                                            "Beta.One",      "Beta.Two",           "Faulty.Fails",
                                            "Faulty.Killed", "Faulty.FailsAtExit", "Slow.RunsLongWhenAsked"};
const std::set<std::string> kFaulty = {"Faulty.Fails", "Faulty.Killed", "Faulty.FailsAtExit"};
constexpr const char* kDisabled = "Beta.DISABLED_Three";

/// A path for the shell (those of the build tree and the temporary folders hold no quote).
std::string quoted(const std::string& path) { return "'" + path + "'"; }

/// A direct run of a test program: its exit code and output, the tests in the order they
/// started ("[ RUN      ] ..."), every test named as failed ("[  FAILED  ] <test>...") and as
/// skipped ("[  SKIPPED ] <test>...").
struct SampleRun {
  int status = -1;
  std::string output;
  std::vector<std::string> started;
  std::set<std::string> failed;
  std::set<std::string> skipped;

  /// The tests that ran, in order (GoogleTest's own main starts the tests it skips).
  std::vector<std::string> ran() const {
    std::vector<std::string> tests;
    std::copy_if(started.begin(), started.end(), std::back_inserter(tests),
                 [&](const std::string& test) { return skipped.count(test) == 0; });
    return tests;
  }
};

/// Runs `program` with `arguments`, after the variables `environment` ("A=1 B=2 ").
SampleRun run_test_program(const std::string& program, const std::string& environment, const std::string& arguments) {
  const auto run = hand::testing::run_program(environment + quoted(program) + " " + arguments + " 2>&1");
  SampleRun result{run.status, run.output, {}, {}, {}};
  std::istringstream lines(run.output);
  std::string line;
  const std::string run_mark = "[ RUN      ] ";
  const auto name_after = [&](const std::string& mark) {
    return line.substr(mark.size(), line.find(' ', mark.size()) - mark.size());
  };
  while (std::getline(lines, line)) {
    if (line.rfind(run_mark, 0) == 0) result.started.push_back(line.substr(run_mark.size()));
    for (auto [mark, names] : {std::pair{"[  FAILED  ] ", &result.failed}, {"[  SKIPPED ] ", &result.skipped}}) {
      if (line.rfind(mark, 0) != 0) continue;
      const auto name = name_after(mark);
      if (name.find('.') != std::string::npos) names->insert(name);  // not "3 tests, listed below:"
    }
  }
  return result;
}

SampleRun run_sample(const std::string& arguments, bool faults) {
  return run_test_program(OWN_PROCESS_SAMPLE, faults ? "HAND_OWN_PROCESS_SAMPLE_FAULTS=1 " : "", arguments);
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
/// the whole run, then a line "<suite>.<test> <status> <result> <failures>" for each test case,
/// and "suite <name> counts <tests> <failures> [<skipped>]" for each suite whose counts disagree
/// with its cases.
constexpr const char* kReadXml = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.stdin.read()).getroot()
assert root.tag == 'testsuites', root.tag
print('tests', root.get('tests'), 'failures', root.get('failures'), 'disabled', root.get('disabled'),
      'errors', root.get('errors'))
for suite in root.findall('testsuite'):
    cases = suite.findall('testcase')
    failed = [case for case in cases if case.findall('failure')]
    skipped = [case for case in cases if case.findall('skipped')]
    if (int(suite.get('tests')) != len(cases) or int(suite.get('failures')) != len(failed) or
            int(suite.get('skipped')) != len(skipped)):
        print('suite', suite.get('name'), 'counts', suite.get('tests'), suite.get('failures'), suite.get('skipped'))
    for case in cases:
        print(suite.get('name') + '.' + case.get('name'), case.get('status'), case.get('result'),
              len(case.findall('failure')))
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
        print(suite['name'] + '.' + case['name'], case['status'].lower(), case['result'].lower(),
              len(case.get('failures', [])))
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
    expected.push_back(test + " run completed " + (c.faults && kFaulty.count(test) != 0 ? "1" : "0"));
  }
  expected.push_back(std::string(kDisabled) + " notrun suppressed 0");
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

/// The lines `kReadXml` or `kReadJson` give for the report at `path`.
void read_report(const std::string& format, const fs::path& path, std::vector<std::string>& lines) {
  ASSERT_TRUE(fs::exists(path)) << path;
  std::string read;
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(format == "xml" ? kReadXml : kReadJson, path.string(), read));
  std::istringstream in(read);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
}

std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " test" : " tests"); }

// ---------------------------------------------------------------------------------------------
// GoogleTest's sharding and --gtest_fail_fast: the tests that run, those skipped, and the report,
// compared with the same tests on GoogleTest's own main (own_process_sample_gtest).

struct LikeGTestCase {
  const char* name;
  const char* environment;  // "A=1 B=2 "
  const char* arguments;
  const char* format;  // of the reports: "xml" or "json"
  int exit_code;
  int repeat;            // the --gtest_repeat among the arguments
  bool children = true;  // false when one test is selected: it runs in the program's process
};

void PrintTo(const LikeGTestCase& c, std::ostream* os) { *os << c.name; }

class LikeGoogleTestsMain : public ::testing::TestWithParam<LikeGTestCase> {};

TEST_P(LikeGoogleTestsMain, RunsSkipsAndReportsTheSameTests) {
  const auto& c = GetParam();
  const auto dir = hand::testing::temp_dir("hand-own-process-like-gtest");
  const auto output = [&](const char* stem) {
    return quoted("--gtest_output=" + std::string(c.format) + ":" +
                  (dir / (std::string(stem) + "." + c.format)).string());
  };
  const std::string status_file = (dir / "shard-status").string();
  const auto run = run_test_program(OWN_PROCESS_SAMPLE,
                                    std::string(c.environment) + "GTEST_SHARD_STATUS_FILE=" + quoted(status_file) + " ",
                                    std::string(c.arguments) + " " + output("run"));
  const auto reference =
      run_test_program(GTEST_MAIN_SAMPLE, c.environment, std::string(c.arguments) + " " + output("reference"));
  ASSERT_EQ(reference.status, c.exit_code) << reference.output;
  EXPECT_EQ(run.status, c.exit_code) << run.output;

  // The same tests run, in the same order, and fail or are skipped.
  EXPECT_THAT(run.ran(), ElementsAreArray(reference.ran())) << run.output << "\nGoogleTest's main:\n"
                                                            << reference.output;
  EXPECT_EQ(run.failed, reference.failed) << run.output;
  EXPECT_EQ(run.skipped, reference.skipped) << run.output;
  // The summary of each repetition counts what ran in it.
  const auto ran_each = reference.ran().size() / static_cast<std::size_t>(c.repeat);
  const auto failed_each = reference.failed.size();
  if (c.children) {
    EXPECT_THAT(run.output, HasSubstr("[==========] " + plural(ran_each) + " ran, each in a process of its own."));
  }
  EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] " + plural(ran_each - failed_each) + "."));
  if (!reference.skipped.empty()) {
    EXPECT_THAT(run.output, HasSubstr("[  SKIPPED ] " + plural(reference.skipped.size()) + ", listed below:"));
  }
  if (std::string(c.environment).find("GTEST_TOTAL_SHARDS") != std::string::npos) {
    EXPECT_TRUE(fs::exists(status_file)) << "GTEST_SHARD_STATUS_FILE not written";
  }

  // The reports list the same tests with the same results and counts.
  std::vector<std::string> report;
  std::vector<std::string> reference_report;
  ASSERT_NO_FATAL_FAILURE(read_report(c.format, dir / ("run." + std::string(c.format)), report));
  ASSERT_NO_FATAL_FAILURE(read_report(c.format, dir / ("reference." + std::string(c.format)), reference_report));
  ASSERT_FALSE(reference_report.empty());
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.front(), reference_report.front());
  EXPECT_THAT(report, UnorderedElementsAreArray(reference_report));
}

INSTANTIATE_TEST_SUITE_P(
    Sharding, LikeGoogleTestsMain,
    ::testing::Values(LikeGTestCase{"TwoShardsFirst", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 ", "", "xml", 0, 1},
                      LikeGTestCase{"TwoShardsSecond", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 ", "", "xml", 0, 1},
                      LikeGTestCase{"ThreeShardsFirst", "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=0 ", "", "json", 0, 1},
                      LikeGTestCase{"ThreeShardsSecond", "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=1 ", "", "xml", 0, 1},
                      LikeGTestCase{"ThreeShardsThird", "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=2 ", "", "xml", 0, 1},
                      LikeGTestCase{"ShardOfAFilter", "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=1 ",
                                    "--gtest_filter=-Alpha.Two", "xml", 0, 1},
                      LikeGTestCase{"ShardWithDisabledTests", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 ",
                                    "--gtest_also_run_disabled_tests", "json", 0, 1},
                      LikeGTestCase{"ShardRepeated", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 ", "--gtest_repeat=2",
                                    "xml", 0, 2},
                      LikeGTestCase{"OneTestInTheShard", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 ",
                                    "--gtest_filter=Alpha.One:Beta.One", "xml", 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FailFast, LikeGoogleTestsMain,
    ::testing::Values(
        LikeGTestCase{"Flag", "HAND_OWN_PROCESS_SAMPLE_FAIL=Alpha.Two ", "--gtest_fail_fast", "xml", 1, 1},
        LikeGTestCase{"Environment", "GTEST_FAIL_FAST=1 HAND_OWN_PROCESS_SAMPLE_FAIL=Beta.One ", "", "json", 1, 1},
        LikeGTestCase{"Repeated", "HAND_OWN_PROCESS_SAMPLE_FAIL=Alpha.One ", "--gtest_fail_fast --gtest_repeat=2",
                      "xml", 1, 2},
        LikeGTestCase{"LastTestFails", "HAND_OWN_PROCESS_SAMPLE_FAIL=Slow.RunsLongWhenAsked ", "--gtest_fail_fast",
                      "xml", 1, 1},
        LikeGTestCase{"InAShard", "GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 HAND_OWN_PROCESS_SAMPLE_FAIL=Alpha.Two ",
                      "--gtest_fail_fast", "xml", 1, 1},
        LikeGTestCase{"Off", "HAND_OWN_PROCESS_SAMPLE_FAIL=Alpha.Two ", "--gtest_fail_fast=0", "xml", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// SIGTERM or SIGINT to a direct run: the running test's process, and the process the test
// started, end with the program, which then ends by that signal as GoogleTest's own main does.
// SIGTSTP suspends them with the program, SIGCONT resumes them.

/// The state of the process `pid` in /proc ('R', 'S', 'T' stopped, 'Z' ended), or 0 when
/// there is none.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '\0';
}

/// True while the process `pid` exists and has not ended (a zombie has ended).
bool running(pid_t pid) { return state_of(pid) != '\0' && state_of(pid) != 'Z'; }

/// Polls `condition` every 10 ms until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Waits up to `limit` for the child `pid` to end; its wait status, or nothing.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  pid_t ended = 0;
  const bool done = eventually(
      [&] {
        ended = ::waitpid(pid, &status, WNOHANG);
        return ended != 0;
      },
      limit);
  return done && ended == pid ? std::optional(status) : std::nullopt;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

/// own_process_sample --gtest_filter=Alpha.One:Slow.*, run directly, its second test running
/// for 30 s with a helper process, the signals' default actions whatever this process was
/// given; its output goes to a file. The test's process and its helper are killed at the end
/// if they are still there, whatever the outcome.
class SlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    environment.push_back("HAND_OWN_PROCESS_SAMPLE_SLOW=" + dir_.string());
    std::vector<std::string> arguments = {OWN_PROCESS_SAMPLE, "--gtest_filter=Alpha.One:Slow.*"};
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> out;
      for (auto& text : strings) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto envp = pointers(environment);
    auto argv = pointers(arguments);
    const auto output_file = dir_ / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGTSTP}) sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A process group of its own, as a shell starts a job: the kernel discards a suspension
    // (SIGTSTP) of a process whose group is orphaned, as this test's own group is when it runs
    // without a terminal session above it (under CI); the program's group, whose parent is this
    // test in another group of the same session, is not.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int spawned = ::posix_spawn(&program_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);

    // The slow test's process and its helper, once it has started them.
    std::optional<int> ended_early;
    eventually(
        [&] {
          std::ifstream(dir_ / "pids") >> child_ >> helper_;
          if (child_ < 0) ended_early = wait_for(program_, std::chrono::seconds(0));
          return child_ > 0 || ended_early;
        },
        std::chrono::seconds(60));
    if (ended_early) program_ = -1;
    ASSERT_GT(child_, 0) << "the slow test did not start:\n" << output();
  }

  void TearDown() override {
    if (program_ > 0 && !status_) {
      ::kill(program_, SIGKILL);
      wait_for(program_, std::chrono::seconds(30));
    }
    for (const pid_t pid : {child_, helper_}) {
      if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
    }
  }

  /// Sends `signal` to the program and waits up to 30 s for it to end.
  void stop_with(int signal) {
    ASSERT_EQ(::kill(program_, signal), 0);
    status_ = wait_for(program_, std::chrono::seconds(30));
    ASSERT_TRUE(status_) << "the program did not end within 30 s of signal " << signal << ":\n" << output();
  }

  std::string output() const {
    std::ifstream in(dir_ / "output");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  const fs::path dir_ = hand::testing::temp_dir("hand-own-process-stop");
  pid_t program_ = -1;
  pid_t child_ = -1;   // the process of the slow test
  pid_t helper_ = -1;  // the process it started
  std::optional<int> status_;
};

struct StopCase {
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedRun : public SlowRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRun, EndsTheRunningTestAndWhatItStartedThenEndsByTheSignal) {
  const auto& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(stop_with(c.signal));
  EXPECT_TRUE(WIFSIGNALED(*status_) && WTERMSIG(*status_) == c.signal) << describe(*status_) << "\n" << output();
  EXPECT_FALSE(running(child_)) << "the slow test's process " << child_ << " outlived the program\n" << output();
  EXPECT_FALSE(running(helper_)) << "the process " << helper_ << " that the slow test started outlived the program\n"
                                 << output();
}

INSTANTIATE_TEST_SUITE_P(OwnProcessMain, StoppedRun,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

using SuspendedRun = SlowRun;

TEST_F(SuspendedRun, SuspendsTheRunningTestAndWhatItStartedAndResumesThem) {
  const auto stopped = [&] { return state_of(program_) == 'T' && state_of(child_) == 'T' && state_of(helper_) == 'T'; };
  ASSERT_EQ(::kill(program_, SIGTSTP), 0);
  EXPECT_TRUE(eventually(stopped, std::chrono::seconds(10)))
      << "states of the program, its test's process and the helper: " << state_of(program_) << state_of(child_)
      << state_of(helper_);
  ASSERT_EQ(::kill(program_, SIGCONT), 0);
  const auto resumed = [&] { return state_of(program_) != 'T' && state_of(child_) != 'T' && state_of(helper_) != 'T'; };
  EXPECT_TRUE(eventually(resumed, std::chrono::seconds(10)))
      << "states of the program, its test's process and the helper: " << state_of(program_) << state_of(child_)
      << state_of(helper_);
  // Stopped while suspended, it ends as well.
  ASSERT_EQ(::kill(program_, SIGTSTP), 0);
  EXPECT_TRUE(eventually(stopped, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(program_, SIGTERM), 0);
  ASSERT_EQ(::kill(program_, SIGCONT), 0);  // as a shell's kill of a suspended job
  status_ = wait_for(program_, std::chrono::seconds(30));
  ASSERT_TRUE(status_) << output();
  EXPECT_TRUE(WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGTERM) << describe(*status_) << "\n" << output();
  EXPECT_FALSE(running(child_));
  EXPECT_FALSE(running(helper_));
}

}  // namespace
