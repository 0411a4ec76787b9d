// What reaches the terminal through the framework's root logger. spdlog's own default logger
// (INFO and above to standard output) stands for a root that nobody configured: a record
// passed on to it gets what Python's logging gives it then (the last-resort handler: WARNING
// and above on standard error, message only, and only for a logger without handlers of its
// own), and nothing goes to standard output. An application that configured the root gets
// what it configured.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tests/lurvo/lurvo_test_util.hpp"
#include "tests/support/run_program.hpp"

namespace hand::lurvo {
namespace {

namespace fs = std::filesystem;

struct Streams {
  std::string out;
  std::string err;
};

/// Runs `command` through /bin/sh in `dir` and returns its standard output and error.
Streams run_streams(const std::string& command, const fs::path& dir) {
  const fs::path err = dir / "stderr.txt";
  Streams s;
  testing::run_command(command + " 2>'" + err.string() + "'", s.out);
  s.err = test::read_file(err);
  return s;
}

// --- a program run from outside, against Python's logging ----------------------------------

struct ProgramRow {
  const char* label;
  const char* actions;  // of the probe program
  std::string python;   // the same with Python's logging
};

void PrintTo(const ProgramRow& row, std::ostream* os) { *os << row.label; }

constexpr const char* kPythonManagedDisabled =
    "m = logging.getLogger('hand.can_utils.slcan.slcan')\n"
    "m.addHandler(logging.NullHandler())\n"  // the manager's disabled configuration; propagation stays
    "m.info('Serial port connected: /dev/ttyACM0 @ 115200')\n"
    "m.warning('Failed to get version info, using legacy mode')\n";
constexpr const char* kPythonPlain =
    "p = logging.getLogger('hand.can_utils.tavisk')\n"
    "p.debug('Linux VCI API: baudrate 1000000')\n"
    "p.info('Using /opt/hand/lib/libusbcan.so for CAN mode')\n"
    "p.warning('Unsupported baudrate 123456, using 1000000')\n"
    "p.error('Connection failed: no device')\n";

class LurvoTerminal : public ::testing::TestWithParam<ProgramRow> {};

TEST_P(LurvoTerminal, ProgramWritesWhatPythonsLoggingWrites) {
  const ProgramRow& row = GetParam();
  const fs::path dir = test::scratch_dir(std::string("terminal-") + row.label);
  const fs::path script = dir / "oracle.py";
  std::ofstream(script) << "import logging, sys\n" << row.python;
  const Streams python = run_streams("/usr/bin/python3 '" + script.string() + "'", dir);
  const Streams program = run_streams(std::string("'") + HAND_LURVO_PROBE + "' " + row.actions, dir);
  EXPECT_EQ(program.out, python.out);
  EXPECT_EQ(program.err, python.err);
}

INSTANTIATE_TEST_SUITE_P(Rows, LurvoTerminal,
                         ::testing::Values(
                             // Logging disabled at start-up: the loggers' records pass on to a root nobody
                             // configured, and a logger that has a handler (the discarding one) is silent.
                             ProgramRow{"disabled_at_start", "disable managed", kPythonManagedDisabled},
                             // A plain framework logger: WARNING and above on standard error, message only.
                             ProgramRow{"plain_logger", "plain", kPythonPlain},
                             ProgramRow{"disabled_and_plain", "disable managed plain",
                                        std::string(kPythonManagedDisabled) + kPythonPlain},
                             // The application's own root: everything it lets through, in its own format.
                             ProgramRow{"application_root", "app-root disable managed plain",
                                        (std::string("logging.basicConfig(stream=sys.stdout, level=logging.INFO, "
                                                     "format='%(name)s - %(message)s')\n") +
                                         kPythonManagedDisabled + kPythonPlain)}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LurvoTerminalProgram, ALevelSetOnSpdlogsOwnLoggerIsTheApplicationsChoice) {
  const fs::path dir = test::scratch_dir("terminal-stock-debug");
  const Streams program = run_streams(std::string("'") + HAND_LURVO_PROBE + "' stock-debug plain", dir);
  std::vector<std::string> rest;
  for (const auto& line : test::split_lines(program.out))
    rest.push_back(std::regex_replace(line, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"), ""));
  EXPECT_THAT(rest,
              ::testing::ElementsAre("[hand.can_utils.tavisk] [debug] Linux VCI API: baudrate 1000000",
                                     "[hand.can_utils.tavisk] [info] Using /opt/hand/lib/libusbcan.so for CAN mode",
                                     "[hand.can_utils.tavisk] [warning] Unsupported baudrate 123456, using 1000000",
                                     "[hand.can_utils.tavisk] [error] Connection failed: no device"));
  EXPECT_EQ(program.err, "");
}

// --- inside the process: what the application did to the root ------------------------------

/// What an application may have done before (or after) the library's first logging use.
struct RootRow {
  const char* label;
  bool before_first_use;
  // Sets up the root; `own` is a stream the application's own sink writes ("<name>:<message>").
  std::function<void(std::ostream& own, const std::shared_ptr<spdlog::logger>& plain)> setup;
  const char* own;  // what the application's sink received
  const char* out;  // standard output, with spdlog's time stamps removed
  const char* err;  // standard error
};

void PrintTo(const RootRow& row, std::ostream* os) { *os << row.label; }

std::shared_ptr<spdlog::sinks::sink> own_sink(std::ostream& own) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(own);
  sink->set_pattern("%n:%v");
  return sink;
}

class LurvoRoot : public ::testing::TestWithParam<RootRow> {};

TEST_P(LurvoRoot, PlainLoggerRecordsGetWhatTheApplicationConfigured) {
  const RootRow& row = GetParam();
  test::use_fresh_log_dir("root");
  std::ostringstream own;
  std::shared_ptr<spdlog::logger> plain;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  if (row.before_first_use) row.setup(own, nullptr);
  plain = framework_logger("hand.plain");
  if (!row.before_first_use) row.setup(own, plain);
  // Whether each record will be written anywhere, asked before it is logged.
  const bool would_d = would_log(*plain, spdlog::level::debug);
  const bool would_i = would_log(*plain, spdlog::level::info);
  const bool would_w = would_log(*plain, spdlog::level::warn);
  plain->debug("d");
  plain->info("i");
  plain->warn("w");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::regex_replace(out, std::regex(R"((^|\n)\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"), "$1"), row.out);
  EXPECT_EQ(err, row.err);
  EXPECT_EQ(own.str(), row.own);
  const auto written = [&](const std::string& message) {
    return own.str().find("hand.plain:" + message + "\n") != std::string::npos ||
           out.find("] " + message + "\n") != std::string::npos ||
           ("\n" + err).find("\n" + message + "\n") != std::string::npos;
  };
  EXPECT_EQ(would_d, written("d"));
  EXPECT_EQ(would_i, written("i"));
  EXPECT_EQ(would_w, written("w"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LurvoRoot,
    ::testing::Values(
        RootRow{"untouched", false, [](std::ostream&, const auto&) {}, "", "", "w\n"},
        // A sink on the plain logger itself is a handler: no last resort for its records.
        RootRow{"own_sink_on_the_plain_logger", false,
                [](std::ostream& own, const auto& plain) { plain->sinks().push_back(own_sink(own)); },
                "hand.plain:d\nhand.plain:i\nhand.plain:w\n", "", ""},
        RootRow{"spdlogs_logger_at_debug", false,
                [](std::ostream&, const auto&) { spdlog::default_logger()->set_level(spdlog::level::debug); }, "",
                "[hand.plain] [debug] d\n[hand.plain] [info] i\n[hand.plain] [warning] w\n", ""},
        RootRow{"spdlogs_logger_at_debug_before_first_use", true,
                [](std::ostream&, const auto&) { spdlog::default_logger()->set_level(spdlog::level::debug); }, "",
                "[hand.plain] [debug] d\n[hand.plain] [info] i\n[hand.plain] [warning] w\n", ""},
        RootRow{"sink_added_to_spdlogs_logger", false,
                [](std::ostream& own, const auto&) { spdlog::default_logger()->sinks().push_back(own_sink(own)); },
                "hand.plain:i\nhand.plain:w\n", "[hand.plain] [info] i\n[hand.plain] [warning] w\n", ""},
        RootRow{"own_default_logger_after_first_use", false,
                [](std::ostream& own, const auto&) {
                  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", own_sink(own)));
                },
                "hand.plain:i\nhand.plain:w\n", "", ""},
        RootRow{"own_default_logger_before_first_use", true,
                [](std::ostream& own, const auto&) {
                  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", own_sink(own)));
                },
                "hand.plain:i\nhand.plain:w\n", "", ""},
        // A logger that the application made itself is its choice even where it looks
        // like spdlog's own one.
        RootRow{"own_logger_like_spdlogs", false,
                [](std::ostream&, const auto&) {
                  spdlog::set_default_logger(
                      std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
                },
                "", "[hand.plain] [info] i\n[hand.plain] [warning] w\n", ""},
        // An observer of the manager receives what reaches the root.
        RootRow{"observer_of_the_manager", false,
                [](std::ostream& own, const auto&) { lurvo().add_observer(own_sink(own)); },
                "hand.plain:i\nhand.plain:w\n", "", "w\n"},
        // spdlog's own logger set back: unconfigured again.
        RootRow{"spdlogs_logger_set_back", false,
                [](std::ostream& own, const auto&) {
                  auto stock = spdlog::default_logger();
                  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", own_sink(own)));
                  spdlog::set_default_logger(stock);
                },
                "", "", "w\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hand::lurvo
