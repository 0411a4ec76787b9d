#pragma once
// Runs a program as a child process through /bin/sh and captures what it writes to its
// standard output (the command's own redirections decide whether standard error joins it).

#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace hand::testing {

/// Runs `command` with /bin/sh, appends its standard output to `output` and returns the wait
/// status that pclose reports; -1 when the shell could not be started.
inline int run_command(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  return ::pclose(pipe);
}

/// The exit code in a wait status; -1 for a program that did not exit normally (or a status
/// of -1).
inline int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

/// A finished child process: its exit code (as `exit_code` gives it) and its standard output.
struct ProgramRun {
  int status = -1;
  std::string output;
};

/// Runs `command` with /bin/sh and returns its exit code and standard output.
inline ProgramRun run_program(const std::string& command) {
  ProgramRun run;
  run.status = exit_code(run_command(command, run.output));
  return run;
}

}  // namespace hand::testing
