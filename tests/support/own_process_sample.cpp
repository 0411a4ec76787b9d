// A test program with the main of the programs whose tests each need a process of their own
// (own_process_main.cpp), which test_support_own_process runs directly with GoogleTest's flags.
// Every test checks that it is the first test its process runs (not in the build with
// GoogleTest's own main, OWN_PROCESS_SAMPLE_ONE_PROCESS, whose tests share one process and
// which serves as the reference for what GoogleTest runs). With the environment variable
// HAND_OWN_PROCESS_SAMPLE_FAULTS set, the tests of Faulty end badly, each in its own way: one
// fails, one is killed before it reports, one passes but its process exits with an error code
// afterwards (as a sanitizer's leak check makes it); without it they pass.
// HAND_OWN_PROCESS_SAMPLE_FAIL names tests that fail ("Alpha.Two:Beta.One").
// HAND_OWN_PROCESS_SAMPLE_SLOW=<folder> makes Slow.RunsLongWhenAsked start a helper process, as
// a test starts a simulator, write "<its pid> <the helper's pid>" to <folder>/pids and run for
// 30 s; without it the test passes at once.

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

#ifndef OWN_PROCESS_SAMPLE_ONE_PROCESS
int tests_in_this_process = 0;
#endif

bool asked_to_fail(const ::testing::TestInfo& test) {
  const char* names = std::getenv("HAND_OWN_PROCESS_SAMPLE_FAIL");
  if (names == nullptr) return false;
  // Built up with append: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string list(":");
  list.append(names).append(":");
  std::string full(":");
  full.append(test.test_suite_name()).append(".").append(test.name()).append(":");
  return list.find(full) != std::string::npos;
}

class FirstInItsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef OWN_PROCESS_SAMPLE_ONE_PROCESS
    ASSERT_EQ(++tests_in_this_process, 1) << "another test ran in this process before";
#endif
  }
  void TearDown() override {
    EXPECT_FALSE(asked_to_fail(*::testing::UnitTest::GetInstance()->current_test_info())) << "failing as asked";
  }
};

bool faults_asked() { return std::getenv("HAND_OWN_PROCESS_SAMPLE_FAULTS") != nullptr; }

}  // namespace

using Alpha = FirstInItsProcess;
using Beta = FirstInItsProcess;
using Faulty = FirstInItsProcess;
using Slow = FirstInItsProcess;

TEST_F(Alpha, One) {}
TEST_F(Alpha, Two) {}
TEST_F(Alpha, Three) {}
TEST_F(Beta, One) {}
TEST_F(Beta, Two) {}
TEST_F(Beta, DISABLED_Three) {}

TEST_F(Faulty, Fails) { EXPECT_FALSE(faults_asked()) << "failing as asked"; }

TEST_F(Faulty, Killed) {
  if (faults_asked()) std::raise(SIGKILL);
}

TEST_F(Faulty, FailsAtExit) {
  if (faults_asked()) std::atexit([] { std::_Exit(3); });
}

TEST_F(Slow, RunsLongWhenAsked) {
  const char* folder = std::getenv("HAND_OWN_PROCESS_SAMPLE_SLOW");
  if (folder == nullptr) return;
  char sleep_program[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_program, seconds, nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawnp(&helper, "sleep", nullptr, nullptr, argv, environ), 0);
  const std::filesystem::path pids = std::filesystem::path(folder) / "pids";
  std::ofstream(pids.string() + ".new") << ::getpid() << " " << helper << "\n";
  std::filesystem::rename(pids.string() + ".new", pids);  // whole when it appears
  std::this_thread::sleep_for(std::chrono::seconds(30));
}
