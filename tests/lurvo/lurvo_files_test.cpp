// Log files: line format and size rotation compared with Python's logging module, the
// Windows rotation step, and the listing and clean-up of the log folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lurvo/lurvo_test_util.hpp"

namespace hand::lurvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;
using test::use_fresh_log_dir;

// --- Python's RotatingFileHandler as the oracle ----------------------------------------------

struct RotationCase {
  // Doubles as the test name through PrintTo and the suite's name generator, so it must be an
  // identifier-safe word such as two_backups.
  const char* label;
  // Fed both to maxBytes in the Python script and to max_file_size here, so each side rolls over
  // under the same limit.
  int max_bytes;
  // Passed to backupCount and backup_count alike; the file loop below looks at no more than
  // rot.log.4.
  int backup_count;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.label; }

class LurvoPythonOracle : public ::testing::TestWithParam<RotationCase> {};

// The same ASCII records in every level, with varying lengths so rollovers fall unevenly.
constexpr int kRecords = 60;
// Must build the same text as the script's "record %d %s" with "x" * (i * 7 % 23). For example, i
// = 5 gives 35 % 23 = 12 x's, and i = 0 gives "record 0 " with a trailing space on both sides.
std::string message_of(int i) {
  return "record " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7 % 23), 'x');
}

