#pragma once
// The programs' check of their own output: a program whose report could not be written (a full
// disk, a closed descriptor, a reader that has gone) must not end as if it had succeeded.
//
// Written through std::cout / std::cerr or stdio alike: with the standard streams synchronised
// with stdio (the default), both end in the same stdio streams, whose error state records a
// failed write.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

namespace hand::apps {

/// Flushes standard output; true when something written to standard output or error was lost.
inline bool output_failed() {
  std::cout.flush();
  std::fflush(stdout);
  return !std::cout || std::ferror(stdout) != 0 || !std::cerr || std::ferror(stderr) != 0;
}

/// Which output was lost, for the messages: "standard output" or "standard error".
inline const char* lost_output() {
  return !std::cout || std::ferror(stdout) != 0 ? "standard output" : "standard error";
}

/// `fd` is a pipe (or socket) whose reader has gone: writes to it fail with EPIPE.
inline bool reader_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

/// The exit status of a program whose output was lost: 141 when the reader of standard output
/// or error has gone (as a shell reports a writer ended by SIGPIPE, which the programs ignore),
/// else 1.
inline int lost_output_status() { return reader_gone(STDOUT_FILENO) || reader_gone(STDERR_FILENO) ? 128 + SIGPIPE : 1; }

/// What a program that would end with `status` ends with: when its output was lost, it says so
/// on standard error ("<program>: error: standard output could not be written"; lost too when
/// standard error is the one that failed) and gives `lost_output_status()` instead of a success.
inline int checked_exit_status(std::string_view program, int status) {
  if (!output_failed()) return status;
  std::cerr << program << ": error: " << lost_output() << " could not be written\n";
  return status != 0 ? status : lost_output_status();
}

}  // namespace hand::apps
