#pragma once
/// @file
/// Running an external program with its output captured.
///
/// The program is started directly from an argument vector (posix_spawnp), never through a
/// command interpreter: every argument reaches the program exactly as given, so no text in
/// an argument (wildcards, `$(...)`, `;`, quotes) can change what is run.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hand/core/errors.hpp"

namespace hand::platform {

/// The program could not be started (not found, not executable, no resources).
class ProcessError : public core::OSError {
 public:
  using core::OSError::OSError;
};

/// The program did not end within its time-out; it was killed and reaped.
class ProcessTimeout : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

/// How a program ended and what it wrote.
struct ProcessResult {
  /// The exit status when the program exited; minus the signal number when a signal
  /// ended it (as Python's `returncode`).
  int exit_status = 0;
  std::string standard_output;  ///< every byte written to standard output
  std::string standard_error;   ///< every byte written to standard error
};

/// Options of `run_process`.
struct ProcessOptions {
  /// Longest wait for the program to end and close its output; none: wait until it does.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

/// Runs `argv[0]` (looked up on PATH when it holds no slash) with the arguments `argv[1..]`,
/// standard input from /dev/null, standard output and standard error captured separately,
/// and waits for it to end. Descriptors of the calling process are not passed on.
/// @throw std::invalid_argument when `argv` is empty, or an argument contains a NUL
///   character (it could not reach the program as given)
/// @throw ProcessError when the program cannot be started
/// @throw ProcessTimeout when it runs longer than `options.timeout` (it is killed first)
/// @note Thread-safe; the call blocks its caller while the program runs.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace hand::platform
