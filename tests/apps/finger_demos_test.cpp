// The finger kinematics demonstration programs, run as child processes, and their failure when
// their report cannot be written (with the kinematics self-test's); and the finger libraries,
// loaded with dlopen, print nothing (their demonstrations are programs only).
#include <dlfcn.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run_with(const std::string& command) {
  RunResult r;
  r.status = hand::testing::exit_code(hand::testing::run_command(command, r.out));
  return r;
}
RunResult run(const std::string& program) { return run_with("'" + program + "'"); }

// The three numbers of a "(a, b, c)" line.
std::vector<double> triple(const std::string& line) {
  std::vector<double> v;
  std::string s = line;
  for (char& c : s) {
    if (c == '(' || c == ')' || c == ',') c = ' ';
  }
  std::istringstream in(s);
  double x = 0;
  while (in >> x) v.push_back(x);
  return v;
}

std::string last_line(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.rfind('\n') + 1);  // npos + 1 == 0: a single line
}

TEST(FingerDemos, KelbrinTable) {
  const RunResult r = run(KELBRIN_DEMO);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "关节3 =   0.00 度 -> 关节4 =   -0.033 度\n"
            "关节3 =  10.00 度 -> 关节4 =    2.273 度\n"
            "关节3 =  20.00 度 -> 关节4 =    5.598 度\n"
            "关节3 =  30.00 度 -> 关节4 =    9.877 度\n"
            "关节3 =  40.00 度 -> 关节4 =   15.091 度\n"
            "关节3 =  50.00 度 -> 关节4 =   21.269 度\n"
            "关节3 =  60.00 度 -> 关节4 =   28.497 度\n"
            "关节3 =  70.00 度 -> 关节4 =   36.911 度\n"
            "关节3 =  80.00 度 -> 关节4 =   46.720 度\n"
            "关节3 =  90.00 度 -> 关节4 =   58.229 度\n");
}

TEST(FingerDemos, MistrelFramesAndInverse) {
  const RunResult r = run(MISTREL_DEMO);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.rfind("]]\n") + 3),
            "[[ 0.0000 -1.0000  0.0000 28.5010]\n"
            " [ 0.0000  0.0000  1.0000  0.0000]\n"
            " [-1.0000  0.0000  0.0000 59.3847]\n"
            " [ 0.0000  0.0000  0.0000  1.0000]]\n"
            "[[-1.0000  0.0000  0.0000 28.5010]\n"
            " [ 0.0000  0.0000  1.0000  0.0000]\n"
            " [ 0.0000  1.0000  0.0000 31.3247]\n"
            " [ 0.0000  0.0000  0.0000  1.0000]]\n");
  const auto t = triple(last_line(r.out));
  ASSERT_EQ(t.size(), 3u) << r.out;
  EXPECT_NEAR(t[0], 0, 1e-9);
  EXPECT_NEAR(t[1], 0, 1e-9);
  EXPECT_NEAR(t[2], 90, 1e-9);
}

TEST(FingerDemos, ObrandFrameAndInverse) {
  const RunResult r = run(OBRAND_DEMO);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.rfind("]]\n") + 3),
            "[[-0.6820 -0.7314  0.0000 70.8312]\n"
            " [-0.1270  0.1184  0.9848 -0.5281]\n"
            " [-0.7202  0.6716 -0.1736 -2.9950]\n"
            " [ 0.0000  0.0000  0.0000  1.0000]]\n");
  const auto t = triple(last_line(r.out));
  ASSERT_EQ(t.size(), 3u) << r.out;
  EXPECT_NEAR(t[0], -10, 1e-9);
  EXPECT_NEAR(t[1], 86, 1e-9);
  EXPECT_NEAR(t[2], 47, 1e-9);
}

// A report that could not be written (standard output on a full disk, or closed) is a failure,
// said on standard error; the programs used to exit 0 with their report lost.
TEST(FingerDemos, AReportThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::string program;
    std::string name;
    std::string output;  // the redirection of standard output
    RunResult result;
  };
  std::vector<Case> table;
  for (const auto& [program, name] : std::vector<std::pair<std::string, std::string>>{
           {KELBRIN_DEMO, "kelbrin-demo"},
           {MISTREL_DEMO, "mistrel-demo"},
           {OBRAND_DEMO, "obrand-demo"},
           {HOLLIN_DEMO, "hollin-demo"},
           {QUENLOR_SELFTEST, "quenlor-selftest"},
       }) {
    for (const char* output : {">/dev/full", ">&-"}) table.push_back({program, name, output, {}});
  }
  // The rows at once: each is a program of its own.
  std::vector<std::thread> runs;
  for (Case& c : table) runs.emplace_back([&c] { c.result = run_with("'" + c.program + "' 2>&1 " + c.output); });
  for (auto& run : runs) run.join();
  for (const Case& c : table) {
    EXPECT_EQ(c.result.status, 1) << c.name << " " << c.output << "\n" << c.result.out;
    EXPECT_EQ(c.result.out, c.name + ": error: standard output could not be written\n") << c.name << " " << c.output;
  }
}

TEST(FingerDemos, LoadingTheLibrariesPrintsNothing) {
  for (const char* lib : {MISTREL_LIB, OBRAND_LIB, KELBRIN_LIB}) {
    ::testing::internal::CaptureStdout();
    void* handle = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(out, "") << lib;
    ::dlclose(handle);
  }
}

}  // namespace
