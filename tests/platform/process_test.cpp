// Running external programs: arguments reach the program literally (no command
// interpreter), both outputs are captured in full, exit statuses and signals are reported,
// a missing program and an overrun time-out are errors.

#include "hand/platform/internal/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process_settings.hpp"

namespace fs = std::filesystem;
using hand::platform::ProcessError;
using hand::platform::ProcessTimeout;
using hand::platform::run_process;

namespace {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "hand-process-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TEST(RunProcess, ArgumentsReachTheProgramLiterally) {
  const auto dir = make_temp_dir();
  const auto marker = dir / "injected";
  // Shell syntax in an argument is plain text to the program: nothing is expanded or run.
  const std::string hostile = "$(touch " + marker.string() + "); `touch " + marker.string() + "`; * ~ 'q' \"d\"";
  const auto result = run_process({"printf", "%s|%s", hostile, dir.string() + "/*"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, hostile + "|" + dir.string() + "/*");
  EXPECT_TRUE(result.standard_error.empty());
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

TEST(RunProcess, CapturesBothOutputsInFullAndTheExitStatus) {
  // More than a pipe holds on both outputs at once: the runner must drain them together.
  const auto result = run_process(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2; exit 3"});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.standard_output, std::string(300000, 'a'));
  EXPECT_EQ(result.standard_error, std::string(200000, 'b'));
}

TEST(RunProcess, StandardInputIsEmptyAndCallerDescriptorsStayBehind) {
  // A descriptor the caller opened without close-on-exec is not open in the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const auto result =
      run_process({"/bin/sh", "-c", "cat; if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; fi"},
                  {.timeout = std::chrono::seconds(30)});
  ::close(leaked);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "");
}

TEST(RunProcess, ASignalGivesItsNegativeNumber) {
  const auto result = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.exit_status, -15);
}

TEST(RunProcess, MissingProgramOrEmptyVectorIsRefused) {
  EXPECT_THROW(run_process({"hand-no-such-program-xyz"}), ProcessError);
  EXPECT_THROW(run_process({"/nonexistent/dir/prog"}), ProcessError);
  EXPECT_THROW(run_process({}), std::invalid_argument);
  // An argument with a NUL cannot be passed whole; it must not be cut short silently.
  using namespace std::string_literals;
  const auto dir = make_temp_dir();
  const auto kept = dir / "kept";
  std::ofstream(kept) << "x";
  EXPECT_THROW(run_process({"rm", "-f", "--", kept.string() + "\0.unrelated"s}), std::invalid_argument);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_THROW(run_process({"true\0ignored"s}), std::invalid_argument);
  fs::remove_all(dir);
  EXPECT_THROW(run_process({"true"}, {.timeout = std::chrono::milliseconds(-1)}), std::invalid_argument);
}

TEST(RunProcess, ProgramFoundOnPath) {
  const auto dir = make_temp_dir();
  const auto script = dir / "hand-fake-tool";
  std::ofstream(script) << "#!/bin/sh\necho \"fake $1\"\nexit 7\n";
  fs::permissions(script, fs::perms::owner_all);
  const hand::testing::ScopedEnvironmentVariable path("PATH", dir.string() + ":" + std::getenv("PATH"));
  const auto result = run_process({"hand-fake-tool", "-a"});
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.standard_output, "fake -a\n");
  fs::remove_all(dir);
}

TEST(RunProcess, TimeOutKillsTheProgramPromptly) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)}), ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A program that closes its outputs but keeps running is caught by the same limit.
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, {.timeout = std::chrono::milliseconds(200)}),
               ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(10));

  // Within the limit the result is the ordinary one.
  EXPECT_EQ(run_process({"true"}, {.timeout = std::chrono::seconds(30)}).exit_status, 0);
}
