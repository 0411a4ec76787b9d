// The logging manager: handing out loggers, the handler table, settings and precedence,
// log file names, propagation to the root logger, the desktop hook and the status record.
// Every test runs in its own process, so each starts with a fresh manager.

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "tests/lurvo/lurvo_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::lurvo {
namespace {

namespace fs = std::filesystem;
using test::handler_kinds;
using test::read_file;
using test::use_fresh_log_dir;
using ::testing::ElementsAre;

/// Local noon of a calendar day.
std::chrono::system_clock::time_point local_noon(int year, int month, int day) {
  // The zeroed tm leaves minutes and seconds at 0; tm_year counts from 1900 and tm_mon from 0, so
  // local_noon(2025, 1, 31) fills in 125, 0 and 31.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Noon is eleven hours or more from either midnight, so a daylight-saving shift cannot move the
  // time point onto a neighbouring local date when a file name is built from it.
  tm.tm_hour = 12;
  // A negative tm_isdst lets mktime work out daylight saving for that date itself, rather than
  // forcing standard time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

/// Handler kinds without the root forwarding entry (which stands for propagation).
std::vector<std::string> handlers_only(const std::shared_ptr<spdlog::logger>& logger) {
  // handler_kinds reports forwarding to the root as a "root" entry; erase removes every such entry
  // so only attached handlers are compared.
  auto kinds = handler_kinds(logger);
  std::erase(kinds, "root");
  return kinds;
}
// A logger passes records on to the root exactly when handler_kinds lists "root".
bool propagates(const std::shared_ptr<spdlog::logger>& logger) {
  auto kinds = handler_kinds(logger);
  return std::find(kinds.begin(), kinds.end(), "root") != kinds.end();
}

// --- log folder -------------------------------------------------------------------------

TEST(LurvoLogDirectory, ThreeFoldersAboveTheLibraryFolder) {
  // Three parent steps up from the library folder, then "logs". For /opt/app/lib/sdk/hand the
  // steps are /opt/app/lib/sdk, /opt/app/lib and /opt/app. A trailing slash adds no step. The
  // parent of "/" is "/" again, so /hand ends at /logs. The dot segments normalise to /a/b/hand,
  // which also ends at /logs.
  EXPECT_EQ(log_directory_for("/opt/app/lib/sdk/hand"), fs::path("/opt/app/logs"));
  EXPECT_EQ(log_directory_for("/opt/app/lib/sdk/hand/"), fs::path("/opt/app/logs"));
  EXPECT_EQ(log_directory_for("/hand"), fs::path("/logs"));
  EXPECT_EQ(log_directory_for("/a/b/./c/../hand"), fs::path("/logs"));
}

// The expected side is made weakly canonical, so log_dir() must report a resolved path for the
// comparison to hold.
TEST(LurvoLogDirectory, BuildLayoutPutsLogsIntoTheTree) {
  // No override: the folder follows the library's place <tree>/lib/hand-sdk/hand.
  EXPECT_EQ(lurvo().log_dir(), fs::weakly_canonical(fs::path(HAND_BINARY_DIR) / "logs"));
  // Asking for the folder also creates it.
  EXPECT_TRUE(fs::is_directory(lurvo().log_dir()));
}

TEST(LurvoLogDirectory, OverrideCreatesTheFolderAndIsRefusedAfterFirstUse) {
  // Two levels that do not exist yet are added under a fresh folder, so the checks can see when
  // creation happens.
  const auto dir = use_fresh_log_dir("override") / "nested" / "deeper";
  set_log_directory_override(dir);
  // Storing the override creates nothing; the folder is made on first use.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(lurvo().log_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  // LogManager::instance() and lurvo() hand out the same object.
  EXPECT_EQ(&LogManager::instance(), &lurvo());
  // Once the folder has been used, a new override is refused with logic_error.
  EXPECT_THROW(set_log_directory_override("/tmp/elsewhere"), std::logic_error);
}

TEST(LurvoLogDirectory, PerUserFolderFromTheEnvironment) {
  struct Row {
    const char* xdg_state_home;
    const char* home;
    fs::path expected;
  };
  // An absolute XDG_STATE_HOME wins and gives <state>/hand/logs. An empty, unset or relative value
  // falls back to HOME/.local/state/hand/logs. With no usable state folder, HOME unset, empty or
  // relative gives an empty path. HOME is not needed when the state folder is valid.
  const Row rows[] = {
      {"/var/x/state", "/home/u", "/var/x/state/hand/logs"},
      {"/var/x/state/", "/home/u", "/var/x/state/hand/logs"},
      {"", "/home/u", "/home/u/.local/state/hand/logs"},
      {nullptr, "/home/u", "/home/u/.local/state/hand/logs"},
      {"relative/state", "/home/u", "/home/u/.local/state/hand/logs"},  // not a valid setting
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {nullptr, "relative", ""},
      {"/var/x/state", nullptr, "/var/x/state/hand/logs"},
  };
  for (const auto& row : rows) {
    // The message names the row; a null char* is printed as "(unset)" because a null pointer must
    // not be streamed.
    EXPECT_EQ(user_log_directory_for(row.xdg_state_home, row.home), row.expected)
        << (row.xdg_state_home ? row.xdg_state_home : "(unset)") << " " << (row.home ? row.home : "(unset)");
  }
}

// A folder chosen by the application that cannot be used: no files, no failure, one warning.
TEST(LurvoLogDirectory, AnUnusableChosenFolderLeavesLoggersWithoutFiles) {
  const auto root = test::scratch_dir("blocked");
  // A regular file named "file" means root/file/logs can never become a folder.
  std::ofstream(root / "file") << "x";
  set_log_directory_override(root / "file" / "logs");
  ::testing::internal::CaptureStderr();
  // The first use fails, leaves the folder empty and writes one warning naming the path.
  EXPECT_EQ(LogManager::instance().log_dir(), fs::path());
  auto a = get_logger("hand.a");
  auto b = get_logger("hand.b");
  // The default BOTH output leaves only the console handler when there is no folder; no exception
  // is raised.
  EXPECT_EQ(handlers_only(a), (std::vector<std::string>{"console"}));
  a->warn("on the console");
  lurvo().enable_file_output();
  // After enable_file_output the output is FILE, and without a folder no handler at all is
  // attached.
  EXPECT_EQ(handlers_only(b), (std::vector<std::string>{}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto lines = test::split_lines(err);
  // Only two lines appear: the single warning, and the console record. The second logger and the
  // reconfiguration repeat no warning.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_THAT(lines[0], ::testing::HasSubstr((root / "file" / "logs").string()));
  // The console line spells the level as "WARNING" after the logger name.
  EXPECT_THAT(lines[1], ::testing::EndsWith(" - hand.a - WARNING - on the console"));
  EXPECT_EQ(lurvo().get_log_status()["log_directory"], "");
  EXPECT_EQ(lurvo().list_log_files(), std::vector<std::string>{});
  // The blocking file is removed, yet the reconfiguration does not try the folder again.
  fs::remove(root / "file");
  lurvo().set_global_config();
  EXPECT_FALSE(fs::exists(root / "file" / "logs"));  // decided once, at first use

  // An absolute log file path does not need the log folder.
  const auto absolute = root / "absolute.log";
  // Output "file" with an absolute path opens that file directly, with no log folder involved.
  lurvo().set_script_config("hand.a", {.output = "file", .file_path = absolute.string()});
  a->info("to the absolute path");
  EXPECT_THAT(read_file(absolute), ::testing::EndsWith(" - hand.a - INFO - to the absolute path\n"));
}

// --- handing out loggers ----------------------------------------------------------------

TEST(LurvoGetLogger, SameObjectAndUntouchedOnLaterRequests) {
  use_fresh_log_dir("same");
  auto first = get_logger("hand.veltrahand.motor");
  EXPECT_EQ(first->name(), "hand.veltrahand.motor");
  // The logger is also registered in spdlog's registry under its name.
  EXPECT_EQ(first, spdlog::get("hand.veltrahand.motor"));
  first->set_level(spdlog::level::critical);
  auto second = get_logger("hand.veltrahand.motor");
  EXPECT_EQ(first, second);
  // A later request returns the existing object and leaves the level the caller set untouched.
  EXPECT_EQ(second->level(), spdlog::level::critical);
  // Without a name, the logger "unknown" is handed out, and the same object is returned for an
  // explicit "unknown".
  EXPECT_EQ(get_logger()->name(), "unknown");
  EXPECT_EQ(get_logger(), get_logger("unknown"));
  // _configure_logger only accepts names that were already handed out.
  EXPECT_THROW(lurvo()._configure_logger("never.handed.out"), std::out_of_range);
  lurvo()._configure_logger("hand.veltrahand.motor");  // rebuilt from the settings
  // Rebuilding from the settings restores INFO, and this is seen through second because it is the
  // same object.
  EXPECT_EQ(second->level(), spdlog::level::info);
}

// The handler table of the logger set-up: one row per (enabled, output, DEXTREL_LOGGING).
struct HandlerRow {
  // The label names the parameterised case and is what PrintTo prints.
  const char* label;
  bool enabled;
  LogOutput output;
  const char* dextrel;  // value of DEXTREL_LOGGING, nullptr: unset
  // The expected handler kinds, with the root forwarding entry left out.
  std::vector<std::string> handlers;
  bool configured;  // level set and propagation off
  // Whether the desktop hook was called for this logger.
  bool hook_called;
  // Whether today's dated file for the logger exists after it has been configured.
  bool file_created;
};

// gtest prints a parameter through PrintTo; this prints the label instead of the struct's bytes.
void PrintTo(const HandlerRow& row, std::ostream* os) { *os << row.label; }

class LurvoHandlerTable : public ::testing::TestWithParam<HandlerRow> {};

TEST_P(LurvoHandlerTable, HandlersLevelPropagationHookAndFile) {
  const HandlerRow& row = GetParam();
  const auto dir = use_fresh_log_dir("table");
  // With the flag 1, setenv overwrites any value already in the environment.
  if (row.dextrel)
    ::setenv("DEXTREL_LOGGING", row.dextrel, 1);
  else
    ::unsetenv("DEXTREL_LOGGING");
  // The hook records the name of each logger it is called for.
  std::vector<std::string> hooked;
  set_desktop_hook(
      [&](const std::shared_ptr<spdlog::logger>& l, spdlog::sinks::dist_sink_mt&) { hooked.push_back(l->name()); });
  // The settings are stored before the logger is first requested, so its first configuration uses
  // them.
  lurvo().set_global_config({.enabled = row.enabled, .output = row.output});

  auto log = get_logger("hand.table");

  EXPECT_EQ(handlers_only(log), row.handlers);
  // A disabled first configuration leaves the level at trace and propagation on, so the root
  // decides what is shown.
  EXPECT_EQ(log->level(), row.configured ? spdlog::level::info : spdlog::level::trace);
  EXPECT_EQ(propagates(log), !row.configured);
  EXPECT_EQ(hooked, row.hook_called ? std::vector<std::string>{"hand.table"} : std::vector<std::string>{});
  // The expected file name uses today's local date, matching what the manager opens under the real
  // clock.
  EXPECT_EQ(fs::exists(dir / dated_log_file_name("hand.table", std::chrono::system_clock::now())), row.file_created);
  // The file and stderr handlers carry their own INFO threshold as well as the logger's level.
  for (const auto& s : test::handlers_of(log)->sinks()) {
    if (std::dynamic_pointer_cast<LogFileHandler>(s) || std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(s)) {
      EXPECT_EQ(s->level(), spdlog::level::info);
    }
  }
  // The hook captures the local vector by reference, so it is removed before that vector goes out
  // of scope.
  set_desktop_hook({});
}

// A disabled setting always gives the null handler. With DEXTREL_LOGGING exactly "1" and logging
// enabled, the file handler is left out and the hook is called, while the console stays. For
// example, both_dextrel keeps only the console and calls the hook once.
INSTANTIATE_TEST_SUITE_P(
    Rows, LurvoHandlerTable,
    ::testing::Values(HandlerRow{"disabled", false, LogOutput::BOTH, nullptr, {"null"}, false, false, false},
                      HandlerRow{"disabled_dextrel", false, LogOutput::FILE, "1", {"null"}, false, false, false},
                      HandlerRow{"console", true, LogOutput::CONSOLE, nullptr, {"console"}, true, false, false},
                      HandlerRow{"console_dextrel", true, LogOutput::CONSOLE, "1", {"console"}, true, true, false},
                      HandlerRow{"file", true, LogOutput::FILE, nullptr, {"file"}, true, false, true},
                      HandlerRow{"file_dextrel", true, LogOutput::FILE, "1", {}, true, true, false},
                      HandlerRow{"both", true, LogOutput::BOTH, nullptr, {"console", "file"}, true, false, true},
                      HandlerRow{"both_dextrel", true, LogOutput::BOTH, "1", {"console"}, true, true, false},
                      // Only the exact text "1" counts.
                      HandlerRow{"file_dextrel_true", true, LogOutput::FILE, "true", {"file"}, true, false, true},
                      HandlerRow{"file_dextrel_0", true, LogOutput::FILE, "0", {"file"}, true, false, true},
                      HandlerRow{"file_dextrel_blank1", true, LogOutput::FILE, " 1", {"file"}, true, false, true},
                      HandlerRow{"file_dextrel_empty", true, LogOutput::FILE, "", {"file"}, true, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LurvoDesktopHook, RunsWithoutTheManagerLockAndItsErrorsAreIgnored) {
  use_fresh_log_dir("hook");
  ::setenv("DEXTREL_LOGGING", "1", 1);
  int calls = 0;
  // The hook gets the logger and its handler group, and may add sinks to that group.
  set_desktop_hook([&](const std::shared_ptr<spdlog::logger>& l, spdlog::sinks::dist_sink_mt& handlers) {
    ++calls;
    // The application may ask for loggers and attach its own handler from inside the hook.
    get_logger("hand.from_hook");
    handlers.add_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
    // The exception is swallowed by the manager, and the outer get_logger still returns its
    // logger.
    throw std::runtime_error("application failure");
  });
  lurvo().enable_file_output();
  // The first hook call, for hand.hooked, requests hand.from_hook, which makes the second, nested
  // call.
  auto log = get_logger("hand.hooked");
  // FILE output with DEXTREL_LOGGING=1 drops the file handler, and no console was asked for, so
  // only the hook's null sink remains.
  EXPECT_EQ(handlers_only(log), (std::vector<std::string>{"null"}));  // what the hook attached
  EXPECT_EQ(calls, 2);                                                // hand.hooked, then hand.from_hook
  // With no arguments, set_global_config keeps the stored settings and reconfigures both
  // handed-out loggers, which calls the hook twice more.
  lurvo().set_global_config();
  EXPECT_EQ(calls, 4);
  // The handler the hook attached last time was replaced, not kept beside the new one.
  EXPECT_EQ(handlers_only(log), (std::vector<std::string>{"null"}));
  set_desktop_hook({});
  ::unsetenv("DEXTREL_LOGGING");
}

// --- output --------------------------------------------------------------------------------

TEST(LurvoOutput, InfoGoesToStderrAndDatedFileDebugToNeither) {
  const auto dir = use_fresh_log_dir("both");
  ::testing::internal::CaptureStderr();
  auto log = get_logger("hand.can_utils.slcan.slcan");
  log->info("Serial port connected: {} @ {}", "/dev/ttyACM0", 115200);
  // DEBUG is below the INFO default, so neither stderr nor the file gets it.
  log->debug("hidden");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string file = read_file(dir / dated_log_file_name(log->name(), std::chrono::system_clock::now()));
  const std::string suffix = " - hand.can_utils.slcan.slcan - INFO - Serial port connected: /dev/ttyACM0 @ 115200\n";
  // Both stderr and the file must hold the identical layout.
  for (const std::string& text : {err, file}) {
    // 23 characters of time stamp come first: 10 for the date, a space, 8 for the time, a comma
    // and 3 for milliseconds. The exact size proves there is one record and no debug line.
    ASSERT_EQ(text.size(), 23 + suffix.size()) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, 23), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d\d\d)"))) << text;
    EXPECT_EQ(text.substr(23), suffix);
  }
}

TEST(LurvoOutput, DatedFileNameAndANewFileOnALaterDay) {
  const auto dir = use_fresh_log_dir("dated");
  // The file name is the logger name, an underscore, the local date as YYYYMMDD and ".log".
  EXPECT_EQ(dated_log_file_name("hand.can_utils.slcan.slcan", local_noon(2025, 1, 31)),
            "hand.can_utils.slcan.slcan_20250131.log");
  // Slashes become underscores and dots stay, so "../evil/x" gives ".._evil_x" and the file cannot
  // land outside the folder.
  EXPECT_EQ(dated_log_file_name("../evil/x", local_noon(2025, 1, 31)), ".._evil_x_20250131.log");

  // set_clock replaces the time source that dated file names are built from.
  lurvo().set_clock([] { return local_noon(2025, 1, 31); });
  lurvo().enable_file_output();
  auto log = get_logger("hand.day");
  log->info("first day");
  // Changing the clock alone does not switch files; the reconfiguration that follows opens the
  // file for the new date.
  lurvo().set_clock([] { return local_noon(2025, 2, 1); });
  lurvo().set_global_config();
  log->info("second day");
  const auto day1 = read_file(dir / "hand.day_20250131.log");
  const auto day2 = read_file(dir / "hand.day_20250201.log");
  EXPECT_THAT(day1, ::testing::EndsWith(" - hand.day - INFO - first day\n"));
  EXPECT_EQ(test::split_lines(day1).size(), 1u);
  EXPECT_THAT(day2, ::testing::EndsWith(" - hand.day - INFO - second day\n"));
  EXPECT_EQ(test::split_lines(day2).size(), 1u);
}

TEST(LurvoOutput, SharedRelativeAbsoluteAndEmptyFilePaths) {
  const auto dir = use_fresh_log_dir("paths");
  // A relative file path is taken inside the log folder, here dir/custom.log.
  setup_global_logging(true, LogLevel::INFO, LogOutput::FILE, "custom.log");
  auto a = get_logger("hand.a");
  auto b = get_logger("hand.b");
  // One sink serves both loggers writing one file.
  ASSERT_TRUE(test::file_sink_at(a, 0));
  // Both loggers write through the one sink object, so their lines land in one file in call order.
  EXPECT_EQ(test::file_sink_at(a, 0), test::file_sink_at(b, 0));
  a->info("from a");
  b->warn("from b");
  auto lines = test::split_lines(read_file(dir / "custom.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" - hand.a - INFO - from a"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" - hand.b - WARNING - from b"));

  const auto absolute = test::scratch_dir("paths-abs") / "abs.log";
  // A per-logger absolute path overrides the global relative one, for hand.a only.
  lurvo().set_script_config("hand.a", {.file_path = absolute.string()});
  a->info("absolute");
  EXPECT_THAT(read_file(absolute), ::testing::EndsWith(" - hand.a - INFO - absolute\n"));

  // Empty text: back to the dated per-logger file (a per-logger path cannot be removed).
  lurvo().set_script_config("hand.a", {.file_path = ""});
  a->info("dated");
  EXPECT_THAT(read_file(dir / dated_log_file_name("hand.a", std::chrono::system_clock::now())),
              ::testing::EndsWith(" - hand.a - INFO - dated\n"));
  // The per-logger value is stored as an empty string, not as nullopt, and it selects the dated
  // per-logger file rather than custom.log.
  EXPECT_EQ(lurvo()._get_effective_config("hand.a").file_path, std::optional<std::string>(""));
}

TEST(LurvoOutput, AReconfigurationReopensTheLogFile) {
  const auto dir = use_fresh_log_dir("reopen");
  setup_global_logging(true, LogLevel::INFO, LogOutput::FILE, "app.log");
  auto a = get_logger("hand.a");
  auto b = get_logger("hand.b");
  a->info("before");
  ::testing::internal::CaptureStdout();
  // With an age of 0, clear_old_logs removes the file in use and returns 1; its standard output is
  // captured only to keep it off the terminal.
  EXPECT_EQ(lurvo().clear_old_logs(0), 1);  // the current file, still held open
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir / "app.log"));
  lurvo().set_global_config();  // nothing changed, yet the file is opened anew
  a->info("after");
  b->info("after too");
  // "before" went with the removed file; the new file holds the records of both loggers, so every
  // logger sharing the file moved to the new handle.
  const auto lines = test::split_lines(read_file(dir / "app.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" - hand.a - INFO - after"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" - hand.b - INFO - after too"));
}

TEST(LurvoOutput, LoggersSharingAFileKeepTheirOwnLevels) {
  const auto dir = use_fresh_log_dir("shared-levels");
  setup_global_logging(true, LogLevel::INFO, LogOutput::FILE, "app.log");
  // A per-logger DEBUG level for one of two loggers sharing app.log.
  lurvo().set_script_level("hand.verbose", LogLevel::DEBUG);
  auto verbose = get_logger("hand.verbose");
  auto plain = get_logger("hand.plain");  // configured last, at INFO
  verbose->debug("verbose debug");
  // This is dropped by plain's own INFO level. verbose's DEBUG lines still pass, so the shared
  // file does not filter by whichever logger was configured last.
  plain->debug("plain debug");
  lurvo().set_global_config();  // same again after a reconfiguration of both
  verbose->debug("verbose debug again");
  const auto lines = test::split_lines(read_file(dir / "app.log"));
  ASSERT_EQ(lines.size(), 2u) << read_file(dir / "app.log");
  EXPECT_THAT(lines[0], ::testing::EndsWith(" - hand.verbose - DEBUG - verbose debug"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" - hand.verbose - DEBUG - verbose debug again"));
}

// Modules take their loggers when they are built: a log file that cannot be opened never
// makes that fail. The logger goes on without its file; the application's own settings call
// still reports the error.
TEST(LurvoOutput, UnopenableFileLeavesTheLoggerWithoutItsFile) {
  const auto dir = use_fresh_log_dir("unopenable");
  // The subfolders do not exist inside the log folder, so the file cannot be opened.
  setup_global_logging(true, LogLevel::INFO, LogOutput::BOTH, "missing/sub/x.log");
  ::testing::internal::CaptureStderr();
  std::shared_ptr<spdlog::logger> log;
  // The failure must not escape from get_logger.
  EXPECT_NO_THROW(log = get_logger("hand.broken"));
  EXPECT_EQ(handlers_only(log), (std::vector<std::string>{"console"}));
  // The logger is still configured at INFO with propagation off; only the file is missing.
  EXPECT_EQ(log->level(), spdlog::level::info);
  EXPECT_FALSE(propagates(log));
  log->info("console only");
  // The first line is the error naming the logger and the full path, the second is the record.
  const auto lines = test::split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("hand.broken"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr((dir / "missing/sub/x.log").string()));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" - hand.broken - INFO - console only"));
  EXPECT_EQ(get_logger("hand.broken"), log);
  // The application's own settings call tries the file again and throws filesystem_error.
  EXPECT_THROW(lurvo().set_global_config(), fs::filesystem_error);
}

// --- settings ------------------------------------------------------------------------------

TEST(LurvoSettings, TextsAreConvertedAndBadTextsKeepEarlierSteps) {
  const auto dir = use_fresh_log_dir("texts");
  auto early = get_logger("hand.early");
  // Texts are matched without regard to case: "warning" gives WARNING and "Both" gives BOTH.
  lurvo().set_global_config({.level = "warning", .output = "Both"});
  EXPECT_EQ(lurvo().global_config().level, LogLevel::WARNING);
  EXPECT_EQ(lurvo().global_config().output, LogOutput::BOTH);

  EXPECT_THROW(lurvo().set_global_config({.level = "verbose"}), std::invalid_argument);
  EXPECT_THROW(lurvo().set_global_config({.output = "screen"}), std::invalid_argument);
  // Fields are applied in order: enabled is stored, then the bad level throws before any logger is
  // reconfigured.
  EXPECT_THROW(lurvo().set_global_config({.enabled = false, .level = "verbose"}), std::invalid_argument);
  EXPECT_FALSE(lurvo().global_config().enabled);                                   // stored before the bad step
  EXPECT_EQ(handlers_only(early), (std::vector<std::string>{"console", "file"}));  // not reconfigured
  // A logger requested afterwards is configured from the stored enabled=false and gets the null
  // handler.
  EXPECT_EQ(handlers_only(get_logger("hand.late")), (std::vector<std::string>{"null"}));

  EXPECT_THROW(lurvo().set_script_config("hand.x", {.enabled = false, .level = "loud"}), std::invalid_argument);
  // Only the field stored before the failure appears in the per-logger record.
  EXPECT_EQ(lurvo().get_log_status()["script_configs"]["hand.x"].dump(), R"({"enabled":false})");
}

TEST(LurvoSettings, AFailedReconfigurationStopsAtTheFailingLogger) {
  const auto dir = use_fresh_log_dir("partial");
  // hand.first has its own file path, which takes precedence over the global one.
  lurvo().set_script_config("hand.first", {.file_path = "first.log"});
  auto first = get_logger("hand.first");
  auto failing = get_logger("hand.failing");
  auto after = get_logger("hand.after");
  // Loggers are reconfigured in the order they were handed out. hand.first gets DEBUG and its own
  // file, hand.failing gets DEBUG but its file fails and the exception stops the loop, and
  // hand.after keeps INFO and its old handlers.
  EXPECT_THROW(lurvo().set_global_config({.level = "debug", .file_path = "no/such/folder.log"}), fs::filesystem_error);
  // The new settings stay stored even though applying them failed.
  EXPECT_EQ(lurvo().global_config().file_path, std::optional<std::string>("no/such/folder.log"));
  EXPECT_EQ(first->level(), spdlog::level::debug);
  EXPECT_EQ(handlers_only(first), (std::vector<std::string>{"console", "file"}));
  EXPECT_EQ(failing->level(), spdlog::level::debug);
  EXPECT_EQ(handlers_only(failing), (std::vector<std::string>{"console"}));
  EXPECT_EQ(after->level(), spdlog::level::info);
  EXPECT_EQ(handlers_only(after), (std::vector<std::string>{"console", "file"}));
}

TEST(LurvoSettings, PerLoggerValuesWinOverGlobalOnes) {
  use_fresh_log_dir("precedence");
  // Per-logger settings can be stored before the logger exists.
  lurvo().set_script_config("hand.veltrahand.motor", {.level = "debug"});
  EXPECT_TRUE(lurvo().get_log_status()["active_loggers"].empty());  // stored, nothing configured
  auto motor = get_logger("hand.veltrahand.motor");
  auto other = get_logger("hand.other");
  EXPECT_EQ(motor->level(), spdlog::level::debug);

  // A global level only reaches loggers without a level of their own, so hand.other drops to err.
  lurvo().set_global_level(LogLevel::ERROR);
  EXPECT_EQ(motor->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::err);

  lurvo().set_script_config("hand.other", {.enabled = false});
  // disable_all_logs and enable_all_logs switch the global enabled value; the per-logger false for
  // hand.other still wins.
  lurvo().disable_all_logs();
  EXPECT_EQ(handlers_only(motor), (std::vector<std::string>{"null"}));
  lurvo().enable_all_logs();
  EXPECT_EQ(handlers_only(motor), (std::vector<std::string>{"console", "file"}));
  EXPECT_EQ(handlers_only(other), (std::vector<std::string>{"null"}));  // its own "enabled" is false

  // The effective settings are the global ones with each per-logger field laid over them.
  const GlobalConfig eff = lurvo()._get_effective_config("hand.veltrahand.motor");
  GlobalConfig expected = lurvo().global_config();
  expected.level = LogLevel::DEBUG;
  EXPECT_EQ(eff, expected);
  // For a name without per-logger settings, the effective settings equal the global ones.
  EXPECT_EQ(lurvo()._get_effective_config("never.asked"), lurvo().global_config());
}

TEST(LurvoSettings, SetupGlobalLoggingResetsThreeValuesAndKeepsSizes) {
  use_fresh_log_dir("setup");
  lurvo().set_global_config(
      {.level = "debug", .output = "console", .file_path = "k.log", .max_file_size = 1048576, .backup_count = 2});
  auto log = get_logger("hand.s");
  // Called with its defaults, this resets enabled, level and output, and keeps the file path and
  // both size values.
  setup_global_logging();
  const GlobalConfig g = lurvo().global_config();
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.level, LogLevel::INFO);
  EXPECT_EQ(g.output, LogOutput::BOTH);
  EXPECT_EQ(g.file_path, std::optional<std::string>("k.log"));
  EXPECT_EQ(g.max_file_size, 1048576);
  EXPECT_EQ(g.backup_count, 2);
  // Index 1, because BOTH puts the console first and the file second.
  auto file = test::file_sink_at(log, 1);
  ASSERT_TRUE(file);
  // The rotation values reach the file handler.
  EXPECT_EQ(file->max_bytes(), 1048576);
  EXPECT_EQ(file->backup_count(), 2);

  setup_global_logging(false);
  EXPECT_EQ(handlers_only(log), (std::vector<std::string>{"null"}));
  // Per-logger values beat the global disabled setting: enabled, CRITICAL, file only.
  set_script_logging("hand.s", true, "critical", "file");
  EXPECT_EQ(handlers_only(log), (std::vector<std::string>{"file"}));
  EXPECT_EQ(log->level(), spdlog::level::critical);
}

// --- propagation to the root logger -------------------------------------------------------

class LurvoPropagation : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fresh_log_dir("propagation");
    // Records reaching the root are written as "<name>:<message>" into a string the checks can
    // read.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(root_out_);
    sink->set_pattern("%n:%v");
    auto root = std::make_shared<spdlog::logger>("", sink);
    root->set_level(spdlog::level::warn);
    // The default logger plays the root; it has an empty name and lets through WARNING and above.
    spdlog::set_default_logger(root);
  }
  void TearDown() override { tests_capture_.reset(); }
  std::string root_text() const { return root_out_.str(); }
  std::ostringstream root_out_;
  // This is only created by the cases that check the capture as well.
  std::unique_ptr<testing::LogCapture> tests_capture_;
};

TEST_F(LurvoPropagation, EnabledLoggersStopAtTheirOwnHandlers) {
  // Lowering the root level changes nothing, because an enabled logger does not pass records on.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  auto log = get_logger("hand.enabled");
  log->error("e");
  log->debug("d");
  EXPECT_EQ(root_text(), "");
}

TEST_F(LurvoPropagation, DisabledAtFirstConfigurationStillReachesTheRoot) {
  tests_capture_ = std::make_unique<testing::LogCapture>();
  // Disabling before the first request gives the null handler, level trace and propagation on.
  lurvo().disable_all_logs();
  auto log = get_logger("hand.quiet");
  // The root's WARNING level drops this; the logger itself lets it through.
  log->info("below the root level");
  log->warn("reaches the root");
  EXPECT_EQ(root_text(), "hand.quiet:reaches the root\n");
  // The capture sees the record that reached the root, in its "<name> - <LEVEL> - <message>" form.
  EXPECT_EQ(tests_capture_->lines(), (std::vector<std::string>{"hand.quiet - WARNING - reaches the root"}));
}

TEST_F(LurvoPropagation, DisabledAfterAnEnabledRunOutputsNothing) {
  auto log = get_logger("hand.later_quiet");
  lurvo().disable_all_logs();
  log->critical("gone");
  EXPECT_EQ(root_text(), "");
  // Disabled after an enabled run: only the null handler and no root entry, so even CRITICAL goes
  // nowhere.
  EXPECT_EQ(handler_kinds(log), (std::vector<std::string>{"null"}));
}

TEST_F(LurvoPropagation, PlainLoggersPropagateAndAFirstRequestTakesThemOver) {
  // framework_logger gives a plain logger the manager has not configured; it passes records to the
  // root.
  auto plain = framework_logger("hand.plain");
  plain->warn("plain warning");
  plain->info("plain info");  // below the root level
  EXPECT_EQ(root_text(), "hand.plain:plain warning\n");

  // Other code configured "hand.taken" itself: own handler, low level, passing records on.
  std::ostringstream own_out;
  auto taken = framework_logger("hand.taken");
  taken->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(own_out));
  taken->set_level(spdlog::level::debug);
  // The first managed request takes over the existing object: it replaces the handlers, sets INFO
  // and stops propagation.
  auto managed = get_logger("hand.taken");
  EXPECT_EQ(managed, taken);
  EXPECT_EQ(handler_kinds(managed), (std::vector<std::string>{"console", "file"}));
  EXPECT_EQ(managed->level(), spdlog::level::info);
  managed->warn("managed warning");
  managed->debug("managed debug");
  // The handler other code attached was removed during the takeover.
  EXPECT_EQ(own_out.str(), "");
  EXPECT_EQ(root_text(), "hand.plain:plain warning\n");
}

