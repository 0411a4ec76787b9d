// Temporary folders of test programs: a program removes what it made in the temporary folder
// when it exits (a forked child that exits removes nothing), and the test programs that keep
// their log files there leave nothing behind. Each program runs as a child process with a
// temporary folder (TMPDIR) of its own, which must be empty once it has ended.

#include "tests/support/temp_dir.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr const char* kChildVariable = "HAND_TEMP_DIR_TEST_CHILD";

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

/// Runs `program` with `arguments` and its own empty temporary folder (TMPDIR): what it left
/// there, and its run.
struct LeftBehind {
  hand::testing::ProgramRun run;
  std::vector<std::string> entries;
};
LeftBehind run_with_own_temp(const std::string& program, const std::string& arguments,
                             const std::string& environment = "") {
  const auto tmp = hand::testing::temp_dir("hand-temp-dir-test");
  // Open to every user like /tmp, for test cases that drop their privileges.
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  LeftBehind result;
  result.run = hand::testing::run_program("TMPDIR=" + quoted(tmp.string()) + " " + environment + " " + quoted(program) +
                                          " " + arguments + " 2>&1");
  result.entries = entries_of(tmp);
  return result;
}

}  // namespace

TEST(TempDirs, AProgramRemovesItsFoldersWhenItExits) {
  if (std::getenv(kChildVariable) != nullptr) {
    // The child: folders with files and subfolders, and a forked child of its own that exits
    // normally, which must not remove them.
    const auto a = hand::testing::temp_dir("hand-a");
    const auto b = hand::testing::temp_dir("hand-b");
    ASSERT_NE(a, b);
    ASSERT_EQ(a.parent_path(), fs::path(std::getenv("TMPDIR")));
    fs::create_directories(a / "logs" / "deeper");
    std::ofstream(a / "logs" / "deeper" / "x.log") << "x";
    std::ofstream(b / "y") << "y";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(a / "logs" / "deeper" / "x.log"));
    EXPECT_TRUE(fs::exists(b / "y"));
    return;
  }
  const auto left = run_with_own_temp(fs::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=TempDirs.AProgramRemovesItsFoldersWhenItExits",
                                      std::string(kChildVariable) + "=1");
  ASSERT_EQ(left.run.status, 0) << left.run.output;
  EXPECT_THAT(left.run.output, HasSubstr("[  PASSED  ] 1 test."));
  EXPECT_THAT(left.entries, ::testing::IsEmpty());
}

TEST(TempDirs, TestProgramsLeaveNothingInTheTemporaryFolder) {
  struct Case {
    const char* program;
    const char* filter;
  };
  // Programs that keep their log files in the temporary folder, with tests that write them.
  const std::vector<Case> cases = {
      {TEST_SLCAN_CODEC, "SlcanCodec.*"},
      {TEST_KORVATHHAND_TOLVANE, "TolvaneStateMachineTest.*"},
      {TEST_MOTOR_CORE, "MotorCore.*"},
      {TEST_MOTOR_READERS, "Readers.*"},
      {TEST_WEMBRIC, "WembricConstruction.*"},
      {TEST_UTILS_FENNICK, "FennickHandPorts.*:FennickPermissions.*:FennickSystemInfo.*"},
  };
  for (const auto& c : cases) {
    const auto left = run_with_own_temp(c.program, std::string("--gtest_filter=") + c.filter);
    EXPECT_EQ(left.run.status, 0) << c.program << "\n" << left.run.output;
    EXPECT_THAT(left.run.output, HasSubstr("[  PASSED  ]")) << c.program;
    EXPECT_THAT(left.run.output, ::testing::Not(HasSubstr("[  PASSED  ] 0 tests"))) << c.program;
    EXPECT_THAT(left.entries, ::testing::IsEmpty()) << c.program;
  }
}
