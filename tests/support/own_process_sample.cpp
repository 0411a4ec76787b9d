// A test program with the main of the programs whose tests each need a process of their own
// (own_process_main.cpp), which test_support_own_process runs directly with GoogleTest's flags.
// Every test checks that it is the first test its process runs. With the environment variable
// HAND_OWN_PROCESS_SAMPLE_FAULTS set, the tests of Faulty end badly, each in its own way: one
// fails, one is killed before it reports, one passes but its process exits with an error code
// afterwards (as a sanitizer's leak check makes it); without it they pass.

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

int tests_in_this_process = 0;

class FirstInItsProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(++tests_in_this_process, 1) << "another test ran in this process before"; }
};

bool faults_asked() { return std::getenv("HAND_OWN_PROCESS_SAMPLE_FAULTS") != nullptr; }

}  // namespace

using Alpha = FirstInItsProcess;
using Beta = FirstInItsProcess;
using Faulty = FirstInItsProcess;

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