// --- status record -------------------------------------------------------------------------

TEST(LurvoStatus, KeyOrderDefaultsAndScriptConfigs) {
  const auto dir = use_fresh_log_dir("status");
  get_logger("hand.second_name_first");
  // Loggers are listed in the order they were requested, not sorted; these names would sort the
  // other way.
  get_logger("hand.a_first_name_second");
  core::Record status = lurvo().get_log_status();
  // The key order is fixed, an unset file path is null, the level is upper case and the output
  // lower case.
  EXPECT_EQ(status.dump(), R"({"global_config":{"enabled":true,"level":"INFO","output":"both","file_path":null,)"
                           R"("max_file_size":10485760,"backup_count":5},"script_configs":{},)"
                           R"("active_loggers":["hand.second_name_first","hand.a_first_name_second"],)"
                           R"("log_directory":")" +
                               dir.string() + R"("})");

  lurvo().set_script_config("hand.z");  // an empty record, for a name nobody asked for
  // A second call merges into the record: output stays, new keys follow in the order first set,
  // and texts are normalised, so "FILE" becomes "file" and "error" becomes "ERROR".
  lurvo().set_script_config("hand.b", {.output = "FILE"});
  lurvo().set_script_config("hand.b", {.enabled = true, .level = "error"});
  // get_log_status returns a copy; changing it leaves the manager's list at two names.
  status["active_loggers"].push_back("changed copy");
  EXPECT_EQ(lurvo().get_log_status()["script_configs"].dump(),
            R"({"hand.z":{},"hand.b":{"output":"file","enabled":true,"level":"ERROR"}})");
  EXPECT_EQ(lurvo().get_log_status()["active_loggers"].size(), 2u);
}

TEST(LurvoCapture, SurvivesReconfigurationAndSeesEveryManagedLogger) {
  use_fresh_log_dir("capture");
  // The capture exists before either logger is requested and keeps working through the later
  // reconfigurations.
  testing::LogCapture logs;
  auto a = get_logger("hand.cap.a");
  lurvo().enable_console_output();
  auto b = get_logger("hand.cap.b");
  lurvo().set_global_level("debug");
  a->debug("one {}", 1);
  b->error("two");
  lurvo().set_script_config("hand.cap.a", {.enabled = false});
  // A logger whose own enabled is false gives the capture nothing.
  a->error("not emitted");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"hand.cap.a - DEBUG - one 1", "hand.cap.b - ERROR - two"}));
  EXPECT_EQ(logs.messages("hand.cap.b"), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(logs.contains("hand.cap.b - ERROR - two"));
  EXPECT_TRUE(logs.contains_message("hand.cap.a", "one"));
  // The line is already there, so even a 1 ms wait succeeds.
  EXPECT_TRUE(logs.wait_for("hand.cap.a - DEBUG - one 1", std::chrono::milliseconds(1)));
  logs.clear();
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace hand::lurvo
