#pragma once
// Runs Debian's /usr/bin/python3 as an independent oracle: the script reads `input` on
// stdin and its stdout is returned. A missing interpreter or a failing script is a test
// failure, never a skip.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace hand::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

/// Returns the script's output; on failure records a fatal gtest failure in the caller
/// (use ASSERT_NO_FATAL_FAILURE around the call).
inline void run_python(const std::string& script, const std::string& input, std::string& output) {
  ASSERT_EQ(::access(kPython, X_OK), 0) << kPython << " is required as the test oracle";
  char dir_template[] = "/tmp/hand_oracle_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    std::ofstream(dir / "oracle.py") << script;
    std::ofstream(dir / "input.txt", std::ios::binary) << input;
  }
  const std::string command =
      std::string(kPython) + " '" + (dir / "oracle.py").string() + "' < '" + (dir / "input.txt").string() + "'";
  output.clear();
  const int status = run_command(command, output);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python oracle failed: " << command;
}

}  // namespace hand::testing
