/*
 * Runs an external program and captures both of its outputs. Two close-on-exec pipes are made, and
 * posix_spawnp starts the program with /dev/null as input and the pipes' write ends as its
 * standard output and standard error. The parent then closes its own write ends, so end of file
 * arrives once the program closes its copies. A poll loop drains both pipes until both reach end
 * of file, and then the child is reaped; when a time-out is set, the parent waits on a process
 * descriptor. A failed poll or a passed deadline kills and reaps the child before throwing.
 */
#include "hand/platform/internal/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "hand/core/text.hpp"

// The environment of the calling process; the program receives it unchanged.
extern char** environ;

namespace hand::platform {
namespace {

using Clock = std::chrono::steady_clock;

/// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // make_pipe fills empty Fds through this pointer; a descriptor already held would be replaced
  // without being closed.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs spawned by other threads; the dup2 spawn actions
  // give the child copies on 1 and 2 without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("cannot create a pipe: " + core::errno_message(errno));
  *read_end.out() = fds[0];
  *write_end.out() = fds[1];
}

/// Spawn settings released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Mirrors Python's returncode: an exit with 3 gives 3, and death by signal 9 gives -9. A status
// that is neither, such as a stopped child, gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

/// waitpid that retries on EINTR; returns the pid, 0 (still running, with WNOHANG) or -1.
pid_t wait_child(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// With no deadline the result is -1, and poll waits forever. The remaining time is rounded up, so
// 0.4 ms left still waits 1 ms rather than spinning. Each wait is capped at 60 s.
int poll_timeout_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// SIGKILL cannot be caught, so the blocking wait returns, and reaping leaves no zombie.
[[noreturn]] void kill_and_throw(pid_t pid, const std::string& program, std::chrono::milliseconds timeout) {
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_child(pid, &status, 0);
  throw ProcessTimeout(fmt::format("{} did not end within {} ms and was killed", program, timeout.count()));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: the argument vector is empty");
  // A program receives each argument as a C string: an embedded NUL would silently cut the
  // argument short, so the program would see something other than what was given.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos)
      throw std::invalid_argument(fmt::format("run_process: argument {} contains a NUL character", i));
  }
  // Zero is accepted and puts the deadline at the present moment.
  if (options.timeout && options.timeout->count() < 0)
    throw std::invalid_argument("run_process: the time-out is negative");
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that the caller opened without close-on-exec stay out of the program.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The program starts with default signal actions and no blocked signals, whatever the
  // calling process set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // The parent must drop its write ends whether the spawn worked or not; otherwise the reads below
  // would never see end of file.
  out_write.reset();
  err_write.reset();
  // posix_spawnp reports its error as the return value, not through errno.
  if (rc != 0) throw ProcessError(fmt::format("cannot start {}: {}", argv[0], core::errno_message(rc)));

  // Read both outputs until the program closes them, so neither pipe can fill up and stall it.
  ProcessResult result;
  Fd* fds[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  bool open[2] = {true, true};
  char buffer[8192];
  // A program that closes standard output first keeps only standard error in the poll set until
  // that output also ends.
  while (open[0] || open[1]) {
    pollfd pfd[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      pfd[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    const int ready = ::poll(pfd, n, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::kill(pid, SIGKILL);
      int status = 0;
      wait_child(pid, &status, 0);
      throw ProcessError(fmt::format("waiting for {} failed: {}", argv[0], core::errno_message(error)));
    }
    // A zero result can occur only with a deadline. The 60 s cap can end a poll before the
    // deadline is reached, hence the recheck.
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) kill_and_throw(pid, argv[0], *options.timeout);
      continue;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      const int i = which[k];
      // One read per ready pipe each round. A hang-up with data still buffered also sets revents,
      // so the remaining bytes are read before end of file closes the slot.
      const ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
      }
    }
  }

  // Both outputs are closed; the program normally ends at the same moment.
  int status = 0;
  // Without a time-out, one blocking waitpid is enough.
  if (!deadline) {
    if (wait_child(pid, &status, 0) < 0)
      throw ProcessError(fmt::format("the exit status of {} was lost: {}", argv[0], core::errno_message(errno)));
    result.exit_status = decode_status(status);
    return result;
  }
  // A process descriptor becomes readable when the child ends, so poll can sleep until then or
  // until the deadline. If pidfd_open fails, Fd holds -1 and the loop falls back to short sleeps.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    // The non-blocking wait runs first in each round, so a child that has already ended is reaped
    // without polling.
    const pid_t r = wait_child(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0)
      throw ProcessError(fmt::format("the exit status of {} was lost: {}", argv[0], core::errno_message(errno)));
    if (Clock::now() >= *deadline) kill_and_throw(pid, argv[0], *options.timeout);
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline));
    } else {
      // Kernels without process descriptors: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.exit_status = decode_status(status);
  return result;
}

}  // namespace hand::platform