TEST_P(LurvoPythonOracle, SameLinesAndSameFilesAsRotatingFileHandler) {
  const RotationCase& c = GetParam();
  // The test fails rather than skips when the interpreter is absent.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's /usr/bin/python3 is needed as the oracle";
  const auto dir = use_fresh_log_dir(std::string("oracle-") + c.label);
  // The script joins its first argument with "python", so this sibling of dir is where its files
  // land.
  const auto py_dir = dir.parent_path() / "python";
  fs::create_directories(py_dir);

  // The size, backup count and record count are spliced into the raw string. The formatter has the
  // same four fields as our line format, and propagate = False keeps root handlers from writing
  // the records twice.
  const std::string script = R"PY(
import logging, logging.handlers, os, sys
out = os.path.join(sys.argv[1], "python")
handler = logging.handlers.RotatingFileHandler(os.path.join(out, "rot.log"), maxBytes=)PY" +
                             std::to_string(c.max_bytes) + ", backupCount=" + std::to_string(c.backup_count) +
                             R"PY(, encoding="utf-8")
handler.setFormatter(logging.Formatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s"))
log = logging.getLogger("hand.oracle")
log.setLevel(logging.DEBUG)
log.propagate = False
log.addHandler(handler)
levels = [logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR, logging.CRITICAL]
for i in range()PY" + std::to_string(kRecords) +
                             R"PY():
    log.log(levels[i % 5], "record %d %s", i, "x" * (i * 7 % 23))
)PY";
  ASSERT_EQ(test::run_python(script, dir.parent_path()), 0);

  // The same base name, size and backup count as the oracle, written inside the fresh log folder.
  lurvo().set_global_config({.level = "DEBUG",
                             .output = LogOutput::FILE,
                             .file_path = "rot.log",
                             .max_file_size = c.max_bytes,
                             .backup_count = c.backup_count});
  auto log = get_logger("hand.oracle");
  for (int i = 0; i < kRecords; ++i) {
    const auto text = message_of(i);
    // i % 5 follows the script's level list in order, so record i carries the same level name on
    // both sides; warn must come out as WARNING.
    switch (i % 5) {
      case 0:
        log->debug(text);
        break;
      case 1:
        log->info(text);
        break;
      case 2:
        log->warn(text);
        break;
      case 3:
        log->error(text);
        break;
      default:
        log->critical(text);
        break;
    }
  }

  // The asctime prefix "YYYY-MM-DD HH:MM:SS,mmm" is 23 characters, so substr(23) below drops it.
  // The two processes may log at different milliseconds, but everything after the stamp must
  // match.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - .*)");
  int files = 0;
  // Every existing name is checked, so an extra backup on either side fails the test as much as a
  // missing one.
  for (const std::string name : {"rot.log", "rot.log.1", "rot.log.2", "rot.log.3", "rot.log.4"}) {
    // Presence must agree name by name, which pins how many rollovers happened and which backups
    // were kept.
    ASSERT_EQ(fs::exists(py_dir / name), fs::exists(dir / name)) << name;
    if (!fs::exists(py_dir / name)) continue;
    ++files;
    const auto expected = split_lines(read_file(py_dir / name));
    const auto actual = split_lines(read_file(dir / name));
    // Equal line counts per file mean that each rollover fell on the same record as in Python.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_TRUE(std::regex_match(expected[i], stamp)) << expected[i];
      EXPECT_TRUE(std::regex_match(actual[i], stamp)) << actual[i];
      EXPECT_EQ(actual[i].substr(23), expected[i].substr(23)) << name << " line " << i;
    }
  }
  // Guards against both sides producing nothing, which would otherwise pass the loop above.
  EXPECT_GE(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LurvoPythonOracle,
                         ::testing::Values(RotationCase{"two_backups", 300, 2}, RotationCase{"no_backups", 300, 0},
                                           RotationCase{"no_rollover", 0, 3}, RotationCase{"every_record", 1, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- the Windows rotation step ------------------------------------------------------------

/// Rename failures to play back, then the real rename; pauses are recorded, not slept.
struct ScriptedOps {
  std::vector<std::errc> failures = {};
  std::vector<long> pauses_ms = {};
  int renames = 0;
  // The lambdas capture this, so the ScriptedOps must outlive any handler holding these ops; each
  // test keeps it alive across rotate().
  RotateOps ops() {
    RotateOps o;
    o.rename = [this](const fs::path& from, const fs::path& to) -> std::error_code {
      ++renames;
      // Each call, failed or real, counts in renames; failures are consumed front first, so the
      // first listed error answers the first attempt.
      if (!failures.empty()) {
        auto e = failures.front();
        failures.erase(failures.begin());
        return std::make_error_code(e);
      }
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    // Records the requested pause instead of sleeping, so retry timing can be compared exactly and
    // the test stays fast.
    o.sleep = [this](std::chrono::milliseconds d) { pauses_ms.push_back(static_cast<long>(d.count())); };
    return o;
  }
};

TEST(LurvoWindowsRotation, ChosenOnlyForWindowsAtEveryConfiguration) {
  EXPECT_EQ(detail::get_file_handler_class("Windows"), FileSinkKind::WINDOWS_SAFE_ROTATING);
  EXPECT_EQ(detail::get_file_handler_class("Linux"), FileSinkKind::ROTATING);
  EXPECT_EQ(detail::get_file_handler_class("Darwin"), FileSinkKind::ROTATING);
  // Assumes the tests run on a non-Windows host.
  EXPECT_EQ(detail::get_file_handler_class(current_os_name()), FileSinkKind::ROTATING);

  use_fresh_log_dir("winchoice");
  lurvo().enable_file_output();
  auto log = get_logger("hand.win");
  auto file_sink = [&] { return test::file_sink_at(log, 0); };
  EXPECT_FALSE(std::dynamic_pointer_cast<detail::WindowsSafeRotatingFileHandler>(file_sink()));
  // After the OS name changes, set_global_config() rebuilds the sinks, and the next lookup sees
  // the Windows handler.
  lurvo().set_os_name("Windows");
  lurvo().set_global_config();
  EXPECT_TRUE(std::dynamic_pointer_cast<detail::WindowsSafeRotatingFileHandler>(file_sink()));
}

TEST(LurvoWindowsRotation, RetriesPermissionErrorsThenEmptiesTheFile) {
  const auto dir = test::scratch_dir("winrot");
  const auto src = dir / "f.log", dst = dir / "f.log.1";
  auto rotate = [&](ScriptedOps& script) {
    // The handler's own path and limits do not matter here; rotate() is driven directly on src and
    // dst.
    detail::WindowsSafeRotatingFileHandler handler(dir / "handler.log", 100, 2, script.ops());
    handler.rotate(src, dst);
  };

  ScriptedOps missing;
  // With no source file, nothing is renamed at all.
  rotate(missing);
  EXPECT_EQ(missing.renames, 0);
  EXPECT_FALSE(fs::exists(dst));

  std::ofstream(src) << "content\n";
  // Two permission errors and then success. Pauses grow by 100 ms per retry: 100, then 200.
  ScriptedOps two{{std::errc::permission_denied, std::errc::operation_not_permitted}};
  rotate(two);
  EXPECT_EQ(two.pauses_ms, (std::vector<long>{100, 200}));
  EXPECT_EQ(read_file(dst), "content\n");
  EXPECT_FALSE(fs::exists(src));

  fs::remove(dst);
  std::ofstream(src) << "lost\n";
  // Five failures use up every attempt: four pauses (100 to 400) between five tries. Then it gives
  // up without throwing, empties the source and loses its content.
  ScriptedOps five{std::vector<std::errc>(5, std::errc::permission_denied)};
  EXPECT_NO_THROW(rotate(five));
  EXPECT_EQ(five.pauses_ms, (std::vector<long>{100, 200, 300, 400}));
  EXPECT_EQ(fs::file_size(src), 0u);
  EXPECT_FALSE(fs::exists(dst));

  // Any other error is thrown at once, after a single attempt and with no pause.
  ScriptedOps other{{std::errc::cross_device_link}};
  EXPECT_THROW(rotate(other), fs::filesystem_error);
  EXPECT_EQ(other.renames, 1);
  EXPECT_TRUE(other.pauses_ms.empty());
}

TEST(LurvoWindowsRotation, RolloverWithAFileHeldOpenMovesOlderBackupsAndEmptiesTheFile) {
  const auto dir = test::scratch_dir("winroll");
  const auto f = dir / "f.log";
  // An older backup already exists and must shift to .2 even though the held file cannot be moved.
  std::ofstream(f.string() + ".1") << "old one\n";
  ScriptedOps held{std::vector<std::errc>(5, std::errc::permission_denied)};
  auto sink = std::make_shared<detail::WindowsSafeRotatingFileHandler>(f, 40, 2, held.ops());
  spdlog::logger log("hand.win", sink);
  log.info("first line fills it");  // 23 + 41 bytes >= 40: rolls over the empty file
  EXPECT_EQ(read_file(f.string() + ".2"), "old one\n");
  EXPECT_FALSE(fs::exists(f.string() + ".1"));
  EXPECT_THAT(read_file(f), ::testing::EndsWith(" - hand.win - INFO - first line fills it\n"));
  EXPECT_EQ(held.pauses_ms.size(), 4u);
}

// --- listing and clean-up ------------------------------------------------------------------

void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  // Sets access and modification time to the same instant; with flag 0 a symlink is followed.
  struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(LurvoLogFiles, ListsOnlyDirectLogEntriesNewestFirst) {
  const auto dir = use_fresh_log_dir("list");
  fs::create_directories(dir / "sub");
  // A directory whose name ends in .log is still listed, as the expected vector shows.
  fs::create_directories(dir / "folder.log");
  // a.log.1, b.txt, X.LOG (case differs) and sub/c.log are all left out; only direct names ending
  // in ".log" count.
  for (const char* name : {"a.log", "b.log", "c.log", "a.log.1", "b.txt", "X.LOG", "sub/c.log"})
    std::ofstream(dir / name) << "x";
  set_mtime(dir / "a.log", 36000);  // 10:00
  set_mtime(dir / "b.log", 43200);  // 12:00
  set_mtime(dir / "c.log", 39600);  // 11:00
  set_mtime(dir / "folder.log", 1000);
  // Newest first by mtime: b at 43200, c at 39600, a at 36000, then folder.log at 1000.
  EXPECT_EQ(lurvo().list_log_files(),
            (std::vector<std::string>{(dir / "b.log").string(), (dir / "c.log").string(), (dir / "a.log").string(),
                                      (dir / "folder.log").string()}));
  // A missing log folder gives an empty list and zero deletions instead of an error.
  fs::remove_all(dir);
  EXPECT_TRUE(lurvo().list_log_files().empty());
  EXPECT_EQ(lurvo().clear_old_logs(), 0);
}

TEST(LurvoLogFiles, ClearOldLogsUsesAStrictCutOffAndReportsFailures) {
  const auto dir = use_fresh_log_dir("clear");
  const std::int64_t now = 1'750'000'000;
  // The cut-off is 604800 seconds before the fixed clock; the default call below behaves as a
  // 7-day cut-off.
  const std::int64_t cutoff = now - 7 * 24 * 60 * 60;
  lurvo().set_clock([&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
  for (const char* name : {"at_cutoff.log", "just_older.log", "ancient.log", "fresh.log", "old.log.1"})
    std::ofstream(dir / name) << "x";
  fs::create_directories(dir / "folder.log");
  set_mtime(dir / "at_cutoff.log", cutoff);
  // The time is cutoff - 1 s + 999999999 ns, one nanosecond before the cut-off, so it is deleted.
  // This shows that sub-second mtime counts and that the comparison is strict.
  set_mtime(dir / "just_older.log", cutoff - 1, 999'999'999);
  set_mtime(dir / "ancient.log", 1000);
  set_mtime(dir / "fresh.log", now - 60);
  set_mtime(dir / "old.log.1", 1000);
  set_mtime(dir / "folder.log", 1000);

  ::testing::internal::CaptureStdout();
  // Only the two regular files older than the cut-off count; the failed directory is reported but
  // not counted.
  EXPECT_EQ(lurvo().clear_old_logs(), 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The failure goes to standard output with the path and the system's error text.
  EXPECT_EQ(out, "无法删除日志文件 " + (dir / "folder.log").string() + ": Is a directory\n");
  EXPECT_TRUE(fs::exists(dir / "at_cutoff.log"));
  EXPECT_FALSE(fs::exists(dir / "just_older.log"));
  EXPECT_FALSE(fs::exists(dir / "ancient.log"));
  EXPECT_TRUE(fs::exists(dir / "fresh.log"));
  EXPECT_TRUE(fs::exists(dir / "old.log.1"));  // backups are never deleted
  EXPECT_TRUE(fs::is_directory(dir / "folder.log"));

  // A negative number of days puts the cut-off in the future.
  ::testing::internal::CaptureStdout();
  // With -1 the cut-off is now + 86400 s, so at_cutoff.log and fresh.log both fall before it and
  // make the 2. The directory fails again, and its message is discarded.
  EXPECT_EQ(lurvo().clear_old_logs(-1), 2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir / "fresh.log"));
}

}  // namespace
}  // namespace hand::lurvo
